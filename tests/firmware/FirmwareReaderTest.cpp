/*
 * Exercises the firmware reader on files made by FirmwareWriter or laid out by hand. Validate and
 * Content take a whole file in one call, while Full takes chunks and ends with a call of nullptr
 * and 0. ConsumerRecorder notes what is handed out, so the tests can compare pieces, order and
 * bytes. The damage table and the cut points rely on the fixed layout of threePartitionFile. The
 * last two tests go through FirmwareStream, which takes one file after another, and FirmwareImage,
 * which checks and reads one file in memory.
 */
#include "FirmwareTestSupport.h"

#include "firmware/Firmware.h"
#include "firmware/FirmwareImage.h"
#include "firmware/FirmwareStream.h"
#include "tools/fwpack/FirmwareWriter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Lets files for another product or hardware through, so that a compatibility mismatch doesn't
// hide the layout or checksum result under test. AcceptUnsigned isn't part of it; runFull adds
// that to its default.
constexpr FirmwareFlags kRecoveryFlags = FirmwareFlag::AcceptIncompatible | FirmwareFlag::AcceptOtherHardware;

ErrorCode runInPlace(ReadPass pass, const ByteBuffer& file, const PartitionConsumer& consumer = {},
                     FirmwareFlags flags = kRecoveryFlags)
{
    Firmware reader;
    return reader.process(pass, flags, file.data(), file.size(), consumer);
}

// Full pass in chunks of chunkSize, then the end-of-input call.
ErrorCode runFull(const ByteBuffer& file, std::size_t chunkSize, const PartitionConsumer& consumer = {},
                  FirmwareFlags flags = kRecoveryFlags | FirmwareFlag::AcceptUnsigned)
{
    Firmware reader;
    // chunkSize must be above 0, or the loop never advances. The last chunk may be shorter: 256
    // bytes in chunks of 100 go in as 100, 100 and 56. An error returns at once, without the
    // end-of-input call.
    for (std::size_t at = 0; at < file.size(); at += chunkSize) {
        const std::size_t n = std::min(chunkSize, file.size() - at);
        if (const ErrorCode result = reader.process(ReadPass::Full, flags, file.data() + at, n, consumer))
            return result;
    }
    return reader.process(ReadPass::Full, flags, nullptr, 0, consumer);
}

// A 256-byte file header comes first, then a 64-byte header and the data for each partition: first
// data at 320, second header at 320 + 10000 = 10320, third at 10320 + 64 + 123 = 10507, end at
// 14667. Changing a size here shifts offsets that other tests have hard-coded.
ByteBuffer threePartitionFile()
{
    FirmwareWriter writer;
    writer.addPartition(1, 0, pattern(10000, 1));
    writer.addPartition(3, 1, pattern(123, 2));
    writer.addPartition(5, 7, pattern(4096, 3));
    return writer.build();
}

class FirmwareReaderTest : public ::testing::Test {
protected:
    LogCapture log;
};

TEST_F(FirmwareReaderTest, HandLaidFileMatchesTheWriterAndIsRead)
{
    const ByteBuffer data = {'h', 'e', 'l', 'l', 'o'};
    const ByteBuffer file = handLaidFirmware({{7, 3, data}});
    ASSERT_EQ(file.size(), 256u + 64u + 5u);

    FirmwareWriter writer;
    writer.addPartition(7, 3, data);
    // Most tests build their input with the writer, so a layout mistake shared by writer and
    // reader would cancel out there. The hand-laid bytes are the independent reference.
    EXPECT_EQ(writer.build(), file) << "writer and hand layout disagree";

    ConsumerRecorder recorder;
    EXPECT_EQ(runInPlace(ReadPass::Validate, file, recorder.consumer()), 0u) << log.all();
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0], (ConsumerCall{ConsumerCall::Data, 7, 3, data}));
    EXPECT_EQ(recorder.lastFlags, kRecoveryFlags) << "flags are passed through unchanged";
}

