// The time the host grants a device for one round of status polling. A
// device sets its poll timeouts itself (24 bits of milliseconds, hours), so
// every wait is cut to what is left of the budget.
#pragma once

#include <chrono>
#include <cstdint>

class DfuPollBudget {
public:
    explicit DfuPollBudget(std::chrono::milliseconds limit);

    // Sleeps the device's poll timeout, at most what is left of the budget.
    void wait(std::uint32_t pollTimeoutMs) const;
    bool exhausted() const;
    std::chrono::milliseconds limit() const { return limit_; }

private:
    std::chrono::milliseconds limit_;
    std::chrono::steady_clock::time_point deadline_;
};
