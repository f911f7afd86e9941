// Records of runs (miramend --record) as the simulator reads them for a
// replay: any text. Reading must either fail with a message naming a line
// or give events whose data fields decode, and a script whose every
// exchange expects at least one byte and every answer carries bytes or
// closes the line; a USB record gives requests that fit their setup
// packets, on devices it showed.
#include "tests/fuzz/FuzzQuiet.h"
#include "tools/unitsim/RunRecordReader.h"
#include "tools/unitsim/SerialReplayScript.h"
#include "tools/unitsim/UsbReplayScript.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzQuietDiagnostics();
    const std::string text(reinterpret_cast<const char*>(data), size);
    RunRecordFile record;
    std::string error;
    if (!readRunRecord(text, record, error)) {
        if (error.rfind("line ", 0) != 0)
            __builtin_trap();
        return 0;
    }
    if (record.version == 0)
        __builtin_trap();
    if (UsbReplayScript::isUsbRecord(record)) {
        UsbReplayScript usb;
        if (!UsbReplayScript::build(record, usb, error)) {
            if (error.rfind("line ", 0) != 0)
                __builtin_trap();
            return 0;
        }
        for (const UsbReplayDevice& device : usb.devices)
            if (device.descriptors.size() < 18 || device.port == 0)
                __builtin_trap();
        for (const UsbReplayStep& step : usb.steps) {
            const std::size_t length = step.setup[6] | (step.setup[7] << 8);
            if (step.device >= usb.devices.size() || step.started > step.ended ||
                step.result > static_cast<int>(length) ||
                (step.in() && step.answer.size() > length) || (!step.in() && step.sent.length != length) ||
                (!step.sent.digestOnly && step.sent.bytes.size() != step.sent.length))
                __builtin_trap();
        }
        return 0;
    }
    SerialReplayScript script;
    if (!SerialReplayScript::build(record, script, error)) {
        if (error.rfind("line ", 0) != 0)
            __builtin_trap();
        return 0;
    }
    for (const SerialReplayExchange& exchange : script.exchanges) {
        if (exchange.sent.length == 0 || (!exchange.sent.digestOnly && exchange.sent.bytes.size() != exchange.sent.length))
            __builtin_trap();
        for (const SerialReplayAnswer& answer : exchange.answers)
            // An answer carries bytes, or closes the line (and then none).
            if (answer.bytes.empty() != answer.hangup || answer.at < exchange.at)
                __builtin_trap();
    }
    return 0;
}
