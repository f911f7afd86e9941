// The unit's flash layout, read from its board record, and its platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Hardware;

struct FlashLayoutEntry {
    std::string name;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;  // also the most that may be staged into the slot
    std::int32_t variant = -1;  // partition type the slot takes; -1 for an unreadable item
    std::int32_t index = 0;     // position in the layout text; a partition's subtype must equal it
};

using FlashLayout = std::vector<FlashLayoutEntry>;

// Items "size@offset(name)" of the hardware's layout text, in order.
FlashLayout parseFlashLayout(const Hardware& hardware);
// "mira", "vesta", "quill", "quill_64", or empty for another index.
std::string platformName(const Hardware& hardware);
// Whether a file for filePlatform fits a unit of unitPlatform; a
// "quill_combined" file fits both quill platforms.
bool platformMatches(const std::string& filePlatform, const std::string& unitPlatform);
// Subtype that bundle elements of type 3 must carry; 0 for any.
std::uint16_t platformBundleCode(const Hardware& hardware);
