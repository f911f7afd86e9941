// Plays the unit's side of a recorded USB run on the emulated bus: the
// record's first device is plugged in, each request of the host is matched
// with the record's next one and answered as the record has it, after as
// long as it took there; the device leaves and the next one appears when
// the record shows it. The first difference ends the replay.
#pragma once

#include "tools/unitsim/UmockdevUsbBus.h"
#include "tools/unitsim/UsbReplayScript.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class UsbReplayServer {
public:
    struct Divergence {
        std::size_t exchange = 0;  // from 1
        std::size_t line = 0;      // of the record, 0 when the record had ended
        std::string recordHas;
        std::string hostSent;
    };

    // maxWait caps each wait for an answer or a device (zero: the record's
    // pace). divergedFd is written once when the host leaves the record.
    UsbReplayServer(const UsbReplayScript& script, std::chrono::microseconds maxWait, int divergedFd);
    UsbReplayServer(const UsbReplayServer&) = delete;
    UsbReplayServer& operator=(const UsbReplayServer&) = delete;

    // Plugs the record's first device into the bus.
    bool start(UmockdevUsbBus& bus, std::string& error);

    bool diverged() const;
    Divergence divergence() const;
    std::size_t matched() const;
    // The record's next request when the host stopped early; empty when
    // every one was matched.
    std::string pendingText() const;

    // From the device models, on the bus's thread.
    int control(std::size_t device, const UsbSetupPacket& setup, std::uint8_t* data);
    int setInterface(std::size_t device, unsigned interface, unsigned alternate);
    int reset(std::size_t device);
    bool gone(std::size_t device) const;

private:
    class Device;

    // The record's next request, or null (and the divergence) when the host
    // sent something else.
    const UsbReplayStep* take(std::size_t device, const UsbReplayStep& host);
    int answer(const UsbReplayStep& step);
    void diverge(const std::string& recordHas, std::size_t line, const std::string& hostSent);
    void wait(std::chrono::microseconds span) const;
    void moveOn(const UsbReplayStep& step);

    const UsbReplayScript& script_;
    std::chrono::microseconds maxWait_;
    int divergedFd_;
    UmockdevUsbBus* bus_ = nullptr;
    int slot_ = 0;
    mutable std::mutex mutex_;
    std::size_t next_ = 0;
    std::size_t current_ = 0;  // device index plugged in
    bool currentGone_ = false;
    bool diverged_ = false;
    Divergence divergence_;
};
