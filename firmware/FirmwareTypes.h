// Types shared by the firmware reader and its callers.
#pragma once

#include "base/ErrorCode.h"
#include "firmware/FirmwareFormat.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// What one run of the reader does; see Firmware::process.
enum class ReadPass {
    Validate = 0,   // structure and digests, partition data to the consumer
    Signature = 1,  // signature material only
    Content = 2,    // partition data to the consumer, nothing checked
    Full = 3,       // everything, input in chunks of any size
};

using FirmwareFlags = std::uint32_t;

struct FirmwareFlag {
    static constexpr FirmwareFlags Verbose = 0x01;
    static constexpr FirmwareFlags AcceptIncompatible = 0x04;
    static constexpr FirmwareFlags AcceptOtherHardware = 0x08;
    static constexpr FirmwareFlags AcceptUnsigned = 0x10;
};

// Receives the bytes the pass hands out; a non-zero result stops the reader
// with that code. header is null for the firmware header and the end mark.
using PartitionConsumer = std::function<ErrorCode(const std::uint8_t* data, std::size_t count, FirmwareFlags flags,
                                                  const PartitionHeader* header)>;
