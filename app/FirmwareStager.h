// Places the partitions of a firmware file into the unit's flash layout as
// erase and write entries of the plan.
#pragma once

#include "app/FlashLayout.h"
#include "app/FlashPlan.h"
#include "base/Types.h"
#include "firmware/FirmwareTypes.h"

class Hardware;

class FirmwareStager {
public:
    FirmwareStager(const FlashLayout& layout, Hardware& hardware, FlashPlan& plan)
        : layout_(layout), hardware_(hardware), plan_(plan)
    {
    }

    // The consumer of the reader's content pass: every slot whose variant
    // and index match the partition's type and subtype gets its bytes.
    ErrorCode stagePartition(PlanOperation operation, const std::uint8_t* data, std::size_t length,
                             const PartitionHeader& header);

private:
    // Only the bundle elements that fit this unit's board.
    ErrorCode filterBundle(const std::uint8_t* data, std::size_t length, ByteBuffer& staged) const;

    const FlashLayout& layout_;
    Hardware& hardware_;
    FlashPlan& plan_;
};
