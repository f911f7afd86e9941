#include "firmware/Version.h"

#include "base/StringHelpers.h"

std::string formatVersion(std::string_view field, std::uint8_t fourth, std::uint32_t build)
{
    if (field.size() != 6)
        return {};
    std::uint8_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        std::uint8_t value = 0;
        if (parseNumber(value, field.substr(static_cast<std::size_t>(2 * i), 2), 10))
            parts[i] = value;
    }
    return format("%u.%u.%u.%u-%u", parts[0], parts[1], parts[2], static_cast<unsigned>(fourth),
                  static_cast<unsigned>(build));
}
