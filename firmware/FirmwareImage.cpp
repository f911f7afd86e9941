#include "firmware/FirmwareImage.h"

#include "firmware/Firmware.h"
#include "firmware/Version.h"

ErrorCode FirmwareImage::check(FirmwareFlags flags)
{
    Firmware reader;
    const ErrorCode result = reader.process(ReadPass::Validate, flags, data_, size_, PartitionConsumer{});
    valid_ = result == err::kSuccess;
    return result;
}

ErrorCode FirmwareImage::readPartitions(FirmwareFlags flags, const PartitionConsumer& consumer) const
{
    Firmware reader;
    return reader.process(ReadPass::Content, flags, data_, size_, consumer);
}

ErrorCode FirmwareImage::checkSignature(FirmwareFlags flags) const
{
    Firmware reader;
    return reader.process(ReadPass::Signature, flags, data_, size_, PartitionConsumer{});
}

std::string FirmwareImage::product() const
{
    return valid_ ? std::string(header().productText()) : std::string();
}

std::string FirmwareImage::platform() const
{
    return valid_ ? std::string(header().platformText()) : std::string();
}

std::string FirmwareImage::version() const
{
    if (!valid_)
        return {};
    const FirmwareHeader& h = header();
    return formatVersion(fieldText(h.version, sizeof h.version), h.fourth, h.buildNumber());
}
