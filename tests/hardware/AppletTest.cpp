#include "hardware/BootConfigApplet.h"
#include "hardware/FlashApplet.h"
#include "hardware/ResetApplet.h"
#include "tests/hardware/LogCapture.h"
#include "tests/hardware/RandomBytes.h"
#include "tests/hardware/SimulatedUnit.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

constexpr std::array<std::uint32_t, 4> kSamA5D2FlashParameters{1, 1, 0, 50000000};

At91UnitConfig sama5d2(std::uint32_t flashSize = 1u << 20)
{
    At91UnitConfig config;
    config.kind = At91ControllerKind::SamA5D2;
    config.hardwareId = 0x1A;
    config.flashSize = flashSize;
    return config;
}

std::unique_ptr<FlashApplet> flashApplet(SimulatedUnit& sim)
{
    return std::make_unique<FlashApplet>(sim.link(), *findAppletImage(AppletTarget::SamA5D2, AppletKind::SerialFlash),
                                         0, 0, kSamA5D2FlashParameters);
}

// The applet calls of one command code, in order.
std::vector<At91Unit::AppletCall> callsOf(const At91Unit& unit, std::uint32_t command)
{
    std::vector<At91Unit::AppletCall> calls;
    for (const At91Unit::AppletCall& call : unit.appletCalls())
        if (call.command == command)
            calls.push_back(call);
    return calls;
}

DataSource sourceOf(const ByteBuffer& data, std::vector<std::uint32_t>& asked)
{
    auto offset = std::make_shared<std::size_t>(0);
    return [&data, &asked, offset](std::uint8_t* buffer, std::uint32_t& count) {
        asked.push_back(count);
        const std::size_t n = std::min<std::size_t>(count, data.size() - *offset);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(*offset), n, buffer);
        *offset += n;
        count = static_cast<std::uint32_t>(n);
        return true;
    };
}

TEST(FlashApplet, GeometryFromTheInitialisationReply)
{
    At91UnitConfig config = sama5d2();
    config.eraseMask = 0x19;  // bits 0, 3, 4
    config.bufferSize = 0x40000;
    SimulatedUnit sim(config);
    ASSERT_TRUE(sim.connect());
    auto applet = flashApplet(sim);

    FlashInfo info;
    ASSERT_TRUE(applet->info(info));
    EXPECT_EQ(info.pageSize, 256u);
    EXPECT_EQ(info.pageCount, 4096u);
    EXPECT_EQ(info.flashSize, 1u << 20);
    EXPECT_EQ(info.eraseBlockSizes, (std::vector<std::uint32_t>{4096, 2048, 256}));
    // A 256 KiB buffer is used as 128 KiB.
    EXPECT_EQ(applet->state()->bufferSize, 0x20000u);

    const auto inits = callsOf(sim.unit(), APPLET_CMD_INITIALIZE);
    ASSERT_EQ(inits.size(), 1u);
    const std::array<std::uint32_t, 8> expected{0, 0, 0, 1, 1, 1, 0, 50000000};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), inits[0].arguments.begin()));
}

TEST(FlashApplet, BigBufferMovesDataIn128KiBPieces)
{
    At91UnitConfig config = sama5d2();
    config.bufferSize = 0x40000;
    SimulatedUnit sim(config);
    ASSERT_TRUE(sim.connect());
    auto applet = flashApplet(sim);
    const ByteBuffer data = randomBytes(0x40000, 1);
    std::vector<std::uint32_t> asked;
    ASSERT_TRUE(applet->erase(0, 0x40000, nullptr));
    ASSERT_TRUE(applet->write(0, 0x40000, sourceOf(data, asked)));

    const auto writes = callsOf(sim.unit(), APPLET_CMD_WRITE_PAGES);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].arguments[0], 0u);
    EXPECT_EQ(writes[0].arguments[1], 512u);
    EXPECT_EQ(writes[1].arguments[0], 512u);
    EXPECT_EQ(writes[1].arguments[1], 512u);
    // Two chunks and the final call that accounts for the last one.
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{0x20000, 0x20000, 0x20000}));
    const ByteBuffer file = sim.flashFile();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin()));
}

