// Hardware id bits gathered from PIO pin levels, as a table: id bit i comes
// from line lines[i] of the pin-level word groups[i].
#pragma once

#include <array>
#include <cstdint>

struct PinSource {
    std::uint8_t group;  // index into the pin-level words
    std::uint8_t line;
};

template <std::size_t GroupCount>
std::uint8_t hardwareIdFromPins(const std::array<PinSource, 8>& mapping,
                                const std::array<std::uint32_t, GroupCount>& levels)
{
    std::uint8_t id = 0;
    for (std::size_t bit = 0; bit < mapping.size(); ++bit)
        if ((levels[mapping[bit].group] >> mapping[bit].line) & 1u)
            id = static_cast<std::uint8_t>(id | (1u << bit));
    return id;
}
