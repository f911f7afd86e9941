// The probe of a controller behind the standard monitor: its chip id tells
// whether the unit is of the family; only then is the controller created and
// brought up.
#pragma once

#include "base/diag_api.h"
#include "hardware/Hardware.h"
#include "samba/StandardSamBaLink.h"

#include <cstdint>
#include <memory>

// False when reading the chip id or the bring-up failed; true otherwise, with
// holder set only for a unit of the family that came up.
template <class Controller>
bool probeStandardController(std::unique_ptr<Hardware>& holder, StandardSamBaLink& link, std::uint32_t traceLevel,
                             const char* family)
{
    LOG_DEBUG("Probing for %s device", family);
    std::uint32_t chipId = 0;
    if (ErrorCode error = link.readWord(Controller::kChipIdRegister, chipId); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "Probing for %s hardware failed", family);
        return false;
    }
    // The low five bits are the chip's revision.
    if ((chipId & ~0x1Fu) != Controller::kChipId)
        return true;
    LOG_INFO("Detected %s device, version: 0x%x", family, chipId & 0x1F);
    auto hardware = std::make_unique<Controller>(link);
    if (!hardware->initialize(traceLevel))
        return false;
    holder = std::move(hardware);
    return true;
}