TEST(FlashApplet, Reads1000BytesAsFourPages)
{
    SimulatedUnit sim(sama5d2());
    ASSERT_TRUE(sim.connect());
    const ByteBuffer pattern = randomBytes(1024, 2);
    sim.unit().flash().erase(0x2000, 0x1000);
    sim.unit().flash().program(0x2000, pattern.data(), 1024);
    auto applet = flashApplet(sim);

    std::vector<std::uint32_t> counts;
    ByteBuffer got;
    ASSERT_TRUE(applet->read(0x2000, 1000, [&](const std::uint8_t* data, std::uint32_t count) {
        counts.push_back(count);
        got.insert(got.end(), data, data + count);
        return true;
    }));
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{0, 1000}));
    EXPECT_EQ(got, ByteBuffer(pattern.begin(), pattern.begin() + 1000));
    const auto reads = callsOf(sim.unit(), APPLET_CMD_READ_PAGES);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].arguments[0], 0x20u);
    EXPECT_EQ(reads[0].arguments[1], 4u);
}

TEST(FlashApplet, Writes1000BytesAsFourPagesPaddedWithErasedBytes)
{
    SimulatedUnit sim(sama5d2());
    ASSERT_TRUE(sim.connect());
    auto applet = flashApplet(sim);
    FlashInfo info;
    ASSERT_TRUE(applet->info(info));
    // Old bytes in the device buffer must not reach the flash.
    const ByteBuffer zeros(0x1000, 0);
    sim.unit().writeBlock(applet->state()->bufferAddress, zeros.data(), zeros.size());
    sim.unit().flash().program(0x1000, zeros.data(), 0x1000);  // make padding visible: erase first
    ASSERT_TRUE(applet->erase(0x1000, 0x1000, nullptr));

    const ByteBuffer data = randomBytes(1000, 3);
    std::vector<std::uint32_t> asked;
    ASSERT_TRUE(applet->write(0x1000, 1000, sourceOf(data, asked)));
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{1000, 1000}));

    ByteBuffer sent(1024);
    sim.unit().readBlock(applet->state()->bufferAddress, sent.data(), sent.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), sent.begin()));
    EXPECT_EQ(ByteBuffer(sent.begin() + 1000, sent.end()), ByteBuffer(24, 0xFF));
    const auto writes = callsOf(sim.unit(), APPLET_CMD_WRITE_PAGES);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].arguments[0], 0x10u);
    EXPECT_EQ(writes[0].arguments[1], 4u);

    const ByteBuffer file = sim.flashFile();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 0x1000));
    EXPECT_EQ(ByteBuffer(file.begin() + 0x13E8, file.begin() + 0x1400), ByteBuffer(24, 0xFF));
    EXPECT_EQ(sim.unit().flash().statistics().damagedBytes, 0u);
}

TEST(FlashApplet, EraseRunOfThree64KiBBlocks)
{
    At91UnitConfig config = sama5d2();
    config.eraseMask = (1u << 8) | (1u << 4);  // 64 KiB and 4 KiB
    SimulatedUnit sim(config);
    ASSERT_TRUE(sim.connect());
    const ByteBuffer zeros(0x50000, 0);
    sim.unit().flash().program(0, zeros.data(), static_cast<std::uint32_t>(zeros.size()));
    auto applet = flashApplet(sim);

    LogCapture log;
    std::vector<std::uint32_t> progress;
    ASSERT_TRUE(applet->erase(0x10000, 0x30000, [&](std::uint32_t erased) {
        progress.push_back(erased);
        return true;
    }));
    EXPECT_EQ(progress, (std::vector<std::uint32_t>{0, 0x10000, 0x20000, 0x30000}));
    const auto erases = callsOf(sim.unit(), APPLET_CMD_ERASE_PAGES);
    ASSERT_EQ(erases.size(), 3u);
    for (std::size_t i = 0; i < erases.size(); ++i) {
        EXPECT_EQ(erases[i].arguments[0], 0x100u * (i + 1));
        EXPECT_EQ(erases[i].arguments[1], 0x100u);
    }
    EXPECT_TRUE(log.contains("[DBG]:FlashApplet: Erasing 65536 bytes at 0x00030000"));

    const ByteBuffer file = sim.flashFile();
    EXPECT_EQ(std::count(file.begin(), file.begin() + 0x10000, 0xFF), 0);
    EXPECT_EQ(std::count(file.begin() + 0x10000, file.begin() + 0x40000, 0xFF), 0x30000);
    EXPECT_EQ(std::count(file.begin() + 0x40000, file.begin() + 0x50000, 0xFF), 0);
}

