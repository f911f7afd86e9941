#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// "MMmmpp", fourth component and build number as "%u.%u.%u.%u-%u"; empty
// when the field is not exactly six characters.
std::string formatVersion(std::string_view field, std::uint8_t fourth, std::uint32_t build);
