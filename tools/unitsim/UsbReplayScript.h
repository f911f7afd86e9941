// The unit's side of a recorded USB (AM62) run: the devices it showed, in
// the order they appeared, with their descriptors and strings, and each
// request of the host (control transfer, alternate setting, reset) with the
// device's answer and how long it took.
#pragma once

#include "tools/unitsim/RunRecordReader.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct UsbReplayDevice {
    std::size_t line = 0;
    std::chrono::microseconds at{0};  // when it appeared, since the record began
    std::uint8_t busNumber = 1;
    std::uint8_t port = 1;  // of the root hub
    std::vector<std::uint8_t> descriptors;
    std::map<std::uint8_t, std::string> strings;
};

struct UsbReplayStep {
    enum class Kind { Control, Alternate, Reset };
    Kind kind = Kind::Control;
    std::size_t line = 0;
    std::size_t device = 0;  // index into the script's devices
    std::chrono::microseconds started{0};
    std::chrono::microseconds ended{0};
    std::uint8_t setup[8] = {};
    RecordedBytes sent;  // an OUT transfer's data
    ByteBuffer answer;   // an IN transfer's data
    int interface = 0;
    int alternate = 0;
    int result = 0;  // as libusb returned it

    // The request as a report shows it.
    std::string describe() const;
    bool in() const { return (setup[0] & 0x80) != 0; }
};

struct UsbReplayScript {
    std::vector<UsbReplayDevice> devices;
    std::vector<UsbReplayStep> steps;
    bool complete = false;

    // Whether the record holds USB events at all.
    static bool isUsbRecord(const RunRecordFile& record);
    // false with an error naming the record's line when its USB events make
    // no sense.
    static bool build(const RunRecordFile& record, UsbReplayScript& script, std::string& error);
};