TEST(FlashApplet, EraseStopsBeforeTheNextBlockWhenProgressSaysSo)
{
    // Progress answering false after `allowed` reports: the erase ends with
    // false and no further block is erased.
    for (std::uint32_t allowed : {0u, 1u, 2u}) {
        At91UnitConfig config = sama5d2();
        config.eraseMask = 1u << 8;  // 64 KiB only
        SimulatedUnit sim(config);
        ASSERT_TRUE(sim.connect());
        const ByteBuffer zeros(0x40000, 0);
        sim.unit().flash().program(0, zeros.data(), static_cast<std::uint32_t>(zeros.size()));
        auto applet = flashApplet(sim);

        std::vector<std::uint32_t> progress;
        EXPECT_FALSE(applet->erase(0, 0x40000, [&](std::uint32_t erased) {
            progress.push_back(erased);
            return progress.size() <= allowed;
        })) << allowed;
        EXPECT_EQ(progress.size(), allowed + 1) << allowed;
        EXPECT_EQ(callsOf(sim.unit(), APPLET_CMD_ERASE_PAGES).size(), allowed) << allowed;
        const ByteBuffer file = sim.flashFile();
        const auto erasedEnd = file.begin() + 0x10000 * allowed;
        EXPECT_EQ(std::count(file.begin(), erasedEnd, 0xFF), 0x10000 * allowed) << allowed;
        EXPECT_EQ(std::count(erasedEnd, file.begin() + 0x40000, 0xFF), 0) << allowed;
    }
}

TEST(FlashApplet, MixedBlockSizesAndMisalignedRange)
{
    At91UnitConfig config = sama5d2();
    config.eraseMask = (1u << 8) | (1u << 4);
    SimulatedUnit sim(config);
    ASSERT_TRUE(sim.connect());
    auto applet = flashApplet(sim);

    ASSERT_TRUE(applet->erase(0xF000, 0x12000, nullptr));  // 4K, 64K, 4K
    const auto erases = callsOf(sim.unit(), APPLET_CMD_ERASE_PAGES);
    ASSERT_EQ(erases.size(), 3u);
    EXPECT_EQ(erases[0].arguments[1], 0x10u);
    EXPECT_EQ(erases[1].arguments[1], 0x100u);
    EXPECT_EQ(erases[2].arguments[1], 0x10u);

    LogCapture log;
    EXPECT_FALSE(applet->erase(0x800, 0x1000, nullptr));
    EXPECT_TRUE(log.contains("[ERR]:Invalid erase block range 0x00000800:0x00001000: "));
    EXPECT_FALSE(applet->write(0x80, 16, [](std::uint8_t*, std::uint32_t&) { return true; }));
    EXPECT_TRUE(log.contains("[ERR]:Invalid flash address 0x00000080:0x00000010: "));
}

