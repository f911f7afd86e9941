#include "dfu/DfuPollBudget.h"

#include <thread>

DfuPollBudget::DfuPollBudget(std::chrono::milliseconds limit)
    : limit_(limit), deadline_(std::chrono::steady_clock::now() + limit)
{
}

void DfuPollBudget::wait(std::uint32_t pollTimeoutMs) const
{
    if (pollTimeoutMs == 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline_)
        return;
    const auto wanted = now + std::chrono::milliseconds(pollTimeoutMs);
    std::this_thread::sleep_until(wanted < deadline_ ? wanted : deadline_);
}

bool DfuPollBudget::exhausted() const
{
    return std::chrono::steady_clock::now() >= deadline_;
}
