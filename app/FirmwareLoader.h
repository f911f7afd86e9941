// Reads a firmware file into memory and has its structure and digests
// checked before the caller stages it.
#pragma once

#include "firmware/FirmwareImage.h"

#include <functional>
#include <string>

inline constexpr std::size_t kMaxFirmwareFileSize = 0x4000000;  // 64 MiB

// Receives the checked image; its result becomes the load's result. The
// file's bytes live only during the call.
using FirmwareLoaded = std::function<bool(FirmwareImage& image)>;

bool loadFirmwareBytes(const std::string& path, const FirmwareLoaded& onLoaded);

// "Firmware Details:" with product, platform and version.
void printFirmwareDetails(const FirmwareImage& image);