TEST_F(FirmwareReaderTest, InPlacePassesHandOutThePartitionsWithoutCopying)
{
    const ByteBuffer file = threePartitionFile();
    for (ReadPass pass : {ReadPass::Validate, ReadPass::Content}) {
        std::vector<std::pair<const std::uint8_t*, std::size_t>> pieces;
        const ErrorCode result =
            runInPlace(pass, file, [&](const std::uint8_t* data, std::size_t count, FirmwareFlags, const PartitionHeader*) {
                pieces.emplace_back(data, count);
                return err::kSuccess;
            });
        EXPECT_EQ(result, 0u);
        ASSERT_EQ(pieces.size(), 3u);
        // Equal pointers prove that nothing was copied. 320 is the file header plus one partition
        // header, 256 + 64; the second piece begins at 10384, behind its own header.
        EXPECT_EQ(pieces[0].first, file.data() + 320);
        EXPECT_EQ(pieces[0].second, 10000u);
        EXPECT_EQ(pieces[1].first, file.data() + 320 + 10000 + 64);
        EXPECT_EQ(pieces[2].second, 4096u);
    }
}

TEST_F(FirmwareReaderTest, HeaderOnlyFileIsValidWithoutConsumerCalls)
{
    const ByteBuffer file = handLaidFirmware({});
    ASSERT_EQ(file.size(), 256u);
    ConsumerRecorder recorder;
    EXPECT_EQ(runInPlace(ReadPass::Validate, file, recorder.consumer()), 0u);
    EXPECT_TRUE(recorder.calls.empty());

    ConsumerRecorder full;
    EXPECT_EQ(runFull(file, 100, full.consumer()), 0u);
    // The calls are counted unmerged: the header comes in as 100, 100 and 56 bytes but must go out
    // as one call. The end-of-input call adds the end mark.
    ASSERT_EQ(full.calls.size(), 2u);
    EXPECT_EQ(full.calls[0].kind, ConsumerCall::FileHeader);
    EXPECT_EQ(full.calls[0].bytes, file);
    EXPECT_EQ(full.calls[1].kind, ConsumerCall::EndMark);
}

// 63 trailing bytes can't hold a 64-byte partition header and count as a layout error, while 64
// zero bytes are read as a header and fail on the magic. The end offset is big-endian at byte 20
// of a partition header and counts from the start of the file, so 256 + 10 = 266 lies inside the
// header that spans 256 to 319.
struct Damage {
    const char* name;
    void (*apply)(ByteBuffer& file);  // file: threePartitionFile()
    ErrorCode code;
    const char* message;
};

// Offsets into threePartitionFile(): partition headers at 256, 10320, 10507.
const Damage kDamages[] = {
    {"255-byte file", [](ByteBuffer& f) { f.resize(255); }, err::firmware::kCorrupted, "Firmware file corrupted"},
    {"last partition header cut short", [](ByteBuffer& f) { f.resize(10507 + 40); }, err::firmware::kCorrupted,
     "Firmware file corrupted"},
    {"last partition data cut short", [](ByteBuffer& f) { f.pop_back(); }, err::firmware::kCorrupted,
     "Firmware file corrupted"},
    {"63 trailing bytes", [](ByteBuffer& f) { f.resize(f.size() + 63, 0); }, err::firmware::kCorrupted,
     "Firmware file corrupted"},
    {"64 trailing bytes", [](ByteBuffer& f) { f.resize(f.size() + 64, 0); }, err::firmware::kCorrupted,
     "Firmware partition magic not found."},
    {"data byte changed", [](ByteBuffer& f) { f[10320 + 64 + 50] ^= 1; }, err::firmware::kCorrupted,
     "Firmware partition checksum mismatch"},
    {"uninterpreted partition header byte changed", [](ByteBuffer& f) { f[10320 + 50] ^= 1; },
     err::firmware::kCorrupted, "Firmware checksum mismatch"},
    {"uninterpreted file header byte changed", [](ByteBuffer& f) { f[60] ^= 1; }, err::firmware::kCorrupted,
     "Firmware checksum mismatch"},
    {"file digest changed", [](ByteBuffer& f) { f[0] ^= 1; }, err::firmware::kCorrupted,
     "Firmware checksum mismatch"},
    {"partition magic", [](ByteBuffer& f) { f[10320 + 3] = 'X'; }, err::firmware::kCorrupted,
     "Firmware partition magic not found."},
    {"partition header version", [](ByteBuffer& f) { f[10320 + 15] = 5; }, err::firmware::kFormatNotSupported,
     "Firmware partition header version not supported."},
    {"end offset inside its own header", [](ByteBuffer& f) { putBe32(f, 256 + 20, 256 + 10); },
     err::firmware::kCorrupted, "Firmware file corrupted"},
    {"end offset past the end", [](ByteBuffer& f) { putBe32(f, 10507 + 20, static_cast<std::uint32_t>(f.size() + 1)); },
     err::firmware::kCorrupted, "Firmware file corrupted"},
};

