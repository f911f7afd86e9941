// The identity that firmware headers are compared with.
#pragma once

#include <cstdint>

struct FirmwareIdentity {
    static constexpr const char* versionField = "040401";
    static constexpr std::uint8_t versionFourth = 1;
    static constexpr std::uint32_t buildNumber = 53217;
    static constexpr const char* oem = "";
    static constexpr const char* product = "socmend";
    static constexpr const char* platform = "x86windows";
    // Accepted besides the own platform in the report, then refused all the same.
    static constexpr const char* combinedPlatform = "quill_combined";
    static constexpr std::uint8_t hardwareId = 0x00;
};
