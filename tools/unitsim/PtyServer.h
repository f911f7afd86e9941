// The unit's end of a pseudo-terminal pair: it carries the host's bytes to a
// SerialMonitor and its answers back, in large reads and writes, applying a
// FaultPlan on the way.
#pragma once

#include "tools/unitsim/FaultPlan.h"
#include "tools/unitsim/RawPty.h"
#include "tools/unitsim/SerialMonitor.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <ctime>

class PtyServer {
public:
    PtyServer() = default;
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // Creates the pair in raw mode; the slave stays open here too, so the
    // host may open and close it as often as it likes.
    bool open(std::string& error);
    const std::string& slavePath() const { return pty_.slavePath(); }

    void setFaults(const FaultPlan& faults) { faults_ = faults; }

    enum class Outcome { Stopped, ClosedByFault, Failed };
    // Serves until stopFd becomes readable (or hangs up), or a fault closes
    // the line.
    Outcome run(SerialMonitor& monitor, int stopFd, std::string& error);

    std::uint64_t bytesFromHost() const { return received_; }
    std::uint64_t bytesToHost() const { return sent_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Answer {
        ByteBuffer bytes;
        std::size_t sent = 0;
        Clock::time_point due;
    };

    // Hands length bytes of scratch_ to the monitor; false once a fault closed the line.
    bool take(std::size_t length, SerialMonitor& monitor);
    void deliver(const std::uint8_t* data, std::size_t length, SerialMonitor& monitor, bool faulty);
    void scramble(std::uint8_t* bytes, std::size_t count);
    // Queues the answer as it leaves the unit: whole, or in pieces.
    void queue(Answer answer, bool faulty);
    bool flushDue(std::string& error);
    // Time to the next answer, or null to wait without limit.
    const timespec* pollTimeout(timespec& storage) const;

    RawPty pty_;
    FaultPlan faults_;
    std::deque<Answer> answers_;
    ByteBuffer scratch_;
    std::uint64_t received_ = 0;
    std::uint64_t sent_ = 0;
    std::uint32_t random_ = 0;
    bool answered_ = false;
};
