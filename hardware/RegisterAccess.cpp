#include "hardware/RegisterAccess.h"

#include "base/diag_api.h"
#include "samba/StandardSamBaLink.h"

#include <thread>

ErrorCode RegisterAccess::read(std::uint32_t address, std::uint32_t& value)
{
    return link_.readWord(address, value);
}

ErrorCode RegisterAccess::write(std::uint32_t address, std::uint32_t value)
{
    return link_.writeWord(address, value);
}

ErrorCode RegisterAccess::replaceBits(std::uint32_t address, std::uint32_t mask, std::uint32_t value)
{
    std::uint32_t current = 0;
    if (ErrorCode error = read(address, current); error != err::kSuccess)
        return error;
    return write(address, (current & ~mask) | (value & mask));
}

ErrorCode RegisterAccess::setBits(std::uint32_t address, std::uint32_t bits)
{
    return replaceBits(address, bits, bits);
}

ErrorCode RegisterAccess::clearBits(std::uint32_t address, std::uint32_t bits)
{
    return replaceBits(address, bits, 0);
}

ErrorCode RegisterAccess::poll(std::uint32_t address, std::uint32_t bits)
{
    const auto deadline = std::chrono::steady_clock::now() + pollDeadline_;
    for (;;) {
        std::uint32_t value = 0;
        if (ErrorCode error = read(address, value); error != err::kSuccess)
            return error;
        if ((value & bits) == bits)
            return err::kSuccess;
        if (std::chrono::steady_clock::now() >= deadline) {
            LOG_ERROR("Register 0x%08x did not show bits 0x%08x within %lld ms (last value 0x%08x)", address,
                      bits, static_cast<long long>(pollDeadline_.count()), value);
            return err::samba::kTimeout;
        }
    }
}

void RegisterAccess::pause(std::uint32_t microseconds)
{
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

ErrorCode RegisterAccess::run(std::span<const RegisterStep> steps)
{
    for (const RegisterStep& step : steps) {
        ErrorCode error = err::kSuccess;
        switch (step.kind) {
        case RegisterStep::Write:
            error = write(step.address, step.value);
            break;
        case RegisterStep::SetBits:
            error = setBits(step.address, step.value);
            break;
        case RegisterStep::ClearBits:
            error = clearBits(step.address, step.value);
            break;
        case RegisterStep::Replace:
            error = replaceBits(step.address, step.mask, step.value);
            break;
        case RegisterStep::Poll:
            error = poll(step.address, step.value);
            break;
        case RegisterStep::Pause:
            pause(step.value);
            break;
        case RegisterStep::DdrCommand:
            error = write(step.address, step.value);
            if (error == err::kSuccess)
                error = write(kDdrRamBase + step.mask, 0);
            pause(1);
            break;
        }
        if (error != err::kSuccess)
            return error;
    }
    return err::kSuccess;
}

ErrorCode RegisterAccess::runUnlessSet(std::uint32_t address, std::uint32_t value, std::span<const RegisterStep> steps)
{
    std::uint32_t current = 0;
    if (ErrorCode error = read(address, current); error != err::kSuccess)
        return error;
    if (current == value)
        return err::kSuccess;
    return run(steps);
}
