#include "FirmwareTestSupport.h"

#include "firmware/bundle/api.h"
#include "firmware/bundle/mem_data_handler.h"
#include "tools/fwpack/BundleWriter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

void putLe(ByteBuffer& b, std::size_t at, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t crcOf(const std::uint8_t* p, std::size_t n)
{
    return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

struct Desc {
    std::uint8_t type = 1;
    std::uint16_t subtype = 2;
    std::uint32_t dataLength = 0;
    std::uint8_t flags = 0;
    std::uint8_t version = 0;
    std::uint16_t length = 40;
    bool badCrc = false;
};

// Writes a descriptor at offset, growing the bundle as needed.
void putDesc(ByteBuffer& b, std::size_t at, const Desc& d)
{
    const std::size_t room = std::max<std::size_t>(d.length, 40);
    if (b.size() < at + room)
        b.resize(at + room, 0);
    std::memset(&b[at], 0, room);
    std::memcpy(&b[at], "ElemDesc", 8);
    putLe(b, at + 12, d.length, 2);
    b[at + 14] = d.version;
    b[at + 15] = d.flags;
    putLe(b, at + 16, d.dataLength, 4);
    b[at + 28] = 1;
    b[at + 29] = d.type;
    putLe(b, at + 30, d.subtype, 2);
    putLe(b, at + 32, d.dataLength, 4);
    putLe(b, at + 8, crcOf(&b[at + 12], d.length - 12u) ^ (d.badCrc ? 1u : 0u), 4);
}

struct Found {
    std::uint8_t type;
    std::uint16_t subtype;
    std::uint64_t offset;
    std::uint64_t dataOffset;
    std::uint64_t total;
    bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Found& f)
{
    return os << "{type " << unsigned(f.type) << " subtype " << f.subtype << " at " << f.offset << " data "
              << f.dataOffset << " total " << f.total << "}";
}

std::vector<Found> iterate(ByteBuffer& bundle, std::uint32_t flags, bool strict = false)
{
    mem_data_handler handler;
    mem_data_handler_init(&handler, bundle.data(), bundle.size(), bundle.size());
    bundle_ctx ctx;
    EXPECT_EQ(bundle_ctx_init(&ctx, flags, &handler.ops), 0);
    std::vector<Found> found;
    bundle_elem elem;
    bool readError = true;
    while (bundle_next_elem(&ctx, &elem, strict, &readError)) {
        found.push_back({bundle_elem_type(&elem), bundle_elem_subtype(&elem), bundle_elem_offset(&elem),
                         bundle_elem_data_offset(&elem), bundle_elem_total_len(&elem)});
        if (found.size() > 100)
            break;
    }
    EXPECT_FALSE(readError);
    EXPECT_FALSE(bundle_next_elem(&ctx, &elem, strict, nullptr)) << "a finished context stays finished";
    return found;
}

constexpr std::uint32_t kRecoveryFlags = BUNDLE_ALLOW_TRUNCATED | BUNDLE_RETURN_END;

TEST(Bundle, TwoLeadingElementsFollowEachOtherByTheirLengths)
{
    ByteBuffer b;
    putDesc(b, 0, {1, 2, 3000});
    putDesc(b, 3072, {3, 2, 3000});
    b.resize(3072 + 40 + 3000);
    EXPECT_EQ(iterate(b, kRecoveryFlags),
              (std::vector<Found>{{1, 2, 0, 40, 3072}, {3, 2, 3072, 3112, 3072}}));
}

TEST(Bundle, WriterLaysOutWhatTheHandLayoutSays)
{
    ByteBuffer hand;
    putDesc(hand, 0, {1, 2, 3000});
    std::memcpy(&hand[40], pattern(3000, 1).data(), 0);
    hand.resize(3072);
    const ByteBuffer data = pattern(3000, 1);
    std::copy(data.begin(), data.end(), hand.begin() + 40);
    putLe(hand, 24, crcOf(data.data(), data.size()), 4);
    putLe(hand, 8, crcOf(&hand[12], 28), 4);

    BundleWriter writer;
    writer.addElement({1, 2, data});
    EXPECT_EQ(writer.build(), hand);
}

TEST(Bundle, SquashfsImageInFrontIsSkippedByItsUsedSize)
{
    ByteBuffer b(5000, 0xAB);
    std::memcpy(b.data(), "hsqs", 4);
    putLe(b, 40, 5000, 8);
    putDesc(b, 5120, {3, 3, 100});
    b.resize(5120 + 1024);
    EXPECT_EQ(iterate(b, kRecoveryFlags), (std::vector<Found>{{3, 3, 5120, 5160, 1024}}));
}

TEST(Bundle, WithoutDescriptorOrSquashfsTheSearchStepsByBlocks)
{
    ByteBuffer b(4096, 0x5A);
    putDesc(b, 2048, {2, 20, 10});
    EXPECT_EQ(iterate(b, kRecoveryFlags), (std::vector<Found>{{2, 20, 2048, 2088, 1024}}));
    // Strict mode does not search.
    EXPECT_TRUE(iterate(b, kRecoveryFlags, true).empty());
}

TEST(Bundle, BadDescriptorIsSkippedUnlessStrict)
{
    ByteBuffer b;
    putDesc(b, 0, {1, 1, 100, 0, 0, 40, true});
    putDesc(b, 1024, {1, 2, 100});
    b.resize(2048);
    EXPECT_EQ(iterate(b, kRecoveryFlags), (std::vector<Found>{{1, 2, 1024, 1064, 1024}}));
    EXPECT_TRUE(iterate(b, kRecoveryFlags, true).empty());

    // Too short a descriptor counts as invalid too.
    ByteBuffer shortDesc;
    putDesc(shortDesc, 0, {1, 1, 0, 0, 0, 23});
    putDesc(shortDesc, 1024, {1, 3, 0});
    shortDesc.resize(2048);
    EXPECT_EQ(iterate(shortDesc, kRecoveryFlags), (std::vector<Found>{{1, 3, 1024, 1064, 1024}}));
}

TEST(Bundle, EndElementIsYieldedOnlyWhenAskedFor)
{
    ByteBuffer b;
    putDesc(b, 0, {1, 2, 100});
    putDesc(b, 1024, {255, 0, 0, ELEM_END});
    putDesc(b, 2048, {1, 3, 100});  // behind the end: never reached
    b.resize(3072);
    EXPECT_EQ(iterate(b, BUNDLE_ALLOW_TRUNCATED | BUNDLE_RETURN_END),
              (std::vector<Found>{{1, 2, 0, 40, 1024}, {255, 0, 1024, 1064, 1024}}));
    EXPECT_EQ(iterate(b, BUNDLE_ALLOW_TRUNCATED), (std::vector<Found>{{1, 2, 0, 40, 1024}}));
}

TEST(Bundle, TruncatedLeadingElementNeedsAllowTruncated)
{
    ByteBuffer b;
    putDesc(b, 0, {1, 2, 100});
    putDesc(b, 1024, {3, 2, 1000});
    b.resize(1024 + 40 + 900);  // the data runs 100 bytes past the end
    EXPECT_EQ(iterate(b, BUNDLE_ALLOW_TRUNCATED | BUNDLE_RETURN_END),
              (std::vector<Found>{{1, 2, 0, 40, 1024}, {3, 2, 1024, 1064, 2048}}));
    EXPECT_EQ(iterate(b, BUNDLE_RETURN_END), (std::vector<Found>{{1, 2, 0, 40, 1024}}));
}

TEST(Bundle, NewerDescriptorVersionHidesTheVersionedFields)
{
    ByteBuffer b;
    putDesc(b, 0, {1, 2, 100, 0, 16});
    b.resize(1024);
    mem_data_handler handler;
    mem_data_handler_init(&handler, b.data(), b.size(), b.size());
    bundle_ctx ctx;
    bundle_ctx_init(&ctx, kRecoveryFlags, &handler.ops);
    bundle_elem elem;
    ASSERT_TRUE(bundle_next_elem(&ctx, &elem, false, nullptr));
    EXPECT_EQ(bundle_elem_type(&elem), 0);
    EXPECT_EQ(bundle_elem_subtype(&elem), 0);
    EXPECT_EQ(bundle_elem_encoding(&elem), 0);
    EXPECT_EQ(bundle_elem_decoded_len(&elem), 0u);
    EXPECT_EQ(bundle_elem_len(&elem), 100u);
    EXPECT_EQ(bundle_elem_data(&elem), b.data() + 40);
}

TEST(Bundle, TrailingDescriptorElement)
{
    ByteBuffer b(3072, 0);
    std::fill_n(b.begin(), 3000, 0x11);
    putDesc(b, 3072, {3, 2, 3000, ELEM_TRAILING_DESC});
    putDesc(b, 4096, {1, 2, 10});
    b.resize(5120);
    EXPECT_EQ(iterate(b, kRecoveryFlags),
              (std::vector<Found>{{3, 2, 0, 0, 3072 + 1024}, {1, 2, 4096, 4136, 1024}}));
}

TEST(Bundle, DescriptorWithDataLengthAbove32BitsEndsTheIteration)
{
    ByteBuffer b;
    putDesc(b, 0, {1, 2, 10});
    putLe(b, 20, 1, 4);
    putLe(b, 8, crcOf(&b[12], 28), 4);
    putDesc(b, 1024, {1, 3, 10});
    b.resize(2048);
    EXPECT_TRUE(iterate(b, kRecoveryFlags).empty());
}

TEST(Bundle, ElementDataAndItsCrc)
{
    BundleWriter writer;
    const ByteBuffer data = pattern(20000, 4);
    writer.addElement({3, 1, data});
    ByteBuffer b = writer.build();

    mem_data_handler handler;
    mem_data_handler_init(&handler, b.data(), b.size(), b.size());
    bundle_ctx ctx;
    bundle_ctx_init(&ctx, kRecoveryFlags, &handler.ops);
    bundle_elem elem;
    ASSERT_TRUE(bundle_next_elem(&ctx, &elem, false, nullptr));
    std::uint32_t crc = 0;
    ASSERT_TRUE(bundle_elem_data_crc(&elem, &crc));
    EXPECT_EQ(crc, crcOf(data.data(), data.size()));

    // A store without direct access: the CRC is read in pieces.
    handler.ops.map = nullptr;
    EXPECT_EQ(bundle_elem_data(&elem), nullptr);
    crc = 0;
    ASSERT_TRUE(bundle_elem_data_crc(&elem, &crc));
    EXPECT_EQ(crc, crcOf(data.data(), data.size()));
}

TEST(Bundle, FailedReadEndsTheIterationAndIsReported)
{
    ByteBuffer b;
    putDesc(b, 0, {1, 2, 10});
    b.resize(1024);
    mem_data_handler handler;
    mem_data_handler_init(&handler, b.data(), b.size(), b.size());
    handler.ops.read = [](data_handler*, void*, uint64_t, size_t) -> ssize_t { return -1; };
    bundle_ctx ctx;
    bundle_ctx_init(&ctx, kRecoveryFlags, &handler.ops);
    bundle_elem elem;
    bool readError = false;
    EXPECT_FALSE(bundle_next_elem(&ctx, &elem, false, &readError));
    EXPECT_TRUE(readError);

    handler.ops.read = nullptr;
    bundle_ctx_init(&ctx, kRecoveryFlags, &handler.ops);
    EXPECT_FALSE(bundle_next_elem(&ctx, &elem, false, &readError));
    EXPECT_FALSE(readError);
}

TEST(MemDataHandler, OperationsStayInsideTheBuffer)
{
    std::uint8_t buffer[16] = {0, 1, 2, 3, 4, 5, 6, 7};
    mem_data_handler h;
    mem_data_handler_init(&h, buffer, 8, 12);
    data_handler* ops = &h.ops;
    EXPECT_EQ(ops->size(ops), 8u);
    EXPECT_EQ(ops->map(ops, 8, 0), buffer + 8);
    EXPECT_EQ(ops->map(ops, 4, 4), buffer + 4);
    EXPECT_EQ(ops->map(ops, 5, 4), nullptr);
    EXPECT_EQ(ops->map(ops, 9, 0), nullptr);

    std::uint8_t out[8] = {};
    EXPECT_EQ(ops->read(ops, out, 6, 8), 2);
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(ops->read(ops, out, 8, 1), 0);
    EXPECT_EQ(ops->read(ops, out, 0, static_cast<size_t>(-1)), -1);

    const std::uint8_t more[6] = {10, 11, 12, 13, 14, 15};
    EXPECT_EQ(ops->write(ops, more, 6), 4) << "appends up to the maximum length";
    EXPECT_EQ(ops->size(ops), 12u);
    EXPECT_EQ(buffer[11], 13);
    EXPECT_EQ(buffer[12], 0);
    EXPECT_EQ(ops->write(ops, more, static_cast<size_t>(-2)), -1);

    mem_data_handler clipped;
    mem_data_handler_init(&clipped, buffer, 16, 4);
    EXPECT_EQ(clipped.ops.size(&clipped.ops), 4u);
}

TEST(BundleDeathTest, NullArgumentsStopWithTheParameterNamed)
{
    bundle_ctx ctx;
    mem_data_handler h;
    EXPECT_DEATH(bundle_ctx_init(nullptr, 0, &h.ops), "`ctx'");
    EXPECT_DEATH(bundle_ctx_init(&ctx, 0, nullptr), "`data_handler'");
    EXPECT_DEATH(bundle_next_elem(&ctx, nullptr, false, nullptr), "`elem'");
    EXPECT_DEATH(bundle_elem_type(nullptr), "`elem'");
    EXPECT_DEATH(mem_data_handler_init(nullptr, nullptr, 0, 0), "`h'");
    EXPECT_DEATH(mem_data_handler_init(&h, nullptr, 1, 1), "`data_len == 0 \\|\\| data'");
    EXPECT_DEATH(mem_data_handler_init(&h, nullptr, 0, 1), "`data_max_len == 0 \\|\\| data'");
    mem_data_handler_init(&h, nullptr, 0, 0);
    EXPECT_DEATH(h.ops.read(&h.ops, nullptr, 0, 1), "`len == 0 \\|\\| buf'");
    EXPECT_DEATH(h.ops.size(nullptr), "`handler'");
}

// A real SquashFS image in front of the elements.
TEST(Bundle, MksquashfsImagePrefix)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("miramend-bundle-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "root");
    {
        std::ofstream(dir / "root" / "hello.txt") << "hello from the root file system\n";
        const ByteBuffer big = pattern(7000, 9);
        std::ofstream(dir / "root" / "blob", std::ios::binary)
            .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
    }
    const std::string image = (dir / "image.sqfs").string();
    const std::string command = "mksquashfs '" + (dir / "root").string() + "' '" + image +
                                "' -noappend -no-progress -quiet -no-xattrs >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        fs::remove_all(dir);
        GTEST_SKIP() << "mksquashfs (squashfs-tools) is not available";
    }
    std::ifstream in(image, std::ios::binary);
    ByteBuffer squashfs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(dir);
    ASSERT_GE(squashfs.size(), 96u);
    std::uint64_t used = 0;
    for (int i = 7; i >= 0; --i)
        used = (used << 8) | squashfs[40 + static_cast<std::size_t>(i)];
    const std::uint64_t first = (used + 1023) / 1024 * 1024;

    BundleWriter writer;
    writer.setPrefix(squashfs);
    writer.addElement({1, 2, pattern(500, 1)});
    writer.addElement({2, 30, pattern(100, 2)});
    writer.addEnd();
    ByteBuffer bundle = writer.build();
    EXPECT_EQ(iterate(bundle, kRecoveryFlags),
              (std::vector<Found>{{1, 2, first, first + 40, 1024},
                                  {2, 30, first + 1024, first + 1064, 1024},
                                  {255, 0, first + 2048, first + 2088, 1024}}));
}

}  // namespace
