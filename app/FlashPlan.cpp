#include "app/FlashPlan.h"

#include "base/diag_api.h"
#include "hardware/Hardware.h"

#include <algorithm>
#include <cstdio>

void FlashPlan::add(PlanOperation operation, MemoryTarget target, std::uint32_t offset, std::uint32_t size,
                    std::string name, std::unique_ptr<IoHelper> dataSource)
{
    PlanEntry entry;
    entry.operation = operation;
    entry.area.target = target;
    entry.area.offset = offset;
    entry.area.size = size;
    entry.area.name = std::move(name);
    entry.area.dataSource = std::move(dataSource);
    entries_.push_back(std::move(entry));
}

std::uint32_t FlashPlan::totalSize() const
{
    std::uint32_t total = 0;
    for (const PlanEntry& e : entries_)
        total += e.area.size;
    return total;
}

bool FlashPlan::check(Hardware& hardware) const
{
    FlashInfo info;
    bool haveInfo = false;
    for (const PlanEntry& e : entries_) {
        const MemoryArea& a = e.area;
        if (a.size == 0) {
            LOG_ERROR("Address range 0x%08x:0x%08x is empty", a.offset, 0u);
            return false;
        }
        if (a.target != MemoryTarget::Flash)
            continue;
        if (!haveInfo) {
            if (!hardware.flashInfo(info))
                return false;
            haveInfo = true;
        }
        const ErrorCode code = Hardware::checkFlashRange(info, a.offset, a.size, e.operation == PlanOperation::Erase);
        if (code != 0) {
            LOG_ERROR_CODE(code, "Address range 0x%08x:0x%08x", a.offset, a.size);
            return false;
        }
    }
    if (!hardware.requiresErase())
        return true;

    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const PlanEntry& e = entries_[i];
        if (e.operation != PlanOperation::Write || e.area.target != MemoryTarget::Flash || e.ontoErased)
            continue;
        if (i == 0 || entries_[i - 1].operation != PlanOperation::Erase) {
            LOG_ERROR("Internal error: Flash write operation not preceeded by an erase operation");
            return false;
        }
        const MemoryArea& erase = entries_[i - 1].area;
        // 64-bit ends: an area may reach the top of the 32-bit space.
        const std::uint64_t writeEnd = std::uint64_t{e.area.offset} + e.area.size;
        const std::uint64_t eraseEnd = std::uint64_t{erase.offset} + erase.size;
        if (e.area.offset < erase.offset || writeEnd > eraseEnd) {
            LOG_ERROR("Internal error: Address range 0x%08x:0x%08x has no valid erase address range", e.area.offset,
                      e.area.size);
            return false;
        }
    }

    for (const PlanEntry& a : entries_) {
        if (a.operation != PlanOperation::Erase)
            continue;
        for (const PlanEntry& b : entries_) {
            if (&a == &b || b.operation != PlanOperation::Erase)
                continue;
            if (a.area.offset <= b.area.offset && b.area.offset <= a.area.offset + (a.area.size - 1)) {
                LOG_ERROR("Address ranges 0x%08x:0x%08x and 0x%08x:0x%08x overlap", a.area.offset, a.area.size,
                          b.area.offset, b.area.size);
                return false;
            }
        }
    }
    return true;
}

bool FlashPlan::execute(Hardware& hardware, const ProgressCallback& progress, const StopCheck& stop)
{
    stopped_ = false;
    touched_ = false;
    if (!check(hardware))
        return false;
    for (PlanEntry& e : entries_) {
        if (stopNow(stop))
            return false;
        touched_ = true;
        bool ok = false;
        switch (e.operation) {
        case PlanOperation::Erase: ok = eraseEntry(hardware, e, progress, stop); break;
        case PlanOperation::Write: ok = writeEntry(hardware, e, progress, stop); break;
        default: LOG_ERROR("Internal error: Operation not supported"); return false;
        }
        if (!ok)
            return false;
    }
    return true;
}

bool FlashPlan::stopNow(const StopCheck& stop)
{
    if (stop && stop())
        stopped_ = true;
    return stopped_;
}

bool FlashPlan::eraseEntry(Hardware& hardware, PlanEntry& entry, const ProgressCallback& progress,
                           const StopCheck& stop)
{
    const bool ok = hardware.eraseFlash(entry.area, [&](std::uint32_t erased) {
        entry.area.bytesDone = erased;
        if (progress)
            progress(entry);
        return entry.area.bytesDone >= entry.area.size || !stopNow(stop);
    });
    if (!ok)
        return false;
    if (entry.area.bytesDone != entry.area.size) {
        LOG_ERROR("Internal error: Size mismatch after successful erase");
        return false;
    }
    return true;
}

bool FlashPlan::writeEntry(Hardware& hardware, PlanEntry& entry, const ProgressCallback& progress,
                           const StopCheck& stop)
{
    MemoryArea& area = entry.area;
    if (!area.dataSource) {
        LOG_ERROR("Internal error: No I/O helper");
        return false;
    }
    // Each chunk is counted when the hardware asks for the next one, that
    // is once it has been written; the last call shows 100 %.
    const bool ok = hardware.writeFlash(area, [&](std::uint8_t* buffer, std::uint32_t& count) {
        area.bytesDone += area.chunkPending;
        area.chunkPending = 0;
        if (progress)
            progress(entry);
        if (area.bytesDone >= area.size) {
            count = 0;
            return true;
        }
        if (stopNow(stop))
            return false;
        const std::uint32_t want = std::min(count, area.size - area.bytesDone);
        std::uint32_t got = 0;
        if (!area.dataSource->read(got, buffer, want))
            return false;
        if (got < want) {
            std::fputs("\n", stdout);
            LOG_ERROR("Internal error: Short file read");
            return false;
        }
        count = got;
        area.chunkPending = got;
        return true;
    });
    if (!ok)
        return false;
    if (area.bytesDone != area.size) {
        LOG_ERROR("Internal error: Size mismatch after successful write");
        return false;
    }
    return true;
}
