// Plays the unit's side of a recorded serial run on the master side of a
// pseudo-terminal: the host's bytes are matched with the record's writes in
// order, and each matched write gets the answers the unit gave, at the
// record's pace. The first difference ends the replay.
#pragma once

#include "tools/unitsim/RawPty.h"
#include "tools/unitsim/SerialReplayScript.h"

#include <chrono>
#include <deque>
#include <string>

class SerialReplayServer {
public:
    struct Divergence {
        std::size_t exchange = 0;  // from 1
        std::size_t line = 0;      // of the record, 0 when the record had ended
        std::string recordHas;
        std::string hostSent;
    };

    // Answers keep the record's timeline: each goes out when the record has
    // it, or at once when the host is behind the record (the replay never
    // adds its own delays to the run's), and never later after its write
    // than in the record.
    // maxWait caps each wait for an answer (zero: the record's pace).
    SerialReplayServer(const SerialReplayScript& script, std::chrono::microseconds maxWait);
    SerialReplayServer(const SerialReplayServer&) = delete;
    SerialReplayServer& operator=(const SerialReplayServer&) = delete;

    bool open(std::string& error);
    const std::string& slavePath() const { return pty_.slavePath(); }

    enum class Outcome { Stopped, Diverged, Failed };
    // Serves until stopFd becomes readable or the host diverges.
    Outcome run(int stopFd, std::string& error);

    const Divergence& divergence() const { return divergence_; }
    // Writes of the record matched so far.
    std::size_t matched() const { return next_; }
    // What is left of the record when the host stopped early: its first
    // write still due; empty when everything was matched.
    std::string pendingText() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Due {
        Clock::time_point at;
        ByteBuffer bytes;
        std::size_t sent = 0;
        bool hangup = false;
    };

    void schedule(const std::vector<SerialReplayAnswer>& answers);
    // Takes the host's bytes; false once they differ from the record.
    bool take(const std::uint8_t* data, std::size_t length);
    bool diverge(const std::string& hostSent);
    bool flushDue(std::string& error);

    const SerialReplayScript& script_;
    std::chrono::microseconds maxWait_;
    RawPty pty_;
    std::size_t next_ = 0;  // exchange being received
    ByteBuffer got_;        // its bytes so far
    std::deque<Due> due_;
    // The record's time zero on this clock: set by the host's first write,
    // moved earlier by a host ahead of the record.
    Clock::time_point origin_{};
    bool originSet_ = false;
    Divergence divergence_;
};

// Bytes for a report: quoted text when they are printable, else hex; long
// ones shortened.
std::string describeBytes(const std::uint8_t* data, std::size_t length);
std::string describeRecorded(const RecordedBytes& bytes);
