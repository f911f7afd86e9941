// Wraps a unit's monitor so that the line goes dead the moment the unit
// resets: the answer to the command that reset it is never sent, and later
// bytes get no answer at all.
#pragma once

#include "tools/unitsim/At91Unit.h"
#include "tools/unitsim/SerialMonitor.h"

class LinkDropMonitor : public SerialMonitor {
public:
    LinkDropMonitor(SerialMonitor& inner, const At91Unit& unit) : inner_(inner), unit_(unit) {}

    void receive(const std::uint8_t* data, std::size_t length, ByteBuffer& out) override
    {
        if (unit_.linkDropped())
            return;
        const std::size_t before = out.size();
        inner_.receive(data, length, out);
        if (unit_.linkDropped())
            out.resize(before);
    }

private:
    SerialMonitor& inner_;
    const At91Unit& unit_;
};