TEST(FlashApplet, ReloadsAfterAnotherAppletRan)
{
    SimulatedUnit sim(sama5d2());
    ASSERT_TRUE(sim.connect());
    auto flash = flashApplet(sim);
    BootConfigApplet bootConfig(sim.link(), *findAppletImage(AppletTarget::SamA5D2, AppletKind::BootConfig), 0, 0);

    FlashInfo info;
    ASSERT_TRUE(flash->info(info));
    ASSERT_TRUE(flash->info(info));  // still loaded: no second upload
    std::uint32_t value = 0;
    ASSERT_TRUE(bootConfig.readBootConfig(0, value));
    EXPECT_FALSE(flash->isLoaded());
    ASSERT_TRUE(flash->read(0, 256, [](const std::uint8_t*, std::uint32_t) { return true; }));

    std::vector<std::pair<std::string, std::uint32_t>> sequence;
    for (const auto& call : sim.unit().appletCalls())
        sequence.emplace_back(call.applet, call.command);
    const std::vector<std::pair<std::string, std::uint32_t>> expected{
        {"sama5d2-serialflash", APPLET_CMD_INITIALIZE}, {"sama5d2-bootconfig", APPLET_CMD_INITIALIZE},
        {"sama5d2-bootconfig", APPLET_CMD_READ_BOOTCFG}, {"sama5d2-serialflash", APPLET_CMD_INITIALIZE},
        {"sama5d2-serialflash", APPLET_CMD_READ_PAGES}};
    EXPECT_EQ(sequence, expected);
}

TEST(FlashApplet, FailureStatusesAndSourceProblems)
{
    SimulatedUnit sim(sama5d2());
    ASSERT_TRUE(sim.connect());
    auto applet = flashApplet(sim);
    LogCapture log;

    sim.unit().setFaultyApplet(true);
    EXPECT_FALSE(applet->erase(0, 0x1000, nullptr));
    EXPECT_TRUE(log.contains("[ERR]:FlashApplet: Erasing flash failed()"));
    const ByteBuffer data(512, 0x5A);
    std::vector<std::uint32_t> asked;
    EXPECT_FALSE(applet->write(0, 512, sourceOf(data, asked)));
    EXPECT_TRUE(log.contains("[ERR]:FlashApplet: Writing flash failed()"));
    sim.unit().setFaultyApplet(false);

    // A source that runs dry before the end stops the write.
    EXPECT_FALSE(applet->write(0, 1024, [](std::uint8_t*, std::uint32_t& count) {
        count = 0;
        return true;
    }));
    EXPECT_TRUE(log.contains("[ERR]:FlashApplet: Sending buffer failed"));
    // A source that refuses stops it at once.
    EXPECT_FALSE(applet->write(0, 1024, [](std::uint8_t*, std::uint32_t&) { return false; }));
    // A sink that refuses the opening call stops a read before any command.
    const std::size_t readsBefore = callsOf(sim.unit(), APPLET_CMD_READ_PAGES).size();
    EXPECT_FALSE(applet->read(0, 256, [](const std::uint8_t*, std::uint32_t) { return false; }));
    EXPECT_EQ(callsOf(sim.unit(), APPLET_CMD_READ_PAGES).size(), readsBefore);
}