TEST_F(FirmwareReaderTest, DamagedFilesFailValidateAndFullAlike)
{
    for (const auto& damage : kDamages) {
        SCOPED_TRACE(damage.name);
        ByteBuffer file = threePartitionFile();
        damage.apply(file);

        log.clear();
        EXPECT_EQ(runInPlace(ReadPass::Validate, file), damage.code);
        EXPECT_TRUE(log.hasError(damage.message)) << log.all();

        log.clear();
        // The first partition's data arrives over three chunks, and the second header lies inside
        // the third. Full isn't told the file size, so a missing tail shows only at the
        // end-of-input call.
        EXPECT_EQ(runFull(file, 4096), damage.code);
        EXPECT_TRUE(log.hasError(damage.message)) << log.all();
    }
}

TEST_F(FirmwareReaderTest, ContentChecksNothingButTheLayout)
{
    ByteBuffer file = threePartitionFile();
    file[10320 + 3] = 'X';      // partition magic
    file[10320 + 64 + 50] ^= 1;  // partition data
    file[16] = 'x';              // file magic
    ConsumerRecorder recorder;
    // Validate would reject the file for these edits; Content passes it and hands out all three
    // partitions, so its 0 says nothing about magic or checksums.
    EXPECT_EQ(runInPlace(ReadPass::Content, file, recorder.consumer()), 0u) << log.all();
    EXPECT_EQ(recorder.calls.size(), 3u);

    // The last partition's end offset now lies one byte past the file, and these bounds are
    // checked by Content too.
    file.pop_back();
    EXPECT_EQ(runInPlace(ReadPass::Content, file), err::firmware::kCorrupted);
}

TEST_F(FirmwareReaderTest, ZeroLengthPartition)
{
    FirmwareWriter writer;
    writer.addPartition(1, 0, pattern(100, 1));
    writer.addPartition(2, 0, {});
    writer.addPartition(3, 0, pattern(10, 2));
    const ByteBuffer file = writer.build();

    // In place: one call with count 0; its digest is the digest of no bytes.
    ConsumerRecorder inPlace;
    EXPECT_EQ(runInPlace(ReadPass::Validate, file, inPlace.consumer()), 0u) << log.all();
    ASSERT_EQ(inPlace.calls.size(), 3u);
    EXPECT_EQ(inPlace.calls[1], (ConsumerCall{ConsumerCall::Data, 2, 0, {}}));

    // Streamed: the partition completes at once and the following one is read.
    for (std::size_t chunk : {1u, 64u, 1000u}) {
        ConsumerRecorder full;
        EXPECT_EQ(runFull(file, chunk, full.consumer()), 0u) << "chunk " << chunk << "\n" << log.all();
        const auto calls = full.merged();
        // File header 1, first partition's header and data 2, empty partition's header 1, third
        // partition 2, end mark 1. That puts the empty partition's header at index 3.
        ASSERT_EQ(calls.size(), 1u + 2 + 1 + 2 + 1) << "chunk " << chunk;
        EXPECT_EQ(calls[3].kind, ConsumerCall::PartitionHeaderBytes);
        EXPECT_EQ(calls[3].type, 2u);
        EXPECT_EQ(calls[4].kind, ConsumerCall::PartitionHeaderBytes) << "no data call for an empty partition";
        EXPECT_EQ(calls[4].type, 3u);
    }

    // A zero-length last partition ends the file cleanly too.
    FirmwareWriter last;
    last.addPartition(4, 0, {});
    // These 320 bytes end with the partition header, so the end-of-input call must not find a
    // partition still waiting for data.
    EXPECT_EQ(runFull(last.build(), 7), 0u) << log.all();
}

