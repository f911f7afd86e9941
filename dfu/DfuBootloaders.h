// The built-in AM62 bootloaders and the customer secure-boot keys we know.
#pragma once

#include <cstdint>
#include <string_view>

enum class SocType : std::int32_t {
    Gp = 0,
    HsFs = 1,
    HsSe = 2,
};

const char* socTypeName(std::int32_t socType);
// Owner of the customer key with this index ("KTR", "Brightline", "UNKNOWN").
const char* secureKeyOwnerName(std::int32_t keyIndex);

// Lowercase hexadecimal text of the 64-byte customer MPK hashes, by key index.
inline constexpr std::string_view kKnownCustomerKeyHashes[2] = {
    "31ce1ae74204755368fbc04f94302ce41a469ab2f7bb41575979d6e16d02b110"
    "fb665395957dca8c47eb55f7d599bfb008a280d56055ca79a943e410412e68b9",
    "325ba1b22de1be08e0db844207e74b53a97376623cf57e28bd2a402d06342c7d"
    "26d7d42d442c316a4647e7ddc8c8df7435502b32801d5cdf0162c3524dda6ff6",
};

struct BootloaderImage {
    std::string_view id;
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    bool standIn = false;
};

// Image ids as the build embeds them.
inline constexpr std::string_view kBootloaderHsFs = "am62-hsfs";
inline constexpr std::string_view kBootloaderHsFsOtp = "am62-hsfs-otp";
inline constexpr std::string_view kBootloaderHsSeKey0 = "am62-hsse-key0";
inline constexpr std::string_view kBootloaderHsSeKey1 = "am62-hsse-key1";

// The image for a SoC type and key; false when there is none (GP).
bool chooseBootloader(SocType socType, std::int32_t keyIndex, bool keyKnown, bool forceSecureBoot,
                      BootloaderImage& image);
