#include "dfu/DfuHardware.h"
#include "tests/dfu/UsbWorld.h"

#include <gmock/gmock.h>

#include <algorithm>

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

std::string keyHash(int index)
{
    return std::string(kKnownCustomerKeyHashes[index]);
}

class DfuHardwareTest : public UsbWorld {
protected:
    struct Probe {
        bool ok = false;
        std::string log;
    };

    // Lists the bus and probes the first DFU device found.
    Probe probe(bool forceSecureBoot = false)
    {
        Probe result;
        LogCapture log;
        DfuDeviceList list = listDfuDevices(context(), false);
        EXPECT_TRUE(list.ok);
        if (list.devices.empty()) {
            ADD_FAILURE() << "no DFU device on the bus";
            return result;
        }
        DfuInterfaceMap interfaces = std::move(list.devices.begin()->second);
        list.devices.clear();
        result.ok = DfuHardware::probe(hardware_, context(), interfaces, forceSecureBoot);
        if (result.ok) {
            EXPECT_TRUE(interfaces.empty());
        }
        result.log = log.text();
        return result;
    }

    DfuHardware& dfu() { return dynamic_cast<DfuHardware&>(*hardware_); }

    void TearDown() override
    {
        hardware_.reset();
        UsbWorld::TearDown();
    }

    std::unique_ptr<Hardware> hardware_;
};

TEST_F(DfuHardwareTest, HsFsUnitGetsTheHsFsBootloaderAndBecomesTheHardware)
{
    Am62UnitOptions options;
    options.soc = Am62UnitOptions::Soc::HsFs;
    options.hardwareId = 0x25;
    Am62Unit& unit = addUnit(options);

    const Probe result = probe();
    ASSERT_TRUE(result.ok) << result.log;
    EXPECT_EQ(unit.bootedImage(), "am62-hsfs");
    EXPECT_THAT(result.log, HasSubstr("[INF]:Detected SoC via SocId: AM62 HS-FS (secure boot disabled)"));
    EXPECT_THAT(result.log, HasSubstr("[INF]:Sending bootloader..."));
    EXPECT_THAT(result.log, HasSubstr("DeviceName:       am62x\nDeviceType:       HSFS\n"
                                      "DMSC ROM Version: 9.0.2.0\nR5 ROM Version:   1.1.0.0"));
    EXPECT_THAT(result.log, HasSubstr("[INF]:Looking for DFU interfaces..."));
    EXPECT_THAT(result.log, HasSubstr(format("[INF]:Found DFU device 0x0451/0x6165 on USB bus:001/dev:%03u",
                                             bus_->address(1))));
    EXPECT_THAT(result.log, HasSubstr("[INF]:Detected SoC via DFU INFO interface: AM62 HS-FS (secure boot disabled)"));
    EXPECT_THAT(result.log, HasSubstr("[INF]:Hardware ID: 0x25\n"));

    EXPECT_EQ(dfu().socType(), SocType::HsFs);
    EXPECT_EQ(hardware_->description().id, 0x25u);
    EXPECT_EQ(hardware_->tiboot3Variant(), 25);
    EXPECT_FALSE(hardware_->requiresErase());
    FlashInfo info;
    ASSERT_TRUE(hardware_->flashInfo(info));
    EXPECT_EQ(info.flashSize, 33554432u);
    EXPECT_EQ(info.pageSize, 1u);
    EXPECT_EQ(info.eraseBlockSizes, std::vector<std::uint32_t>{1});
    std::vector<std::string> names;
    for (const auto& entry : dfu().interfaces())
        names.push_back(entry.first);
    for (const char* name : {"INFO", "RESET", "TRACEBUF", "root", "flashdisk", "u-boot", "fab", "tiboot3", "all"})
        EXPECT_THAT(names, Contains(name));
}