TEST_F(FirmwareReaderTest, FullGivesTheSameCallsWhateverTheChunking)
{
    const ByteBuffer file = threePartitionFile();
    ConsumerRecorder whole;
    ASSERT_EQ(runFull(file, file.size(), whole.consumer()), 0u) << log.all();
    const auto expected = whole.merged();
    // One file header, a header and data for each of the three partitions, and one end mark: 1 + 3
    // * 2 + 1.
    ASSERT_EQ(expected.size(), 8u);
    EXPECT_EQ(expected.front().kind, ConsumerCall::FileHeader);
    EXPECT_EQ(expected.front().bytes, ByteBuffer(file.begin(), file.begin() + 256));
    EXPECT_EQ(expected[1].kind, ConsumerCall::PartitionHeaderBytes);
    EXPECT_EQ(expected[1].bytes, ByteBuffer(file.begin() + 256, file.begin() + 320));
    EXPECT_EQ(expected[2], (ConsumerCall{ConsumerCall::Data, 1, 0, pattern(10000, 1)}));
    EXPECT_EQ(expected.back().kind, ConsumerCall::EndMark);

    // With 7 the file header ends inside a chunk (256 = 36 * 7 + 4), with 64 on a chunk border.
    // Chunking changes how the data is split, so the calls are merged before comparing.
    for (std::size_t chunk : {1u, 7u, 64u, 4096u}) {
        ConsumerRecorder pieces;
        EXPECT_EQ(runFull(file, chunk, pieces.consumer()), 0u) << "chunk " << chunk;
        EXPECT_EQ(pieces.merged(), expected) << "chunk " << chunk;
    }
}

TEST_F(FirmwareReaderTest, EndOfInputOnlyBetweenPartitions)
{
    const ByteBuffer file = threePartitionFile();
    // Stop inside the header, inside a partition header, and inside the data.
    for (std::size_t cut : {100u, 256u + 10u, 320u + 5000u, 10507u + 63u}) {
        Firmware reader;
        // An incomplete file isn't an error while more input may come, so this returns 0. The cut
        // at 10507 + 63 lacks a single byte of the last partition header.
        EXPECT_EQ(reader.process(ReadPass::Full, kRecoveryFlags, file.data(), cut, {}), 0u);
        log.clear();
        EXPECT_EQ(reader.process(ReadPass::Full, kRecoveryFlags, nullptr, 0, {}), err::firmware::kCorrupted)
            << "cut at " << cut;
        EXPECT_TRUE(log.hasError("Firmware file corrupted"));
    }
}

TEST_F(FirmwareReaderTest, ConsumerErrorStopsThePass)
{
    const ByteBuffer file = threePartitionFile();
    ConsumerRecorder inPlace;
    // Call 2 carries the second partition's data. Its code must come back unchanged, and the third
    // partition must not be handed out.
    inPlace.failAtCall = 2;
    inPlace.failWith = 0x12345678;
    EXPECT_EQ(runInPlace(ReadPass::Validate, file, inPlace.consumer()), 0x12345678u);
    EXPECT_EQ(inPlace.calls.size(), 2u);

    // In Full also the end mark's result counts; a failed reader stays failed.
    ConsumerRecorder full;
    // Fed as one chunk, the file gives seven calls for the file header and the partitions; the end
    // mark is the eighth. Feeding therefore succeeds, and the error comes from the end-of-input
    // call.
    full.failAtCall = 8;
    full.failWith = err::kGeneric;
    Firmware reader;
    EXPECT_EQ(reader.process(ReadPass::Full, kRecoveryFlags, file.data(), file.size(), full.consumer()), 0u);
    EXPECT_EQ(reader.process(ReadPass::Full, kRecoveryFlags, nullptr, 0, full.consumer()), err::kGeneric);
    EXPECT_EQ(full.calls.back().kind, ConsumerCall::EndMark);
    // The kept error is returned without reaching the consumer, so the count stays at 8.
    EXPECT_EQ(reader.process(ReadPass::Full, kRecoveryFlags, file.data(), 10, full.consumer()), err::kGeneric);
    EXPECT_EQ(full.calls.size(), 8u);
}

