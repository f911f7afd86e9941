#include "tools/unitsim/UsbReplayScript.h"

#include "base/StringHelpers.h"

#include <cstdio>

namespace {

bool number(const std::string& field, unsigned long long limit, unsigned long long& value)
{
    return parseRecordNumber(field, value) && value <= limit;
}

std::string hexOf(const std::uint8_t* bytes, std::size_t length)
{
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

}  // namespace

std::string UsbReplayStep::describe() const
{
    switch (kind) {
    case Kind::Alternate:
        return format("alternate setting %d of interface %d", alternate, interface);
    case Kind::Reset:
        return "USB reset";
    case Kind::Control:
        break;
    }
    std::string text = "control transfer, setup " + hexOf(setup, sizeof setup);
    if (!in() && sent.length > 0) {
        if (sent.digestOnly)
            text += format(", %zu bytes, SHA-256 ", sent.length) + hexOf(sent.sha256.data(), sent.sha256.size());
        else
            text += ", data " + hexOf(sent.bytes.data(), sent.bytes.size());
    }
    return text;
}

bool UsbReplayScript::isUsbRecord(const RunRecordFile& record)
{
    for (const RecordEvent& event : record.events)
        if (event.name.compare(0, 4, "usb-") == 0)
            return true;
    return false;
}

bool UsbReplayScript::build(const RunRecordFile& record, UsbReplayScript& script, std::string& error)
{
    script = UsbReplayScript{};
    script.complete = record.complete;
    bool opened = false;
    std::size_t firstUsbLine = 0;
    for (const RecordEvent& event : record.events) {
        if (firstUsbLine == 0 && event.name.compare(0, 4, "usb-") == 0)
            firstUsbLine = event.line;
        auto fail = [&](const std::string& what) {
            error = "line " + std::to_string(event.line) + ": " + what;
            return false;
        };
        const std::chrono::microseconds at(event.micros);
        if (event.name == "usb-device") {
            UsbReplayDevice device;
            device.line = event.line;
            device.at = at;
            unsigned long long bus = 0;
            unsigned long long port = 1;
            if (!number(event.fields[0], 255, bus))
                return fail("bad bus number");
            // "1-3" or "1-2.3": the replay plugs the device in at the root
            // hub's port the path starts with.
            const std::string& path = event.fields[2];
            const std::size_t dash = path.find('-');
            if (path != "-" && dash != std::string::npos) {
                const std::size_t end = path.find('.', dash + 1);
                if (!number(path.substr(dash + 1, end == std::string::npos ? std::string::npos : end - dash - 1),
                            255, port) ||
                    port == 0)
                    return fail("bad port path");
            }
            RecordedBytes bytes;
            parseRecordedBytes(event.fields[3], bytes);
            device.busNumber = static_cast<std::uint8_t>(bus == 0 ? 1 : bus);
            device.port = static_cast<std::uint8_t>(port);
            device.descriptors = bytes.bytes;
            script.devices.push_back(std::move(device));
            opened = false;
            continue;
        }
        if (event.name == "usb-gone" || event.name == "usb-close" || event.name == "usb-claim" ||
            event.name == "usb-release" || event.name == "end")
            continue;
        if (event.name == "usb-open") {
            opened = true;
            continue;
        }
        if (script.devices.empty() || !opened)
            return fail("\"" + event.name + "\" before a device was seen and opened");
        long long result = 0;
        if (event.name == "usb-string") {
            unsigned long long index = 0;
            RecordedBytes text;
            if (!number(event.fields[0], 255, index))
                return fail("bad string index");
            parseRecordedBytes(event.fields[2], text);
            script.devices.back().strings[static_cast<std::uint8_t>(index)] =
                std::string(text.bytes.begin(), text.bytes.end());
            continue;
        }
        UsbReplayStep step;
        step.line = event.line;
        step.device = script.devices.size() - 1;
        step.started = at;
        step.ended = at;
        if (event.name == "usb-alt") {
            unsigned long long interface = 0;
            unsigned long long alternate = 0;
            if (!number(event.fields[0], 255, interface) || !number(event.fields[1], 255, alternate))
                return fail("bad interface or alternate setting");
            parseRecordResult(event.fields[2], result);
            step.kind = UsbReplayStep::Kind::Alternate;
            step.interface = static_cast<int>(interface);
            step.alternate = static_cast<int>(alternate);
        } else if (event.name == "usb-reset") {
            parseRecordResult(event.fields[0], result);
            step.kind = UsbReplayStep::Kind::Reset;
        } else if (event.name == "usb-control") {
            unsigned long long started = 0;
            RecordedBytes setup;
            RecordedBytes data;
            if (!parseRecordNumber(event.fields[0], started) || static_cast<long long>(started) > event.micros)
                return fail("bad start time");
            parseRecordedBytes(event.fields[1], setup);
            parseRecordResult(event.fields[2], result);
            parseRecordedBytes(event.fields[3], data);
            step.started = std::chrono::microseconds(static_cast<long long>(started));
            std::copy(setup.bytes.begin(), setup.bytes.end(), step.setup);
            const std::size_t length = step.setup[6] | (step.setup[7] << 8);
            if (result > static_cast<long long>(length))
                return fail("the result is longer than the request");
            if (step.in()) {
                if (data.digestOnly || data.length > length || (result >= 0 && data.length != std::size_t(result)))
                    return fail("the answer does not fit the request");
                step.answer = data.bytes;
            } else {
                if (data.length != length)
                    return fail("the data does not fit the request");
                step.sent = data;
            }
        } else {
            // A serial event in a USB record.
            return fail("\"" + event.name + "\" in a USB record");
        }
        if (step.kind != UsbReplayStep::Kind::Control && result > 0)
            return fail("a positive result for a request without data");
        step.result = static_cast<int>(result);
        script.steps.push_back(std::move(step));
    }
    if (script.devices.empty()) {
        error = "line " + std::to_string(firstUsbLine) + ": the record shows no USB device";
        return false;
    }
    return true;
}
