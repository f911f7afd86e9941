// Reads a firmware file into memory and has its structure and digests
// checked before the caller stages it.
#pragma once

#include "base/Types.h"
#include "firmware/FirmwareImage.h"

#include <functional>
#include <string>

inline constexpr std::size_t kMaxFirmwareFileSize = 0x4000000;  // 64 MiB

// Receives the checked image; its result becomes the load's result. The
// file's bytes live only during the call.
using FirmwareLoaded = std::function<bool(FirmwareImage& image)>;

bool loadFirmwareBytes(const std::string& path, const FirmwareLoaded& onLoaded);

// The two halves of loadFirmwareBytes, for a caller that keeps the bytes:
// the whole file (at most kMaxFirmwareFileSize) into buffer, and the check of
// its structure and digests; each false after its error line.
bool readFirmwareFile(const std::string& path, ByteBuffer& buffer);
bool checkFirmwareStructure(FirmwareImage& image);

// --require-signature: the signature report on standard output, as fwpack's
// "info --verify" prints it; false, after one error line, unless the
// signature is good and its certificate trusted by the trust files under
// trustRoot (empty: the installation root).
bool checkRequiredSignature(const FirmwareImage& image, const std::string& trustRoot);

// "Firmware Details:" with product, platform and version.
void printFirmwareDetails(const FirmwareImage& image);
