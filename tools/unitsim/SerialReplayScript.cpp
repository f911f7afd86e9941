#include "tools/unitsim/SerialReplayScript.h"

#include <algorithm>

namespace {

// A read that returns fewer bytes than asked without a timeout ended after
// the channel's gap once bytes flowed; the bytes came that much earlier.
constexpr std::chrono::microseconds kGap = std::chrono::milliseconds(100);

constexpr const char* kOk = "0x0";
constexpr const char* kTimeout = "0x20200001";

// The field that holds a call's result, or null for events without one.
const std::string* resultOf(const RecordEvent& event)
{
    if (event.name == "flush" || event.name == "write")
        return &event.fields[0];
    if (event.name == "read-some" || event.name == "read-exact")
        return &event.fields[2];
    return nullptr;
}

}  // namespace

bool SerialReplayScript::build(const RunRecordFile& record, SerialReplayScript& script, std::string& error)
{
    script = SerialReplayScript{};
    script.complete = record.complete;
    for (const RecordEvent& event : record.events) {
        const std::string* result = resultOf(event);
        if (result != nullptr && *result != kOk && *result != kTimeout) {
            // A system error: the unit's line was gone by then, so nothing
            // after it came from the unit. When it went the record cannot
            // tell; the line goes right after the unit's last answer, before
            // the host could send what the unit never saw.
            std::vector<SerialReplayAnswer>& answers =
                script.exchanges.empty() ? script.opening : script.exchanges.back().answers;
            SerialReplayAnswer lost;
            lost.at = answers.empty() ? (script.exchanges.empty() ? std::chrono::microseconds(0)
                                                                  : script.exchanges.back().at)
                                      : answers.back().at;
            lost.hangup = true;
            answers.push_back(std::move(lost));
            break;
        }
        if (event.name == "open")
            continue;
        if (event.name == "write") {
            SerialReplayExchange exchange;
            exchange.line = event.line;
            exchange.at = std::chrono::microseconds(event.micros);
            parseRecordedBytes(event.fields[2], exchange.sent);
            unsigned long long accepted = 0;
            if (!parseRecordNumber(event.fields[1], accepted) || accepted > exchange.sent.length) {
                error = "line " + std::to_string(event.line) + ": accepted more than was written";
                return false;
            }
            // The unit saw only the bytes the system accepted.
            if (accepted < exchange.sent.length && !exchange.sent.digestOnly) {
                exchange.sent.bytes.resize(static_cast<std::size_t>(accepted));
                exchange.sent.length = exchange.sent.bytes.size();
            }
            if (exchange.sent.length == 0 || (accepted < exchange.sent.length && exchange.sent.digestOnly))
                continue;
            script.exchanges.push_back(std::move(exchange));
            continue;
        }
        if (event.name != "read-some" && event.name != "read-exact")
            continue;
        RecordedBytes bytes;
        parseRecordedBytes(event.fields[3], bytes);
        if (bytes.bytes.empty())
            continue;
        unsigned long long asked = 0;
        unsigned long long started = 0;
        if (!parseRecordNumber(event.fields[0], asked) || !parseRecordNumber(event.fields[1], started) ||
            bytes.bytes.size() > asked) {
            error = "line " + std::to_string(event.line) + ": bad read";
            return false;
        }
        std::chrono::microseconds arrived(event.micros);
        if (event.name == "read-some" && bytes.bytes.size() < asked)
            arrived = std::max(std::chrono::microseconds(static_cast<long long>(started)), arrived - kGap);
        SerialReplayAnswer answer;
        // Never before the write it answers.
        answer.at = script.exchanges.empty() ? arrived : std::max(arrived, script.exchanges.back().at);
        answer.bytes = std::move(bytes.bytes);
        (script.exchanges.empty() ? script.opening : script.exchanges.back().answers).push_back(std::move(answer));
    }
    return true;
}