TEST_F(DfuHardwareTest, HsSeUnitsAreServedByTheirKeyOnly)
{
    struct Case {
        std::string hash;
        std::uint8_t hardwareId;
        bool ok;
        const char* line;
        const char* image;
        std::int32_t tiboot3Variant;
    };
    const Case cases[] = {
        {keyHash(0), 0x25, true, "[INF]:Device provisioned with KTR secure boot key.", "am62-hsse-key0", 26},
        {keyHash(1), 0x28, true, "[INF]:Device provisioned with Brightline secure boot key.", "am62-hsse-key1", 27},
        {std::string(128, 'e'), 0x25, false, "[ERR]:The SoC uses an unsupported secure boot key", "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Am62UnitOptions options;
        options.soc = Am62UnitOptions::Soc::HsSe;
        options.customerKeyHash = c.hash;
        options.hardwareId = c.hardwareId;
        Am62Unit& unit = addUnit(options);
        const std::shared_ptr<DfuDeviceModel> rom = unit.device();

        const Probe result = probe();
        EXPECT_EQ(result.ok, c.ok) << result.log;
        EXPECT_THAT(result.log, HasSubstr("[INF]:Detected SoC via SocId: AM62 HS-SE (secure boot enabled)"));
        EXPECT_THAT(result.log, HasSubstr(c.line));
        EXPECT_THAT(result.log, HasSubstr("Customer MPK Hash: " + c.hash));
        EXPECT_EQ(unit.bootedImage(), c.image);
        if (c.ok) {
            EXPECT_EQ(hardware_->tiboot3Variant(), c.tiboot3Variant);
        } else {
            EXPECT_EQ(rom->counters().downloads, 0u);  // nothing was sent
        }
        hardware_.reset();
        restartWorld();
    }
}

TEST_F(DfuHardwareTest, GpUnitHasNoBootloaderAndFailsSilentlyAtTheMissingInfo)
{
    Am62UnitOptions options;
    options.soc = Am62UnitOptions::Soc::Gp;
    Am62Unit& unit = addUnit(options);
    const Probe result = probe();
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.log, HasSubstr("[INF]:Detected SoC via SocId: AM62 GP (secure boot not supported)"));
    const std::size_t noImage = result.log.find("[ERR]:No builtin bootloader for this device");
    ASSERT_NE(noImage, std::string::npos) << result.log;
    EXPECT_EQ(result.log.find("[ERR]", noImage + 1), std::string::npos) << result.log;
    // The ROM came back in the list and was taken; it has no INFO.
    EXPECT_THAT(result.log, HasSubstr("[INF]:Found DFU device"));
    EXPECT_EQ(unit.device()->counters().downloads, 0u);
}

TEST_F(DfuHardwareTest, RunningBootloaderGoesStraightToInfo)
{
    struct Case {
        const char* title;
        bool foreign;
        std::uint8_t hardwareId;
        bool forceSecureBoot;
        bool ok;
        const char* line;
    };
    const Case cases[] = {
        {"ours", false, 0x29, false, true, "[INF]:Hardware ID: 0x29"},
        {"foreign", true, 0x29, false, false,
         "[ERR]:Incompatible bootloader running. Please retry after pressing BMS button for 4 seconds."},
        {"wrong variant", false, 0x29, true, false,
         "[ERR]:Incompatible bootloader variant running. Please retry after pressing BMS button for 4 seconds."},
        {"unknown board", false, 0x02, false, false, "[ERR]:Unknown hardware ID 0x02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Am62UnitOptions options;
        options.startInBootloader = true;
        options.foreignBootloader = c.foreign;
        options.hardwareId = c.hardwareId;
        options.flashSizeMiB = 32;
        addUnit(options);
        const Probe result = probe(c.forceSecureBoot);
        EXPECT_EQ(result.ok, c.ok) << result.log;
        EXPECT_THAT(result.log, HasSubstr(c.line));
        EXPECT_THAT(result.log, Not(HasSubstr("Sending bootloader")));
        EXPECT_THAT(result.log, Not(HasSubstr("SocId")));
        hardware_.reset();
        restartWorld();
    }
}

TEST_F(DfuHardwareTest, BootloaderThatComesBackOnTheThirdAttempt)
{
    Am62UnitOptions options;
    options.bootDelay = std::chrono::milliseconds(2400);
    addUnit(options);
    const Probe result = probe();
    ASSERT_TRUE(result.ok) << result.log;
    EXPECT_EQ(countOf(result.log, "[DBG]:No connected devices found. Will retry..."), 2u);
}

TEST_F(DfuHardwareTest, BootloaderThatNeverComesBackFailsAfterFiveAttempts)
{
    Am62UnitOptions options;
    options.bootloaderNeverReturns = true;
    addUnit(options);
    const Probe result = probe();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(countOf(result.log, "[DBG]:No connected devices found. Will retry..."), 4u);
    EXPECT_THAT(result.log, HasSubstr("[ERR]:No connected devices found\n"));
}

TEST_F(DfuHardwareTest, SlowBootloaderDownloadIsReported)
{
    Am62UnitOptions options;
    // 586 blocks of 512 bytes at 5 ms each: about 3 s on top of the bus's own time.
    options.romFaults.downloadDelay = std::chrono::milliseconds(5);
    addUnit(options);
    const Probe result = probe();
    ASSERT_TRUE(result.ok) << result.log;
    EXPECT_THAT(result.log,
                HasSubstr("[WRN]:Sending the bootloader took a long time and indicates a slow USB connection.\n"
                          "Possible workarounds:\n"));
    EXPECT_THAT(result.log, HasSubstr("until next bootloader download (BMS button)"));
    EXPECT_THAT(result.log, Not(HasSubstr("Sending bootloader took 0 seconds")));
    EXPECT_THAT(result.log, Not(HasSubstr("Sending bootloader took 1 seconds")));
}

TEST_F(DfuHardwareTest, TwoUnitsAfterTheDownloadAreRefused)
{
    Am62UnitOptions first;
    addUnit(first);
    Am62UnitOptions second;
    second.placement = {2, 1, false};
    addUnit(second);
    const Probe result = probe();
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.log, HasSubstr("[ERR]:Multiple connected devices found"));
}

TEST_F(DfuHardwareTest, ForcedSecureBootSendsTheOtpVariant)
{
    Am62UnitOptions options;
    Am62Unit& unit = addUnit(options);
    const Probe result = probe(true);
    ASSERT_TRUE(result.ok) << result.log;
    EXPECT_EQ(unit.bootedImage(), "am62-hsfs-otp");
}

