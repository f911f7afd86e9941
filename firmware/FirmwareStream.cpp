#include "firmware/FirmwareStream.h"

ErrorCode FirmwareStream::feed(const std::uint8_t* bytes, std::size_t count, const PartitionConsumer& consumer)
{
    if (!reader_)
        reader_ = std::make_unique<Firmware>(output_);
    const ErrorCode result = reader_->process(ReadPass::Full, flags_, bytes, count, consumer);
    if (count == 0)
        reader_.reset();
    return result;
}