TEST(FlashApplet, ARefusedInitialisationIsNotUsedByTheNextOperation)
{
    struct Case {
        const char* what;
        std::uint32_t pageSize;
        std::uint32_t eraseMask;
        std::uint32_t bufferSize;
        const char* line;
    } cases[] = {
        {"failure status", 0, 0x190, 0x20000, "[ERR]:FlashApplet: Initializing failed()"},
        {"page size not a power of two", 300, 0x190, 0x20000, "[ERR]:FlashApplet: Invalid page size 300"},
        {"erase block beyond 32 bits", 256, 1u << 31, 0x20000, "[ERR]:FlashApplet: Flash size too large"},
        {"buffer size zero", 256, 0x190, 0, "[ERR]:FlashApplet: Buffer size is zero"},
        {"buffer below one page", 256, 0x190, 128, "[ERR]:FlashApplet: Buffer size 128 is smaller than one page"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedUnit sim(sama5d2());
        ASSERT_TRUE(sim.connect());
        sim.unit().setFlashGeometry(c.pageSize, c.eraseMask, c.bufferSize);
        auto applet = flashApplet(sim);
        LogCapture log;
        FlashInfo info;
        EXPECT_FALSE(applet->info(info));
        EXPECT_TRUE(log.contains(c.line));
        // Still refused: the applet is initialised again, not taken as ready.
        EXPECT_FALSE(applet->info(info));
        EXPECT_EQ(log.count(c.line), 2u);
        EXPECT_EQ(callsOf(sim.unit(), APPLET_CMD_INITIALIZE).size(), 2u);
        EXPECT_FALSE(applet->write(0, 256, [](std::uint8_t*, std::uint32_t&) { return true; }));
        EXPECT_TRUE(callsOf(sim.unit(), APPLET_CMD_WRITE_PAGES).empty());

        // Once the unit answers properly, its geometry is the one used.
        sim.unit().setFlashGeometry(512, 1u << 3, 0x1000);
        ASSERT_TRUE(applet->info(info));
        EXPECT_EQ(info.pageSize, 512u);
        EXPECT_EQ(info.eraseBlockSizes, (std::vector<std::uint32_t>{4096}));
        EXPECT_EQ(applet->state()->bufferSize, 0x1000u);
        EXPECT_EQ(callsOf(sim.unit(), APPLET_CMD_INITIALIZE).size(), 4u);
    }
}

TEST(FlashApplet, ASourceMayDeliverShortPiecesOnlyInWholePages)
{
    struct Case {
        const char* what;
        std::uint32_t length;
        std::vector<std::uint32_t> pieces;  // most bytes per source call, then whatever is asked
        bool ok;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // first page, page count
        const char* line;
    } cases[] = {
        {"a short piece of whole pages", 4096, {512}, true, {{0x40, 2}, {0x42, 14}}, nullptr},
        {"one piece that ends inside a page", 3000, {}, true, {{0x40, 12}}, nullptr},
        {"a short piece that ends inside a page", 4096, {1000}, false, {},
         "[ERR]:FlashApplet: Data source delivered 1000 bytes, not whole pages, 4096 bytes before the end"},
        {"the same after a good piece", 4096, {512, 1000}, false, {{0x40, 2}},
         "[ERR]:FlashApplet: Data source delivered 1000 bytes, not whole pages, 3584 bytes before the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        At91UnitConfig config = sama5d2();
        config.bufferSize = 0x1000;
        SimulatedUnit sim(config);
        ASSERT_TRUE(sim.connect());
        auto applet = flashApplet(sim);
        ASSERT_TRUE(applet->erase(0x4000, 0x1000, nullptr));
        const ByteBuffer data = randomBytes(c.length, 5);
        std::size_t offset = 0;
        std::size_t call = 0;
        LogCapture log;
        const bool ok = applet->write(0x4000, c.length, [&](std::uint8_t* buffer, std::uint32_t& count) {
            std::size_t n = std::min<std::size_t>(count, data.size() - offset);
            if (call < c.pieces.size())
                n = std::min<std::size_t>(n, c.pieces[call]);
            ++call;
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer);
            offset += n;
            count = static_cast<std::uint32_t>(n);
            return true;
        });
        EXPECT_EQ(ok, c.ok);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
        for (const At91Unit::AppletCall& write : callsOf(sim.unit(), APPLET_CMD_WRITE_PAGES))
            writes.emplace_back(write.arguments[0], write.arguments[1]);
        EXPECT_EQ(writes, c.writes);
        const ByteBuffer file = sim.flashFile();
        if (c.ok) {
            EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 0x4000));
        } else {
            EXPECT_TRUE(log.contains(c.line));
            // Nothing lands past what was delivered in whole pages.
            const std::uint32_t written = c.writes.empty() ? 0 : 512;
            EXPECT_TRUE(std::equal(data.begin(), data.begin() + written, file.begin() + 0x4000));
            EXPECT_EQ(std::count(file.begin() + 0x4000 + written, file.begin() + 0x5000, 0xFF), 0x1000 - written);
        }
    }
}

