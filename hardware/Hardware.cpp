#include "hardware/Hardware.h"

#include "base/diag_api.h"

Hardware::~Hardware() = default;

bool Hardware::setHardwareId(std::uint8_t id, bool fromAlternateStorage)
{
    const HardwareDescription* record = findHardwareDescription(id);
    if (record == nullptr) {
        LOG_ERROR("Unknown hardware ID 0x%02x", id);
        return false;
    }
    description_ = *record;
    LOG_INFO("Hardware ID: 0x%02x%s", id, fromAlternateStorage ? " (read from alternate storage)" : "");
    return true;
}

ErrorCode Hardware::checkRamRange(std::uint32_t start, std::uint32_t length) const
{
    const std::uint32_t size = ramSize();
    if (start > size)
        return err::samba::kStartOutsideRam;
    if (length > size || start > size - length)
        return err::samba::kEndOutsideRam;
    return err::kSuccess;
}

ErrorCode Hardware::checkFlashRange(const FlashInfo& info, std::uint32_t start, std::uint32_t length,
                                    bool forErase)
{
    if (start > info.flashSize)
        return err::samba::kStartOutsideFlash;
    if (length > info.flashSize || start > info.flashSize - length)
        return err::samba::kEndOutsideFlash;
    if (forErase) {
        std::uint32_t block = 0;
        if (ErrorCode error = findEraseBlock(info, start, length, block); error != err::kSuccess)
            return error;
        if (length % info.eraseBlockSizes.back() != 0)
            return err::samba::kSizeNotEraseMultiple;
    } else if (info.pageSize == 0 || start % info.pageSize != 0) {
        // A geometry without a page size cannot place anything.
        return err::samba::kNotPageAligned;
    }
    return err::kSuccess;
}

ErrorCode Hardware::findEraseBlock(const FlashInfo& info, std::uint32_t start, std::uint32_t length,
                                   std::uint32_t& size)
{
    if (info.eraseBlockSizes.empty())
        return err::kInvalidArgument;
    for (std::uint32_t candidate : info.eraseBlockSizes) {
        if (candidate != 0 && start % candidate == 0 && length >= candidate) {
            size = candidate;
            return err::kSuccess;
        }
    }
    const std::uint32_t smallest = info.eraseBlockSizes.back();
    if (smallest == 0 || start % smallest != 0)
        return err::samba::kNotEraseAligned;
    return err::samba::kSizeNotEraseMultiple;
}
