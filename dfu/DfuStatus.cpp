#include "dfu/DfuStatus.h"

#include <array>

namespace {

constexpr std::array<const char*, 11> kStateNames = {
    "AppIdle",     "AppDetach",           "DfuIdle",       "DfuDownloadSync",
    "DfuDownloadBusy", "DfuDownloadIdle", "DfuManifestSync", "DfuManifest",
    "DfuManifestWaitReset", "DfuUploadIdle", "DfuError",
};

constexpr std::array<const char*, 16> kStatusTexts = {
    "No error",
    "File is not targeted for use by this device",
    "File is for this device but fails some vendor-specific test",
    "Write operation failed",
    "Erase operation failed",
    "Erase check operation failed",
    "Program operation failed",
    "Verify operation failed",
    "Address out of range",
    "Download operation not done",
    "Firmware corrupt",
    "Vendor specific error",
    "Unexpected USB reset",
    "Unexpected Power-on-Reset",
    "Unknown error",
    "USB device stalled",
};

constexpr std::array<const char*, 4> kVendorErrorTexts = {
    "Invalid OTP data size",
    "Need Device Reset before continuing with OTP programming",
    "Enabling VPP failed",
    "OTP programming failed",
};

}  // namespace

namespace dfu {

const char* stateName(std::uint8_t state)
{
    return state < kStateNames.size() ? kStateNames[state] : "Invalid";
}

const char* statusText(std::uint8_t status)
{
    return status < kStatusTexts.size() ? kStatusTexts[status] : "Invalid";
}

const char* vendorErrorText(std::uint8_t stringIndex)
{
    return stringIndex < kVendorErrorTexts.size() ? kVendorErrorTexts[stringIndex] : "Unknown error";
}

DfuStatus decodeStatus(const std::uint8_t* reply, std::size_t length)
{
    DfuStatus status{};
    if (reply == nullptr || length != kStatusReplyLength)
        return status;
    status.valid = true;
    status.status = reply[0];
    status.pollTimeout = static_cast<std::uint32_t>(reply[1]) | (static_cast<std::uint32_t>(reply[2]) << 8) |
                         (static_cast<std::uint32_t>(reply[3]) << 16);
    status.state = reply[4];
    status.stringIndex = reply[5];
    return status;
}

DataBlockPoll dataBlockPoll(std::uint8_t state)
{
    switch (state) {
    case kStateDownloadSync:
    case kStateDownloadBusy:
        return DataBlockPoll::Again;
    case kStateDownloadIdle:
    case kStateError:
        return DataBlockPoll::Finished;
    default:
        return DataBlockPoll::Unexpected;
    }
}

OpenStep openStep(std::uint8_t state)
{
    switch (state) {
    case kStateDfuIdle:
        return OpenStep::Ready;
    case kStateDownloadSync:
    case kStateDownloadBusy:
    case kStateManifestSync:
    case kStateManifest:
        return OpenStep::Poll;
    case kStateDownloadIdle:
    case kStateUploadIdle:
        return OpenStep::Abort;
    case kStateError:
        return OpenStep::ClearError;
    case kStateManifestWaitReset:
        return OpenStep::Reset;
    case kStateAppIdle:
    case kStateAppDetach:
        return OpenStep::RunTime;
    default:
        return OpenStep::Refuse;
    }
}

}  // namespace dfu
