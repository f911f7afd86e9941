#include "FirmwareTestSupport.h"

#include "firmware/Firmware.h"
#include "firmware/FirmwareImage.h"
#include "tools/fwpack/FirmwareWriter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

ErrorCode signaturePass(const ByteBuffer& file, FirmwareFlags flags, std::ostream& out)
{
    Firmware reader(out);
    return reader.process(ReadPass::Signature, flags, file.data(), file.size(), {});
}

TEST(SignaturePass, FileWithoutSignatureFailsUnlessUnsignedIsAccepted)
{
    LogCapture log;
    FirmwareWriter writer;
    writer.addPartition(1, 0, pattern(100, 1));
    const ByteBuffer file = writer.build();

    std::ostringstream out;
    EXPECT_EQ(signaturePass(file, FirmwareFlag::Verbose, out), err::firmware::kNoSignature);
    EXPECT_EQ(out.str(), "Signature: none\n");
    std::ostringstream accepted;
    EXPECT_EQ(signaturePass(file, FirmwareFlag::AcceptUnsigned, accepted), 0u);
    EXPECT_EQ(accepted.str(), "");
    EXPECT_EQ(FirmwareImage(file.data(), file.size()).checkSignature(0), err::firmware::kNoSignature);

    // Full runs the same check after the file digest.
    Firmware full;
    EXPECT_EQ(full.process(ReadPass::Full, 0, file.data(), file.size(), {}), 0u);
    EXPECT_EQ(full.process(ReadPass::Full, 0, nullptr, 0, {}), err::firmware::kNoSignature);
}

TEST(SignaturePass, SignaturePassChecksNoDigest)
{
    LogCapture log;
    FirmwareWriter writer;
    writer.addPartition(1, 0, pattern(100, 1));
    ByteBuffer file = writer.build();
    file[256 + 64 + 10] ^= 1;
    std::ostringstream out;
    EXPECT_EQ(signaturePass(file, FirmwareFlag::AcceptUnsigned, out), 0u) << log.all();
}

struct SizeCase {
    std::uint32_t subtype;
    std::size_t size;
    ErrorCode code;
};

TEST(SignaturePass, SignatureMaterialSizeLimits)
{
    LogCapture log;
    const SizeCase cases[] = {
        {0, 16385, err::kInvalidArgument},
        {2, 1024, 0},
        {2, 1025, err::kInvalidArgument},
        {7, 100000, 0},  // other subtypes are ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "subtype " << c.subtype << " size " << c.size);
        FirmwareWriter writer;
        writer.addPartition(1, 0, pattern(10, 1));
        writer.addPartition(kSignaturePartitionType, c.subtype, pattern(c.size, 2));
        const ByteBuffer file = writer.build();
        std::ostringstream out;
        EXPECT_EQ(signaturePass(file, FirmwareFlag::AcceptUnsigned, out), c.code);
        // The streamed pass gathers the same material piece by piece.
        Firmware full;
        ErrorCode result = 0;
        for (std::size_t at = 0; at < file.size() && result == 0; at += 333)
            result = full.process(ReadPass::Full, FirmwareFlag::AcceptUnsigned, file.data() + at,
                                  std::min<std::size_t>(333, file.size() - at), {});
        if (result == 0)
            result = full.process(ReadPass::Full, FirmwareFlag::AcceptUnsigned, nullptr, 0, {});
        EXPECT_EQ(result, c.code);
    }
}

}  // namespace
