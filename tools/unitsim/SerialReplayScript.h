// The unit's side of a recorded serial run: each write of the host, in
// order, with the answers the unit gave after it and when they came.
#pragma once

#include "tools/unitsim/RunRecordReader.h"

#include <chrono>
#include <string>
#include <vector>

struct SerialReplayAnswer {
    // When it came, since the record began.
    std::chrono::microseconds at{0};
    ByteBuffer bytes;
    // The line went away here (the host's next call failed with a system
    // error): the replay closes the port.
    bool hangup = false;
};

struct SerialReplayExchange {
    std::size_t line = 0;  // of the write in the record
    std::chrono::microseconds at{0};  // the write's end, since the record began
    RecordedBytes sent;
    std::vector<SerialReplayAnswer> answers;
};

struct SerialReplayScript {
    std::vector<SerialReplayAnswer> opening;  // before the host's first write
    std::vector<SerialReplayExchange> exchanges;
    bool complete = false;  // the record has its "end"

    // false with an error naming the record's line when its serial events
    // make no sense.
    static bool build(const RunRecordFile& record, SerialReplayScript& script, std::string& error);
};
