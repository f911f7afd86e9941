// The whole path through a real pseudo-terminal: the simulator as its own
// process, link detection with the POSIX serial channel, the controller
// probe and flash writes that land in the simulator's flash file.
#include "hardware/Sam9G20Hardware.h"
#include "hardware/SecureSamA5D2Hardware.h"
#include "hardware/StandardSamA5D2Hardware.h"
#include "tests/hardware/LogCapture.h"
#include "tests/support/FileContents.h"
#include "samba/SecureSamBaLink.h"
#include "samba/StandardSamBaLink.h"
#include "tools/unitsim/UnitSimProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

class UnitSimPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/miramend-pty-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        flashPath_ = directory_ + "/flash.bin";
    }
    void TearDown() override
    {
        sim_.stop();
        std::filesystem::remove_all(directory_);
    }

    void start(std::vector<std::string> args)
    {
        args.insert(args.end(), {"--personality", "at91", "--flash-file", flashPath_, "--flash-size", "0x100000"});
        std::string error;
        ASSERT_TRUE(sim_.start(args, error)) << error;
    }

    ByteBuffer flashFile() const { return fileBytes(flashPath_); }

    static bool write(Hardware& hardware, std::uint32_t offset, const ByteBuffer& data)
    {
        MemoryArea area;
        area.offset = offset;
        area.size = 0x10000;
        if (!hardware.eraseFlash(area, nullptr))
            return false;
        area.size = static_cast<std::uint32_t>(data.size());
        std::size_t done = 0;
        return hardware.writeFlash(area, [&](std::uint8_t* buffer, std::uint32_t& count) {
            count = static_cast<std::uint32_t>(std::min<std::size_t>(count, data.size() - done));
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(done), count, buffer);
            done += count;
            return true;
        });
    }

    std::string directory_;
    std::string flashPath_;
    UnitSimProcess sim_;
};

TEST_F(UnitSimPty, StandardSamA5D2WritesLandInTheFlashFile)
{
    start({"--controller", "sama5d2", "--hardware-id", "0x18", "--fuses", "0x40000"});
    std::unique_ptr<SamBaLink> link;
    ASSERT_EQ(detectLink(link, sim_.slavePath()), 0u);
    auto* standard = dynamic_cast<StandardSamBaLink*>(link.get());
    ASSERT_NE(standard, nullptr);
    std::unique_ptr<Hardware> hardware;
    ASSERT_TRUE(StandardSamA5D2Hardware::probe(hardware, *standard, 0));
    ASSERT_NE(hardware, nullptr);
    EXPECT_EQ(hardware->description().id, 0x18u);

    ByteBuffer data(40000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
    ASSERT_TRUE(write(*hardware, 0x30000, data));
    const ByteBuffer file = flashFile();
    ASSERT_EQ(file.size(), 0x100000u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 0x30000));
    EXPECT_EQ(file[0x30000 + data.size()], 0xFF);

    // The reset takes the port away: the simulator ends.
    EXPECT_TRUE(hardware->restart());
    int status = -1;
    EXPECT_TRUE(sim_.waitForExit(std::chrono::seconds(5), status));
}

TEST_F(UnitSimPty, SecureSamA5D2WithTheOlderRom)
{
    start({"--controller", "sama5d2-secure", "--secure-rom", "old", "--secure-rom-text", "v1.5 Jan 1 2016",
           "--bscr", "1", "--backup-words", "0,0x210F3F,0,0"});
    std::unique_ptr<SamBaLink> link;
    ASSERT_EQ(detectLink(link, sim_.slavePath()), 0u);
    auto* secure = dynamic_cast<SecureSamBaLink*>(link.get());
    ASSERT_NE(secure, nullptr);
    EXPECT_EQ(secure->versionText(), "v1.5 Jan 1 2016");
    std::unique_ptr<Hardware> hardware;
    ASSERT_TRUE(SecureSamA5D2Hardware::probe(hardware, *secure, 0));
    ASSERT_NE(hardware, nullptr);
    EXPECT_EQ(hardware->description().id, 0x1Du);
    EXPECT_EQ(hardware->at91bootstrapVariant(), 19);

    const ByteBuffer data(3000, 0x3C);
    ASSERT_TRUE(write(*hardware, 0x10000, data));
    const ByteBuffer file = flashFile();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 0x10000));
}

