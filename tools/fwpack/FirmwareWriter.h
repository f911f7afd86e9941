// Lays out firmware files for tests and demonstrations. Written apart from
// the reader on purpose: it knows the format only as offsets, so a mistake
// in the reader's view of the layout cannot hide behind a shared definition.
#pragma once

#include "base/Types.h"

#include <cstdint>
#include <string>
#include <vector>

struct FirmwareFileHeader {
    std::uint8_t headerVersion = 4;
    std::string version = "040401";         // written as is, at most 6 characters
    std::string minimumVersion = "040401";  // same
    std::uint8_t fourth = 1;
    std::uint32_t build = 53217;
    std::string oem;
    std::string product = "socmend";
    std::string platform = "x86windows";
    std::vector<std::uint8_t> whitelist;  // at most 16 ids
    std::vector<std::uint8_t> blacklist;
};

struct FirmwareFilePartition {
    std::uint32_t type = 0;
    std::uint32_t subtype = 0;
    ByteBuffer data;
};

class FirmwareWriter {
public:
    explicit FirmwareWriter(FirmwareFileHeader header = {}) : header_(std::move(header)) {}

    void addPartition(std::uint32_t type, std::uint32_t subtype, ByteBuffer data);
    // The whole file with its partition digests and file digest.
    ByteBuffer build() const;

    // Offsets of the format, as this writer lays them out.
    static constexpr std::size_t kHeaderSize = 256;
    static constexpr std::size_t kPartitionHeaderSize = 64;

private:
    FirmwareFileHeader header_;
    std::vector<FirmwareFilePartition> partitions_;
};

// MD5 of bytes, straight from the crypto library.
void md5Of(const std::uint8_t* bytes, std::size_t count, std::uint8_t out[16]);
