// A firmware file held in memory by the caller, and the passes the recovery
// flow runs over it. The bytes must outlive the record.
#pragma once

#include "base/ErrorCode.h"
#include "firmware/FirmwareTypes.h"

#include <cstddef>
#include <cstdint>
#include <string>

class FirmwareImage {
public:
    FirmwareImage(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Structure and digests; the record is valid when this returns 0.
    ErrorCode check(FirmwareFlags flags);
    // Each partition's data in one piece, nothing checked.
    ErrorCode readPartitions(FirmwareFlags flags, const PartitionConsumer& consumer) const;
    ErrorCode checkSignature(FirmwareFlags flags) const;

    bool isValid() const { return valid_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

    // Empty until check() has succeeded.
    std::string product() const;
    std::string platform() const;
    std::string version() const;

private:
    const FirmwareHeader& header() const { return *reinterpret_cast<const FirmwareHeader*>(data_); }

    const std::uint8_t* data_;
    std::size_t size_;
    bool valid_ = false;
};