// The unit's step faults as the simulator's options: each reaches the unit
// and shows at its step.
TEST_F(UnitSimPty, StepFaultOptions)
{
    struct Case {
        std::vector<std::string> option;
        bool erased;
        bool written;
        bool linkLost;  // the simulator ends with the link
    } cases[] = {
        {{"--drop-link-at", "erase:1"}, false, false, true},
        {{"--drop-link-at", "write:1"}, true, false, true},
        // Probing uploads the boot-config and the low-level applet first.
        {{"--drop-link-at", "upload:3"}, false, false, true},
        {{"--fail-erase", "1"}, false, false, false},
        {{"--fail-write", "1"}, true, false, false},
        {{"--corrupt-byte", "0x30010"}, true, true, false},
    };
    ByteBuffer data(40000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option[0] + " " + c.option[1]);
        std::vector<std::string> args{"--controller", "sama5d2", "--hardware-id", "0x18", "--fuses", "0x40000",
                                      "--fresh-flash"};
        args.insert(args.end(), c.option.begin(), c.option.end());
        start(args);
        std::unique_ptr<SamBaLink> link;
        ASSERT_EQ(detectLink(link, sim_.slavePath()), 0u);
        std::unique_ptr<Hardware> hardware;
        ASSERT_TRUE(StandardSamA5D2Hardware::probe(hardware, dynamic_cast<StandardSamBaLink&>(*link), 0));
        ASSERT_NE(hardware, nullptr);
        MemoryArea area;
        area.offset = 0x30000;
        area.size = 0x10000;
        EXPECT_EQ(hardware->eraseFlash(area, nullptr), c.erased);
        if (c.erased) {
            area.size = static_cast<std::uint32_t>(data.size());
            std::size_t done = 0;
            EXPECT_EQ(hardware->writeFlash(area,
                                           [&](std::uint8_t* buffer, std::uint32_t& count) {
                                               count = static_cast<std::uint32_t>(
                                                   std::min<std::size_t>(count, data.size() - done));
                                               std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(done), count,
                                                           buffer);
                                               done += count;
                                               return true;
                                           }),
                      c.written);
        }
        int status = -1;
        EXPECT_EQ(sim_.waitForExit(std::chrono::milliseconds(c.linkLost ? 5000 : 200), status), c.linkLost);
        if (c.written) {
            const ByteBuffer file = flashFile();
            EXPECT_EQ(file[0x30010], data[0x10] ^ 0x01);
            EXPECT_TRUE(std::equal(data.begin() + 0x11, data.end(), file.begin() + 0x30011));
        }
        hardware.reset();
        link.reset();
        sim_.stop();
    }
}

// Flash steps at the datasheets' worst case (--flash-timing worst): the
// secure monitor answers an applet execution only when the applet is done,
// so a wait for that answer shorter than the work fails, as it would on a
// real secure unit; the standard monitor's completion polls ride it out.
// Each row erases the one erase unit that takes longer than a second and
// writes one page, so the rows cost only a few seconds.
TEST_F(UnitSimPty, FlashStepsAtTheWorstCaseTiming)
{
    struct Case {
        const char* what;
        std::vector<std::string> unit;
        std::chrono::milliseconds appletWait;  // secure link only; 0: the product's default
        std::uint32_t eraseSize;               // SPI NOR: a 32 KiB block, 1.6 s; parallel NOR: a sector, 3.5 s
        bool completes;
    } cases[] = {
        {"secure SAMA5D2, the product's wait", {"--controller", "sama5d2-secure", "--fuses", "0x40000"},
         std::chrono::milliseconds(0), 0x8000, true},
        {"secure SAMA5D2, applet wait cut to 1 s", {"--controller", "sama5d2-secure", "--fuses", "0x40000"},
         std::chrono::milliseconds(1000), 0x8000, false},
        // Its part erases 128 KiB sectors only, and its applet offers them alone.
        {"standard SAM9G20, parallel NOR", {"--controller", "sam9g20", "--hardware-id", "0x10"},
         std::chrono::milliseconds(0), 0x20000, true},
    };
    const ByteBuffer data(256, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.unit;
        args.insert(args.end(), {"--flash-timing", "worst", "--fresh-flash"});
        start(args);
        std::unique_ptr<SamBaLink> link;
        ASSERT_EQ(detectLink(link, sim_.slavePath()), 0u);
        std::unique_ptr<Hardware> hardware;
        if (auto* secure = dynamic_cast<SecureSamBaLink*>(link.get())) {
            EXPECT_EQ(secure->appletTimeout(), SecureSamBaLink::kDefaultAppletTimeout);
            if (c.appletWait.count() != 0)
                secure->setAppletTimeout(c.appletWait);
            ASSERT_TRUE(SecureSamA5D2Hardware::probe(hardware, *secure, 0));
        } else {
            ASSERT_TRUE(Sam9G20Hardware::probe(hardware, dynamic_cast<StandardSamBaLink&>(*link), 0));
        }
        ASSERT_NE(hardware, nullptr);
        LogCapture log;
        MemoryArea area;
        area.offset = 0x20000;
        area.size = c.eraseSize;
        const bool erased = hardware->eraseFlash(area, nullptr);
        EXPECT_EQ(erased, c.completes);
        if (erased) {
            area.size = static_cast<std::uint32_t>(data.size());
            EXPECT_TRUE(hardware->writeFlash(area, [&](std::uint8_t* buffer, std::uint32_t& count) {
                count = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(data.size()));
                std::copy_n(data.begin(), count, buffer);
                return true;
            }));
            const ByteBuffer file = flashFile();
            EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 0x20000));
        } else {
            // The answer came after the wait: the link's timeout, the
            // applet's line, and no other cause.
            EXPECT_TRUE(log.contains("FlashApplet: Execution failed")) << log.text();
            EXPECT_TRUE(log.contains("Operation timeout")) << log.text();
        }
        hardware.reset();
        link.reset();
        sim_.stop();
    }
}

}  // namespace