TEST_F(DfuHardwareTest, RomRefusesABootloaderForAnotherSocType)
{
    Am62UnitOptions options;
    Am62Unit& unit = addUnit(options);
    DfuDeviceList list = listDfuDevices(context(), false);
    ASSERT_EQ(list.devices.size(), 1u);
    DfuInterface& boot = *list.devices.begin()->second.at("bootloader");
    LogCapture log;
    EXPECT_FALSE(DfuHardware::sendBootloader(boot, SocType::HsSe, 1, true, false));
    EXPECT_THAT(log.text(), HasSubstr("[ERR]:DFU[bootloader]: Download failed"));
    EXPECT_THAT(unit.refusal(), HasSubstr("am62-hsse-key1"));
    EXPECT_EQ(unit.bootedImage(), "");
    EXPECT_FALSE(unit.device()->gone());
}

class DfuHardwareFlashTest : public DfuHardwareTest {
protected:
    void SetUp() override
    {
        DfuHardwareTest::SetUp();
        if (IsSkipped())
            return;
        Am62UnitOptions options;
        options.startInBootloader = true;
        options.hardwareId = 0x25;
        unit_ = &addUnit(options);
        const Probe result = probe();
        ASSERT_TRUE(result.ok) << result.log;
    }

    static MemoryArea area(const char* name, std::uint32_t size)
    {
        MemoryArea a;
        a.name = name;
        a.size = size;
        return a;
    }

    Am62Unit* unit_ = nullptr;
};

TEST_F(DfuHardwareFlashTest, WriteReadAndEraseGoThroughTheNamedInterface)
{
    constexpr std::uint32_t kFabOffset = 0x01fc0000;
    constexpr std::uint32_t kFabSize = 0x40000;
    std::vector<std::uint8_t> data(kFabSize - 100);  // not a multiple of the transfer size
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i ^ (i >> 9));

    MemoryArea write = area("fab", static_cast<std::uint32_t>(data.size()));
    std::size_t position = 0;
    ASSERT_TRUE(hardware_->writeFlash(write, [&](std::uint8_t* buffer, std::uint32_t& count) {
        count = static_cast<std::uint32_t>(std::min<std::size_t>(count, data.size() - position));
        std::copy_n(data.begin() + position, count, buffer);
        position += count;
        return true;
    }));
    const std::uint8_t* flash = unit_->flash().data();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash + kFabOffset));
    EXPECT_EQ(unit_->flash().statistics().damagedBytes, 0u);

    MemoryArea read = area("fab", static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(hardware_->readFlash(read, [&](const std::uint8_t* bytes, std::uint32_t count) {
        back.insert(back.end(), bytes, bytes + count);
        return true;
    }));
    EXPECT_EQ(back, data);

    MemoryArea erase = area("fab", kFabSize);
    std::vector<std::uint32_t> progress;
    {
        LogCapture log;
        ASSERT_TRUE(hardware_->eraseFlash(erase, [&](std::uint32_t done) { progress.push_back(done); })) << log.text();
    }
    EXPECT_TRUE(std::all_of(flash + kFabOffset, flash + kFabOffset + kFabSize, [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(erase.bytesDone, kFabSize);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0u);
    EXPECT_EQ(progress.back(), kFabSize);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // Nothing outside the slot was touched.
    EXPECT_EQ(flash[kFabOffset - 1], 0xFF);

    LogCapture log;
    MemoryArea missing = area("nope", 16);
    EXPECT_FALSE(hardware_->readFlash(missing, [](const std::uint8_t*, std::uint32_t) { return true; }));
    EXPECT_FALSE(hardware_->writeFlash(missing, [](std::uint8_t*, std::uint32_t& count) { return count = 0, true; }));
    EXPECT_EQ(countOf(log.text(), "[ERR]:DFU interface 'nope' not found"), 2u);
    EXPECT_FALSE(hardware_->readRam(missing, [](const std::uint8_t*, std::uint32_t) { return true; }));
}

TEST_F(DfuHardwareFlashTest, TraceBufferForcedSecureBootAndRestart)
{
    const std::vector<std::string> lines = dfu().readTraceBuffer();
    EXPECT_THAT(lines, Contains("DFU ready"));

    EXPECT_EQ(hardware_->tiboot3Variant(), 25);
    dfu().forceSecureBoot();
    EXPECT_EQ(dfu().socType(), SocType::HsSe);
    EXPECT_EQ(hardware_->tiboot3Variant(), 26);
    {
        LogCapture log;
        dfu().forceSecureBoot();
        EXPECT_THAT(log.text(), HasSubstr("[ERR]:Forcing secure boot not supported for this SoC type"));
    }

    LogCapture log;
    EXPECT_TRUE(hardware_->restart()) << log.text();
    EXPECT_TRUE(unit_->resetRequested());
    EXPECT_THAT(log.text(), HasSubstr("[DBG]:Resetting device..."));
}

}  // namespace
