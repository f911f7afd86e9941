// Faults the transport injects between a monitor and the host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

struct FaultPlan {
    // Never answer (the host's bytes are read and dropped).
    bool mute = false;
    // Hold every answer this long before sending it.
    std::chrono::milliseconds delay{0};
    // Replace every answer byte by a pseudo-random one.
    bool garbage = false;
    // Send every answer in this many pieces (at most one byte each), pieceGap
    // apart, as a device behind a busy bus does (0 or 1: whole).
    std::uint32_t pieces = 0;
    std::chrono::milliseconds pieceGap{0};
    // Leave this many bytes off the end of every answer.
    std::uint32_t shortBy = 0;
    // Send this many pseudo-random bytes after every answer.
    std::uint32_t overlongBy = 0;
    // Close the line once this many bytes came from the host (0: never).
    std::uint64_t closeAfter = 0;
    // The faults above start only after this many bytes came from the host.
    std::uint64_t after = 0;
    std::uint32_t seed = 0x2545F491u;
    // The very first answer leaves this much later, whatever came before
    // (a monitor still busy when the host comes).
    std::chrono::milliseconds firstAnswerDelay{0};
    // Not a fault but the link's model: every answer leaves this long after
    // the request that caused it (the USB round trip), from the first byte on.
    std::chrono::microseconds replyLatency{0};

    bool affectsAnswers() const
    {
        return mute || garbage || delay.count() > 0 || pieces > 1 || shortBy > 0 || overlongBy > 0;
    }
};
