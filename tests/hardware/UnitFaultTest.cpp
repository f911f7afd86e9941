// The simulated unit's faults that are tied to its steps: the link lost in
// the middle of an erase, a write or an applet upload, an erase or a write
// that the applet reports as failed, and a byte that the flash silently
// stores wrong. Each row shows what the host sees and what the flash holds.
#include "hardware/FlashApplet.h"
#include "tests/hardware/LogCapture.h"
#include "tests/hardware/RandomBytes.h"
#include "tests/hardware/SimulatedUnit.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

constexpr std::uint32_t kBlock = 0x10000;

std::size_t countOf(const ByteBuffer& file, std::uint32_t from, std::uint32_t to, std::uint8_t value)
{
    return static_cast<std::size_t>(std::count(file.begin() + from, file.begin() + to, value));
}

struct Case {
    const char* what;
    At91ControllerKind kind;
    std::function<void(At91UnitConfig&)> fault;
    bool ok;            // erase and write both reported success
    const char* line;   // the host's error line (nullptr: none)
    // The flash afterwards: old holds the pattern it had, data what was written.
    std::function<void(const ByteBuffer& file, const ByteBuffer& old, const ByteBuffer& data)> check;
};

TEST(UnitFaults, EachFaultShowsAtItsStep)
{
    using K = At91ControllerKind;
    const Case cases[] = {
        {"link lost in the second erase", K::SamA5D2, [](At91UnitConfig& c) { c.dropLink = {UnitStep::Erase, 2}; },
         false, "[ERR]:FlashApplet: Waiting for completion failed: ",
         [](const ByteBuffer& file, const ByteBuffer& old, const ByteBuffer&) {
             EXPECT_EQ(countOf(file, 0, kBlock, 0xFF), kBlock);
             EXPECT_EQ(countOf(file, kBlock, kBlock + kBlock / 2, 0xFF), kBlock / 2);
             EXPECT_TRUE(std::equal(file.begin() + kBlock + kBlock / 2, file.begin() + 3 * kBlock,
                                    old.begin() + kBlock + kBlock / 2));
         }},
        {"link lost in the first write", K::SamA5D2, [](At91UnitConfig& c) { c.dropLink = {UnitStep::Write, 1}; },
         false, "[ERR]:FlashApplet: Waiting for completion failed: ",
         [](const ByteBuffer& file, const ByteBuffer&, const ByteBuffer& data) {
             EXPECT_TRUE(std::equal(data.begin(), data.begin() + kBlock, file.begin()));
             EXPECT_EQ(countOf(file, kBlock, 3 * kBlock, 0xFF), 2 * kBlock);
         }},
        {"link lost in the applet upload", K::SamA5D2, [](At91UnitConfig& c) { c.dropLink = {UnitStep::Upload, 1}; },
         false, "[ERR]:FlashApplet: Sending mailbox failed: ",
         [](const ByteBuffer& file, const ByteBuffer& old, const ByteBuffer&) { EXPECT_TRUE(file == old); }},
        {"secure unit, link lost in the first write", K::SamA5D2Secure,
         [](At91UnitConfig& c) { c.dropLink = {UnitStep::Write, 1}; }, false, "[ERR]:FlashApplet: Execution failed: ",
         [](const ByteBuffer& file, const ByteBuffer&, const ByteBuffer& data) {
             EXPECT_TRUE(std::equal(data.begin(), data.begin() + kBlock, file.begin()));
             EXPECT_EQ(countOf(file, kBlock, 3 * kBlock, 0xFF), 2 * kBlock);
         }},
        {"second erase fails", K::SamA5D2, [](At91UnitConfig& c) { c.failEraseAt = 2; }, false,
         "[ERR]:FlashApplet: Erasing flash failed()",
         [](const ByteBuffer& file, const ByteBuffer& old, const ByteBuffer&) {
             EXPECT_EQ(countOf(file, 0, kBlock, 0xFF), kBlock);
             EXPECT_TRUE(std::equal(file.begin() + kBlock, file.begin() + 3 * kBlock, old.begin() + kBlock));
         }},
        {"second write fails", K::SamA5D2, [](At91UnitConfig& c) { c.failWriteAt = 2; }, false,
         "[ERR]:FlashApplet: Writing flash failed()",
         [](const ByteBuffer& file, const ByteBuffer&, const ByteBuffer& data) {
             EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2 * kBlock, file.begin()));
             EXPECT_EQ(countOf(file, 2 * kBlock, 3 * kBlock, 0xFF), kBlock);
         }},
        {"secure unit, first write fails", K::SamA5D2Secure, [](At91UnitConfig& c) { c.failWriteAt = 1; }, false,
         "[ERR]:FlashApplet: Writing flash failed()",
         [](const ByteBuffer& file, const ByteBuffer&, const ByteBuffer&) {
             EXPECT_EQ(countOf(file, 0, 3 * kBlock, 0xFF), 3 * kBlock);
         }},
        {"one byte stored wrong", K::SamA5D2, [](At91UnitConfig& c) { c.corruptByte = 0x21234; }, true, nullptr,
         [](const ByteBuffer& file, const ByteBuffer&, const ByteBuffer& data) {
             EXPECT_EQ(file[0x21234], data[0x21234] ^ 0x01);
             EXPECT_TRUE(std::equal(data.begin(), data.begin() + 0x21234, file.begin()));
             EXPECT_TRUE(std::equal(data.begin() + 0x21235, data.end(), file.begin() + 0x21235));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        At91UnitConfig config;
        config.kind = c.kind;
        config.flashSize = 4 * kBlock;
        c.fault(config);
        SimulatedUnit sim(config);
        // A known pattern where the erase and the write go, so that what was
        // not touched is told from what was erased.
        const ByteBuffer old = randomBytes(4 * kBlock, 1);
        sim.unit().flash().program(0, old.data(), static_cast<std::uint32_t>(old.size()));
        ASSERT_TRUE(sim.connect());
        const AppletTarget target =
            c.kind == K::SamA5D2Secure ? AppletTarget::SamA5D2SecureNewRom : AppletTarget::SamA5D2;
        FlashApplet applet(sim.link(), *findAppletImage(target, AppletKind::SerialFlash), 0, 0, {1, 1, 0, 50000000});

        const ByteBuffer data = randomBytes(3 * kBlock, 2);
        LogCapture log;
        bool ok = applet.erase(0, 3 * kBlock, nullptr);
        std::size_t offset = 0;
        ok = ok && applet.write(0, 3 * kBlock, [&](std::uint8_t* buffer, std::uint32_t& count) {
            count = static_cast<std::uint32_t>(std::min<std::size_t>(count, data.size() - offset));
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), count, buffer);
            offset += count;
            return true;
        });
        EXPECT_EQ(ok, c.ok);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
        const ByteBuffer file = sim.flashFile();
        ASSERT_EQ(file.size(), 4u * kBlock);
        c.check(file, old, data);
        // The block after the area is never touched.
        EXPECT_TRUE(std::equal(file.begin() + 3 * kBlock, file.end(), old.begin() + 3 * kBlock));
    }
}

TEST(UnitFaults, StepsAreNamedForTheCommandLine)
{
    struct Case {
        const char* text;
        bool valid;
        UnitStep step;
        std::uint32_t nth;
    } cases[] = {
        {"erase:1", true, UnitStep::Erase, 1},   {"write:12", true, UnitStep::Write, 12},
        {"upload:3", true, UnitStep::Upload, 3}, {"write:0", false, {}, 0},
        {"write:", false, {}, 0},                {"write:-1", false, {}, 0},
        {"read:1", false, {}, 0},                {"erase:1x", false, {}, 0},
    };
    for (const Case& c : cases) {
        const auto fault = parseStepFault(c.text);
        EXPECT_EQ(fault.has_value(), c.valid) << c.text;
        if (fault && c.valid) {
            EXPECT_EQ(fault->step, c.step) << c.text;
            EXPECT_EQ(fault->nth, c.nth) << c.text;
        }
    }
}

}  // namespace