TEST_F(FirmwareReaderTest, VerbosePrintsOnePartitionLineEach)
{
    FirmwareWriter writer;
    writer.addPartition(1, 12, {'a', 'b', 'c'});
    writer.addPartition(100, 0, {});
    const ByteBuffer file = writer.build();
    std::ostringstream out;
    Firmware reader(out);
    EXPECT_EQ(reader.process(ReadPass::Validate, FirmwareFlag::Verbose, file.data(), file.size(), {}), 0u);
    const std::string text = out.str();
    // Numbers are left-aligned and padded, type to 3, subtype to 2 and length to 8 characters,
    // each followed by a blank. The digest covers the partition's data alone, here the three bytes
    // "abc".
    EXPECT_NE(text.find("Part: type=1  subtype=12 len=3        md5=900150983cd24fb0d6963f7d28e17f72\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Part: type=100 subtype=0  len=0        md5=d41d8cd98f00b204e9800998ecf8427e\n"),
              std::string::npos)
        << text;
}

TEST_F(FirmwareReaderTest, StreamStartsANewFileAfterTheEndOfInput)
{
    const ByteBuffer file = threePartitionFile();
    // One stream serves both rounds and the bad file after them; the end-of-input call is what
    // readies it for the next file.
    FirmwareStream stream(kRecoveryFlags | FirmwareFlag::AcceptUnsigned);
    for (int round = 0; round < 2; ++round) {
        ConsumerRecorder recorder;
        for (std::size_t at = 0; at < file.size(); at += 1000)
            ASSERT_EQ(stream.feed(file.data() + at, std::min<std::size_t>(1000, file.size() - at), recorder.consumer()),
                      0u);
        EXPECT_EQ(stream.feed(nullptr, 0, recorder.consumer()), 0u) << "round " << round;
        EXPECT_EQ(recorder.merged().size(), 8u);
    }
    // A failed file: the failure sticks until the end of input, then a new file begins.
    ByteBuffer bad = file;
    bad[16] = 'x';
    EXPECT_EQ(stream.feed(bad.data(), bad.size(), {}), err::firmware::kCorrupted);
    EXPECT_EQ(stream.feed(file.data(), 10, {}), err::firmware::kCorrupted);
    // Returns the old error once more and also ends the failed file, so the next feed starts
    // afresh.
    EXPECT_EQ(stream.feed(nullptr, 0, {}), err::firmware::kCorrupted);
    EXPECT_EQ(stream.feed(file.data(), file.size(), {}), 0u);
    EXPECT_EQ(stream.feed(nullptr, 0, {}), 0u);
}

TEST_F(FirmwareReaderTest, ImageRecordShowsHeaderFieldsOnlyAfterACheck)
{
    FirmwareFileHeader header;
    header.version = "051002";
    header.fourth = 9;
    header.build = 77;
    header.product = "product-sixteen!";  // full width, no terminator
    header.platform = "quill_combined";
    FirmwareWriter writer(header);
    writer.addPartition(1, 0, pattern(50, 1));
    const ByteBuffer file = writer.build();

    FirmwareImage image(file.data(), file.size());
    EXPECT_EQ(image.product(), "");
    EXPECT_EQ(image.platform(), "");
    EXPECT_EQ(image.version(), "");
    EXPECT_EQ(image.check(kRecoveryFlags), 0u) << log.all();
    EXPECT_TRUE(image.isValid());
    // The 16 characters fill the field, so reading has to stop at the field width instead of
    // looking for a NUL.
    EXPECT_EQ(image.product(), "product-sixteen!");
    EXPECT_EQ(image.platform(), "quill_combined");
    EXPECT_EQ(image.version(), "5.10.2.9-77");

    std::size_t seen = 0;
    // Flags of 0 are enough here although check(0) rejects the same file below: reading the
    // partitions doesn't repeat the compatibility check.
    EXPECT_EQ(image.readPartitions(0, [&](const std::uint8_t*, std::size_t count, FirmwareFlags, const PartitionHeader*) {
        seen += count;
        return err::kSuccess;
    }),
              0u);
    EXPECT_EQ(seen, 50u);

    // Without the accepting flags the check fails and the record stays empty.
    FirmwareImage strict(file.data(), file.size());
    EXPECT_EQ(strict.check(0), err::firmware::kIncompatible);
    EXPECT_FALSE(strict.isValid());
    EXPECT_EQ(strict.product(), "");
}

}  // namespace
