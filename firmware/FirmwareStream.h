// The reader for a caller that has the firmware file in pieces: every piece
// goes through the Full pass; a call with count 0 ends the file, and the next
// call starts a new one.
#pragma once

#include "base/ErrorCode.h"
#include "firmware/Firmware.h"
#include "firmware/FirmwareTypes.h"

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>

class FirmwareStream {
public:
    explicit FirmwareStream(FirmwareFlags flags, std::ostream& output = std::cout) : output_(output), flags_(flags) {}

    ErrorCode feed(const std::uint8_t* bytes, std::size_t count, const PartitionConsumer& consumer);

private:
    std::ostream& output_;
    FirmwareFlags flags_;
    std::unique_ptr<Firmware> reader_;
};
