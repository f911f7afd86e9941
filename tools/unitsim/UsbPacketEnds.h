// Where a device's USB bulk transfer ends: at a packet shorter than the
// endpoint's packet size. A transfer that fills its last packet and sends no
// empty packet after it does not end, so the host's read of it keeps waiting
// and that last packet reaches the host only in front of what the device
// sends next (as a CDC serial port on Windows shows it).
#pragma once

#include "base/Types.h"

#include <cstddef>

class UsbPacketEnds {
public:
    // packetSize 0: every transfer ends.
    explicit UsbPacketEnds(std::size_t packetSize) : packetSize_(packetSize) {}

    // The bytes of out from start on are one transfer of the device.
    void transfer(ByteBuffer& out, std::size_t start)
    {
        if (out.size() <= start)
            return;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(start), held_.begin(), held_.end());
        held_.clear();
        if (packetSize_ != 0 && (out.size() - start) % packetSize_ == 0) {
            held_.assign(out.end() - static_cast<std::ptrdiff_t>(packetSize_), out.end());
            out.resize(out.size() - packetSize_);
        }
    }

    // Bytes waiting for the next transfer.
    std::size_t waiting() const { return held_.size(); }

private:
    std::size_t packetSize_;
    ByteBuffer held_;
};
