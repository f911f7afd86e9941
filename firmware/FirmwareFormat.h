// Byte layout of a firmware file: a 256-byte header, then partitions, each a
// 64-byte header followed by its data. Integers are big-endian; text fields
// are NUL-padded and not terminated when full. The structs are views laid
// over the file's bytes, so every member is a byte array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::uint32_t readBigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A text field up to its first NUL.
inline std::string_view fieldText(const std::uint8_t* field, std::size_t size)
{
    std::size_t length = 0;
    while (length < size && field[length] != 0)
        ++length;
    return {reinterpret_cast<const char*>(field), length};
}

inline constexpr char kFirmwareMagic[] = "QV firmware   ";    // 14 characters
inline constexpr char kPartitionMagic[] = "QV partition   ";  // 15 characters
inline constexpr std::uint8_t kFirmwareHeaderVersion = 4;
inline constexpr std::uint8_t kPartitionHeaderVersion = 4;
// Partitions of this type carry the signer certificate and the signature.
inline constexpr std::uint32_t kSignaturePartitionType = 99;

struct FirmwareHeader {
    static constexpr std::size_t kSize = 256;
    // The file digest covers the file from this offset to its end.
    static constexpr std::size_t kDigestedFrom = 16;
    static constexpr std::size_t kHardwareListSize = 16;

    std::uint8_t md5[16];
    std::uint8_t magic[14];
    std::uint8_t headerVersion;
    std::uint8_t version[6];
    std::uint8_t minimumVersion[6];
    std::uint8_t build[4];
    std::uint8_t reserved1[64];
    std::uint8_t oem[16];
    std::uint8_t product[16];
    std::uint8_t hardwareWhitelist[kHardwareListSize];
    std::uint8_t hardwareBlacklist[kHardwareListSize];
    std::uint8_t reserved2[2];
    std::uint8_t fourth;
    std::uint8_t platform[16];
    std::uint8_t reserved3[62];

    std::uint32_t buildNumber() const { return readBigEndian32(build); }
    std::string_view versionField() const { return {reinterpret_cast<const char*>(version), sizeof version}; }
    std::string_view minimumVersionField() const
    {
        return {reinterpret_cast<const char*>(minimumVersion), sizeof minimumVersion};
    }
    std::string_view oemText() const { return fieldText(oem, sizeof oem); }
    std::string_view productText() const { return fieldText(product, sizeof product); }
    std::string_view platformText() const { return fieldText(platform, sizeof platform); }
    const std::uint8_t* bytes() const { return md5; }
};

struct PartitionHeader {
    static constexpr std::size_t kSize = 64;

    std::uint8_t magic[15];
    std::uint8_t headerVersion;
    std::uint8_t subtypeField[4];
    std::uint8_t endOffsetField[4];
    std::uint8_t typeField[4];
    std::uint8_t reserved1;
    std::uint8_t md5[16];
    std::uint8_t reserved2[19];

    std::uint32_t subtype() const { return readBigEndian32(subtypeField); }
    // Absolute file offset of the first byte after this partition's data.
    std::uint32_t endOffset() const { return readBigEndian32(endOffsetField); }
    std::uint32_t type() const { return readBigEndian32(typeField); }
    const std::uint8_t* bytes() const { return magic; }
};

static_assert(sizeof(FirmwareHeader) == FirmwareHeader::kSize && alignof(FirmwareHeader) == 1);
static_assert(offsetof(FirmwareHeader, oem) == 111 && offsetof(FirmwareHeader, fourth) == 177 &&
              offsetof(FirmwareHeader, platform) == 178);
static_assert(sizeof(PartitionHeader) == PartitionHeader::kSize && alignof(PartitionHeader) == 1);
static_assert(offsetof(PartitionHeader, typeField) == 24 && offsetof(PartitionHeader, md5) == 29);
