// A monitor program on the unit's serial line: bytes from the host go in,
// its answers are appended to out. The transport around it owns timing and
// faults, so a monitor is a plain state machine.
#pragma once

#include "base/Types.h"

#include <cstddef>
#include <cstdint>

class SerialMonitor {
public:
    virtual ~SerialMonitor() = default;
    virtual void receive(const std::uint8_t* data, std::size_t length, ByteBuffer& out) = 0;

protected:
    SerialMonitor() = default;
    SerialMonitor(const SerialMonitor&) = delete;
    SerialMonitor& operator=(const SerialMonitor&) = delete;
};
