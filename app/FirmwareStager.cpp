#include "app/FirmwareStager.h"

#include "app/MemIoHelper.h"
#include "base/LargeBuffer.h"
#include "base/diag_api.h"
#include "firmware/bundle/api.h"
#include "firmware/bundle/mem_data_handler.h"
#include "hardware/Hardware.h"

#include <algorithm>

ErrorCode FirmwareStager::filterBundle(const std::uint8_t* data, std::size_t length, ByteBuffer& staged) const
{
    mem_data_handler handler;
    // The library only reads through it; the bytes stay the reader's.
    mem_data_handler_init(&handler, const_cast<std::uint8_t*>(data), length, length);
    bundle_ctx ctx;
    const int rc = bundle_ctx_init(&ctx, BUNDLE_ALLOW_TRUNCATED | BUNDLE_RETURN_END, &handler.ops);
    if (rc != 0) {
        LOG_ERROR_CODE(static_cast<ErrorCode>(rc), "Bundle context initialization failed");
        return static_cast<ErrorCode>(rc);
    }
    const HardwareDescription& board = hardware_.description();
    const std::uint16_t platformCode = platformBundleCode(hardware_);
    reserveLarge(staged, length);  // the kept elements never exceed the partition
    bool fetched = false;
    bundle_elem elem;
    while (bundle_next_elem(&ctx, &elem, false, nullptr)) {
        fetched = true;
        const unsigned type = bundle_elem_type(&elem);
        const unsigned subtype = bundle_elem_subtype(&elem);
        const bool dropped = (type == 1 && board.bundleFamily != 0 && subtype != board.bundleFamily) ||
                             (type == 2 && board.bundleBoard != 0 && subtype != board.bundleBoard) ||
                             (type == 3 && platformCode != 0 && subtype != platformCode);
        if (dropped) {
            LOG_INFO("skipping bundle element (type:%u, subtype:%u)", type, subtype);
            continue;
        }
        LOG_INFO("keeping bundle element (type:%u, subtype:%u)", type, subtype);
        const std::uint64_t offset = bundle_elem_offset(&elem);
        if (offset >= length)
            continue;
        // Never more than the partition itself holds.
        const std::uint64_t room = length - staged.size();
        const std::uint64_t count = std::min({bundle_elem_total_len(&elem), length - offset, room});
        staged.insert(staged.end(), data + offset, data + offset + count);
    }
    if (!fetched) {
        staged.assign(data, data + length);
        return 0;
    }
    LOG_INFO("Removed %zu bytes from bundle", length - staged.size());
    return 0;
}

ErrorCode FirmwareStager::stagePartition(PlanOperation operation, const std::uint8_t* data, std::size_t length,
                                         const PartitionHeader& header)
{
    for (const FlashLayoutEntry& slot : layout_) {
        if (static_cast<std::int64_t>(header.type()) != slot.variant ||
            static_cast<std::int64_t>(header.subtype()) != slot.index)
            continue;
        ByteBuffer staged;
        if (slot.name == "root") {
            if (const ErrorCode rc = filterBundle(data, length, staged))
                return rc;
        } else {
            reserveLarge(staged, length);
            staged.assign(data, data + length);
        }
        if (staged.size() > slot.size) {
            LOG_ERROR("Partition '%s' exceeds maximum length (%zu > %u)", slot.name.c_str(), staged.size(), slot.size);
            return err::kInvalidArgument;
        }
        if (operation == PlanOperation::Write && hardware_.requiresErase())
            plan_.add(PlanOperation::Erase, MemoryTarget::Flash, slot.offset, slot.size, slot.name, nullptr);
        const auto stagedLength = static_cast<std::uint32_t>(staged.size());
        plan_.add(operation, MemoryTarget::Flash, slot.offset, stagedLength, slot.name,
                  std::make_unique<MemIoHelper<ByteBuffer>>(std::move(staged)));
    }
    return 0;
}
