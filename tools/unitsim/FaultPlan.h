// Faults the transport injects between a monitor and the host.
#pragma once

#include <chrono>
#include <cstdint>

struct FaultPlan {
    // Never answer (the host's bytes are read and dropped).
    bool mute = false;
    // Hold every answer this long before sending it.
    std::chrono::milliseconds delay{0};
    // Replace every answer byte by a pseudo-random one.
    bool garbage = false;
    // Close the line once this many bytes came from the host (0: never).
    std::uint64_t closeAfter = 0;
    // The faults above start only after this many bytes came from the host.
    std::uint64_t after = 0;
    std::uint32_t seed = 0x2545F491u;
    // Not a fault but the link's model: every answer leaves this long after
    // the request that caused it (the USB round trip), from the first byte on.
    std::chrono::microseconds replyLatency{0};

    bool affectsAnswers() const { return mute || garbage || delay.count() > 0; }
};
