// Text of a COM result code, the way the platform's _com_error gives it.
#pragma once

#include <cstdint>
#include <string>

std::string comErrorText(std::int32_t hr);