TEST(FlashApplet, EmptyWriteStillCallsTheSourceOnce)
{
    SimulatedUnit sim(sama5d2());
    ASSERT_TRUE(sim.connect());
    auto applet = flashApplet(sim);
    std::vector<std::uint32_t> asked;
    ASSERT_TRUE(applet->write(0x100, 0, [&](std::uint8_t*, std::uint32_t& count) {
        asked.push_back(count);
        return true;
    }));
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{0}));
    EXPECT_TRUE(callsOf(sim.unit(), APPLET_CMD_WRITE_PAGES).empty());
}

TEST(BootConfigApplet, ARefusedInitialisationIsNotUsedByTheNextOperation)
{
    SimulatedUnit sim(sama5d2());
    ASSERT_TRUE(sim.connect());
    BootConfigApplet bootConfig(sim.link(), *findAppletImage(AppletTarget::SamA5D2, AppletKind::BootConfig), 0, 0);
    sim.unit().refuseInitialize(SimAppletRole::BootConfig);
    LogCapture log;
    std::uint32_t value = 0;
    EXPECT_FALSE(bootConfig.readBootConfig(5, value));
    EXPECT_FALSE(bootConfig.writeBootConfig(1, 0x1234));
    EXPECT_EQ(log.count("[ERR]:BootConfigApplet: Initializing failed()"), 2u);
    EXPECT_EQ(callsOf(sim.unit(), APPLET_CMD_INITIALIZE).size(), 2u);
    EXPECT_TRUE(callsOf(sim.unit(), APPLET_CMD_READ_BOOTCFG).empty());
    EXPECT_TRUE(callsOf(sim.unit(), APPLET_CMD_WRITE_BOOTCFG).empty());
    EXPECT_EQ(sim.unit().bootConfig(1), 0u);

    sim.unit().refuseInitialize(std::nullopt);
    EXPECT_TRUE(bootConfig.writeBootConfig(1, 0x1234));
    EXPECT_TRUE(bootConfig.readBootConfig(1, value));
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(callsOf(sim.unit(), APPLET_CMD_INITIALIZE).size(), 3u);
}

TEST(Applet, RunRefusesMoreThanThirtyArguments)
{
    SimulatedUnit sim(sama5d2());
    ASSERT_TRUE(sim.connect());
    auto applet = flashApplet(sim);
    LogCapture log;
    const std::size_t written = sim.tty().bytesWritten();
    const std::vector<std::uint32_t> arguments(31, 7);
    EXPECT_FALSE(applet->run(APPLET_CMD_READ_PAGES, arguments, false));
    EXPECT_TRUE(log.contains("[ERR]:FlashApplet: Too many arguments"));
    EXPECT_EQ(sim.tty().bytesWritten(), written);
    EXPECT_TRUE(sim.unit().appletCalls().empty());
}

TEST(Applet, OperationsOnAnAppletThatIsNotLoadedFail)
{
    SimulatedUnit sim(sama5d2());
    ASSERT_TRUE(sim.connect());
    auto applet = flashApplet(sim);
    LogCapture log;
    EXPECT_FALSE(applet->run(APPLET_CMD_READ_PAGES, {0, 1}, false));
    EXPECT_TRUE(log.contains("[ERR]:FlashApplet: Sending mailbox failed: Applet is not loaded."));
}

