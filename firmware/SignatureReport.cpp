#include "firmware/SignatureReport.h"

#include "firmware/Firmware.h"

ErrorCode SignatureReport::run(const std::uint8_t* bytes, std::size_t count, std::ostream& output) const
{
    Firmware reader(output);
    if (!trustRoot_.empty())
        reader.setTrustRoot(trustRoot_);
    const ErrorCode result =
        reader.process(ReadPass::Signature, FirmwareFlag::Verbose, bytes, count, PartitionConsumer{});
    if (result != err::kSuccess)
        output << "Signature check failed: " << errorText(result) << "\n";
    else
        output << "Signature check passed\n";
    output.flush();
    return result;
}
