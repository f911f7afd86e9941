// Firmware::validateHeader: the header's magic and format, then whether the
// file is meant for this utility, with the optional report.
#include "base/StringHelpers.h"
#include "base/TerminalText.h"
#include "base/diag_api.h"
#include "firmware/Firmware.h"
#include "firmware/FirmwareIdentity.h"
#include "firmware/Version.h"

#include <cstring>

namespace {

constexpr std::size_t kHardwareListTextLimit = 81;

struct HardwareList {
    std::string text;  // "0x%02x " per id; empty for an empty list
    bool contains = false;
};

HardwareList readHardwareList(const std::uint8_t* ids, std::size_t size, std::uint8_t own)
{
    HardwareList list;
    for (std::size_t i = 0; i < size && ids[i] != 0; ++i) {
        appendFormat(list.text, "0x%02x ", ids[i]);
        if (ids[i] == own)
            list.contains = true;
    }
    if (list.text.size() > kHardwareListTextLimit)
        list.text.resize(kHardwareListTextLimit);
    return list;
}

// The header's own texts are escaped for the terminal (a file need not be
// signed to be reported on).
const char* orText(std::string_view text, const char* fallback, std::string& storage)
{
    if (text.empty())
        return fallback;
    storage = terminalText(text);
    return storage.c_str();
}

}  // namespace

ErrorCode Firmware::validateHeader(FirmwareFlags flags)
{
    const bool verbose = (flags & FirmwareFlag::Verbose) != 0;
    auto report = [&](const std::string& line) {
        if (verbose)
            output_ << line;
    };
    auto reportVersion = [&](const char* label, const std::string& text) {
        report(format("%s: %s\n", label, text.empty() ? "Unknown" : text.c_str()));
    };

    DIAG_AT(kDiagFirmware, kLogDebug, "Validating header");
    const FirmwareHeader& header = *header_;

    std::uint32_t ownVersion = 0;
    if (!parseNumber(ownVersion, FirmwareIdentity::versionField, 10))
        ownVersion = 0;
    reportVersion("Current version", formatVersion(FirmwareIdentity::versionField, FirmwareIdentity::versionFourth,
                                                   FirmwareIdentity::buildNumber));

    if (std::memcmp(header.magic, kFirmwareMagic, sizeof header.magic) != 0) {
        DIAG_AT(kDiagFirmware, kLogError, "Firmware magic not found.");
        return err::firmware::kCorrupted;
    }
    if (header.headerVersion != kFirmwareHeaderVersion) {
        DIAG_AT(kDiagFirmware, kLogError, "Firmware header version not supported.");
        return err::firmware::kFormatNotSupported;
    }
    std::uint32_t version = 0;
    if (!parseNumber(version, header.versionField(), 10)) {
        DIAG_AT(kDiagFirmware, kLogError, "Cannot get the version from the firmware file.");
        return err::firmware::kCorrupted;
    }
    reportVersion("New version", formatVersion(header.versionField(), header.fourth, header.buildNumber()));
    std::uint32_t minimum = 0;
    if (!parseNumber(minimum, header.minimumVersionField(), 10)) {
        DIAG_AT(kDiagFirmware, kLogError, "Cannot get the minimum required version from the firmware file.");
        return err::firmware::kCorrupted;
    }
    reportVersion("Min. required version", formatVersion(header.minimumVersionField(), 0, 0));

    bool compatible = true;
    ErrorCode result = err::kSuccess;
    auto mismatch = [&](FirmwareFlags accepting, const char* message) {
        compatible = false;
        if (flags & accepting)
            return;
        result = err::firmware::kIncompatible;
        DIAG_AT(kDiagFirmware, kLogError, "%s", message);
    };

    if (ownVersion < minimum)
        mismatch(FirmwareFlag::AcceptIncompatible, "Can't upgrade to the provided firmware.");

    std::string storage;
    report(format("OEM provided: %s\n", orText(header.oemText(), "<none>", storage)));
    report(format("OEM required: %s\n", orText(FirmwareIdentity::oem, "<none>", storage)));
    if (header.oemText() != FirmwareIdentity::oem)
        mismatch(FirmwareFlag::AcceptIncompatible, "OEM mismatch");

    report(format("Product provided: %s\n", orText(header.productText(), "<none>", storage)));
    report(format("Product required: %s\n", FirmwareIdentity::product));
    if (header.productText() != FirmwareIdentity::product)
        mismatch(FirmwareFlag::AcceptIncompatible, "Product type mismatch");

    if (header.platformText() == FirmwareIdentity::combinedPlatform) {
        report(format("Platform provided: %s\n", FirmwareIdentity::combinedPlatform));
        report(format("Platform required: %s or %s\n", FirmwareIdentity::platform,
                      FirmwareIdentity::combinedPlatform));
        // Shown as an alternative, but this utility does not take combined files.
        mismatch(FirmwareFlag::AcceptIncompatible, "Platform type mismatch");
    } else {
        report(format("Platform provided: %s\n", orText(header.platformText(), "<none>", storage)));
        report(format("Platform required: %s\n", FirmwareIdentity::platform));
        if (header.platformText() != FirmwareIdentity::platform)
            mismatch(FirmwareFlag::AcceptIncompatible, "Platform type mismatch");
    }

    const std::uint8_t ownId = FirmwareIdentity::hardwareId;
    report(format("Hardware id: 0x%02x\n", ownId));
    const HardwareList whitelist = readHardwareList(header.hardwareWhitelist, sizeof header.hardwareWhitelist, ownId);
    report(format("Hardware id whitelist: %s\n", whitelist.text.empty() ? "<all>" : whitelist.text.c_str()));
    const HardwareList blacklist = readHardwareList(header.hardwareBlacklist, sizeof header.hardwareBlacklist, ownId);
    report(format("Hardware id blacklist: %s\n", blacklist.text.empty() ? "empty" : blacklist.text.c_str()));
    const bool admitted = whitelist.text.empty() || whitelist.contains;
    if (!admitted || blacklist.contains)
        mismatch(FirmwareFlag::AcceptOtherHardware, "Hardware not compatible");

    report(format("Compatible: %s\n", compatible ? "yes" : "no"));
    return result;
}