TEST(ResetApplet, LostLinkCountsAsSuccess)
{
    {
        At91UnitConfig config;
        config.kind = At91ControllerKind::SamA5D3;
        config.hardwareId = 0x18;
        SimulatedUnit sim(config);
        ASSERT_TRUE(sim.connect());
        ResetApplet reset(sim.link(), *findAppletImage(AppletTarget::SamA5D3, AppletKind::Reset), 0, 0);
        EXPECT_TRUE(reset.resetDevice());
        EXPECT_TRUE(sim.unit().linkDropped());
    }
    {
        At91UnitConfig config;
        config.kind = At91ControllerKind::SamA5D2Secure;
        config.secureRom = SecureRom::Newer;
        SimulatedUnit sim(config);
        ASSERT_TRUE(sim.connect());
        ResetApplet reset(sim.link(), *findAppletImage(AppletTarget::SamA5D2SecureNewRom, AppletKind::Reset), 0, 0);
        EXPECT_TRUE(reset.resetDevice());
        EXPECT_TRUE(sim.unit().linkDropped());
    }
}

TEST(ResetApplet, SecureRefusalIsAFailure)
{
    At91UnitConfig config;
    config.kind = At91ControllerKind::SamA5D2Secure;
    config.secureRom = SecureRom::Older;
    SimulatedUnit sim(config);
    ASSERT_TRUE(sim.connect());
    LogCapture log;
    // An image for the newer ROM does not authenticate on the older one.
    ResetApplet reset(sim.link(), *findAppletImage(AppletTarget::SamA5D2SecureNewRom, AppletKind::Reset), 0, 0);
    EXPECT_FALSE(reset.resetDevice());
    EXPECT_TRUE(log.contains("Uploading applet failed: CMAC Authentication error"));
    EXPECT_TRUE(log.contains("[ERR]:ResetApplet: Uploading failed: Device operation failed"));
    EXPECT_FALSE(sim.unit().linkDropped());
}

TEST(AppletImages, SizesAndAddresses)
{
    struct Case {
        AppletTarget target;
        AppletKind kind;
        std::uint32_t load;
        std::uint32_t size;
    } cases[] = {
        {AppletTarget::Sam9G20, AppletKind::NorFlash, 0x20000000, 15760},
        {AppletTarget::SamA5D3, AppletKind::SerialFlash, 0x00300000, 37768},
        {AppletTarget::SamA5D3, AppletKind::Reset, 0x00300000, 12900},
        {AppletTarget::SamA5D2, AppletKind::Lowlevel, 0x00220000, 18856},
        {AppletTarget::SamA5D2, AppletKind::InternalRc, 0x00220000, 18216},
        {AppletTarget::SamA5D2, AppletKind::BootConfig, 0x00220000, 21032},
        {AppletTarget::SamA5D2, AppletKind::SerialFlash, 0x00220000, 42440},
        {AppletTarget::SamA5D2, AppletKind::Reset, 0x00220000, 13608},
        {AppletTarget::SamA5D2SecureNewRom, AppletKind::Lowlevel, 0x00220000, 16704},
        {AppletTarget::SamA5D2SecureOldRom, AppletKind::InternalRc, 0x00220000, 15744},
        {AppletTarget::SamA5D2SecureNewRom, AppletKind::BootConfig, 0x00220000, 18624},
        {AppletTarget::SamA5D2SecureOldRom, AppletKind::SerialFlash, 0x00220000, 37792},
        {AppletTarget::SamA5D2SecureOldRom, AppletKind::Reset, 0x00220000, 11904},
    };
    for (const Case& c : cases) {
        const AppletImage* image = findAppletImage(c.target, c.kind);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->size, c.size) << image->id;
        EXPECT_EQ(image->loadAddress, c.load) << image->id;
        EXPECT_EQ(image->mailboxAddress, c.load + 4) << image->id;
    }
    EXPECT_EQ(findAppletImage(AppletTarget::Sam9G20, AppletKind::Reset), nullptr);
    // The two secure generations differ only inside.
    const AppletImage* newer = findAppletImage(AppletTarget::SamA5D2SecureNewRom, AppletKind::Reset);
    const AppletImage* older = findAppletImage(AppletTarget::SamA5D2SecureOldRom, AppletKind::Reset);
    EXPECT_FALSE(std::equal(newer->data, newer->data + newer->size, older->data));
}

}  // namespace
