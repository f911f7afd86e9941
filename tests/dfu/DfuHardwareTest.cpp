#include "base/StandInImages.h"
#include "base/StringHelpers.h"
#include "dfu/DfuHardware.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TextSearch.h"
#include "tests/support/UsbWorld.h"

#include <gmock/gmock.h>

#include <algorithm>

using ::testing::Contains;
using ::testing::EndsWith;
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
        DfuProbeFailure failure = DfuProbeFailure::Unsupported;
        std::string log;
    };

    // Lists the bus and probes the first DFU device found; a poll limit
    // other than 0 replaces the product's on the interfaces found first.
    Probe probe(bool forceSecureBoot = false, const DfuHardware::StopWait& stopWait = {},
                std::chrono::milliseconds pollLimit = {}, const std::string& portPath = "")
    {
        Probe result;
        StderrCapture log;
        DfuDeviceList list = listDfuDevices(context(), false);
        EXPECT_TRUE(list.ok);
        if (list.devices.empty()) {
            ADD_FAILURE() << "no DFU device on the bus";
            return result;
        }
        DfuInterfaceMap interfaces = std::move(list.devices.begin()->second);
        list.devices.clear();
        if (pollLimit.count() != 0) {
            for (auto& entry : interfaces)
                entry.second->setStatusPollLimit(pollLimit);
        }
        result.ok =
            DfuHardware::probe(hardware_, context(), interfaces, forceSecureBoot, result.failure, stopWait, portPath);
        if (result.ok) {
            EXPECT_TRUE(interfaces.empty());
            // Callers use the hardware once the probe succeeded.
            if (dynamic_cast<DfuHardware*>(hardware_.get()) == nullptr) {
                ADD_FAILURE() << "the probe succeeded without a DfuHardware";
                result.ok = false;
            }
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
    Am62Unit* unit = addUnit(options);
    ASSERT_NE(unit, nullptr);

    const Probe result = probe();
    ASSERT_TRUE(result.ok) << result.log;
    EXPECT_EQ(unit->bootedImage(), "am62-hsfs");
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
        Am62Unit* unit = addUnit(options);
        ASSERT_NE(unit, nullptr);
        const std::shared_ptr<DfuDeviceModel> rom = unit->device();

        const Probe result = probe();
        EXPECT_EQ(result.ok, c.ok) << result.log;
        EXPECT_THAT(result.log, HasSubstr("[INF]:Detected SoC via SocId: AM62 HS-SE (secure boot enabled)"));
        EXPECT_THAT(result.log, HasSubstr(c.line));
        EXPECT_THAT(result.log, HasSubstr("Customer MPK Hash: " + c.hash));
        EXPECT_EQ(unit->bootedImage(), c.image);
        if (c.ok) {
            ASSERT_NE(hardware_, nullptr);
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
    Am62Unit* unit = addUnit(options);
    ASSERT_NE(unit, nullptr);
    const Probe result = probe();
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.log, HasSubstr("[INF]:Detected SoC via SocId: AM62 GP (secure boot not supported)"));
    const std::size_t noImage = result.log.find("[ERR]:No builtin bootloader for this device");
    ASSERT_NE(noImage, std::string::npos) << result.log;
    EXPECT_EQ(result.log.find("[ERR]", noImage + 1), std::string::npos) << result.log;
    // The ROM came back in the list and was taken; it has no INFO.
    EXPECT_THAT(result.log, HasSubstr("[INF]:Found DFU device"));
    EXPECT_EQ(unit->device()->counters().downloads, 0u);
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
        ASSERT_NE(addUnit(options), nullptr);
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
    ASSERT_NE(addUnit(options), nullptr);
    const Probe result = probe();
    ASSERT_TRUE(result.ok) << result.log;
    EXPECT_EQ(countOf(result.log, "[DBG]:No connected devices found. Will retry..."), 2u);
}

// A unit that took its bootloader and is not back within the five attempts
// where it is looked for, whether it never started or came up at another
// port of the hub than the one asked for: said as such, not as an
// unsupported device.
TEST_F(DfuHardwareTest, BootloaderThatDoesNotComeBackWhereTheRomWasFailsAfterFiveAttempts)
{
    struct Case {
        const char* what;
        bool neverReturns;
        std::uint8_t returnsAtPort;
        const char* portPath;  // asked for
    };
    const Case cases[] = {
        {"never starts", true, 0, ""},
        {"never starts, its port asked for", true, 0, "1-1"},
        {"comes up at another port than the one asked for", false, 2, "1-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Am62UnitOptions options;
        options.bootloaderNeverReturns = c.neverReturns;
        options.bootloaderPort = c.returnsAtPort;
        Am62Unit* unit = addUnit(options);
        ASSERT_NE(unit, nullptr);
        const Probe result = probe(false, {}, {}, c.portPath);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.failure, DfuProbeFailure::BootloaderNotBack);
        EXPECT_NE(unit->bootedImage(), "");
        EXPECT_EQ(countOf(result.log, "[DBG]:No connected devices found. Will retry..."), 4u);
        EXPECT_THAT(result.log,
                    HasSubstr("[ERR]:The unit took its bootloader and did not come back at USB port 1-1 within 5 "
                              "seconds\n"));
        EXPECT_EQ(countOf(result.log, "[ERR]:"), 1u) << result.log;
        if (c.returnsAtPort != 0) {
            // It is there, only elsewhere.
            const DfuDeviceList list = listDfuDevices(context(), true, "1-2");
            EXPECT_EQ(list.devices.size(), 1u);
        }
        hardware_.reset();
        restartWorld();
    }
}

// A run killed after the whole bootloader was sent leaves the boot ROM in
// dfuMANIFEST-WAIT-RESET: the reset the state waits for starts the image and
// the ROM leaves the bus, which goes on as after a download of this run.
TEST_F(DfuHardwareTest, BootRomLeftWaitingForTheResetStartsItsBootloaderAndTheProbeGoesOn)
{
    Am62UnitOptions options;
    options.manifestationTolerant = false;
    options.leftState = 8;
    Am62Unit* unit = addUnit(options);
    ASSERT_NE(unit, nullptr);
    const std::shared_ptr<DfuDeviceModel> rom = unit->device();
    const Probe result = probe();
    ASSERT_TRUE(result.ok) << result.log;
    EXPECT_THAT(result.log, HasSubstr("[INF]:The boot ROM has started the bootloader an earlier run sent\n"));
    EXPECT_THAT(result.log, Not(HasSubstr("[ERR]")));
    EXPECT_EQ(rom->counters().resets, 1u);
    EXPECT_EQ(rom->counters().downloads, 0u) << "the bootloader was sent again";
    EXPECT_TRUE(rom->protocolErrors().empty());
}

// The operator's Ctrl-C: before the bootloader is sent the unit is left as
// it is; during the wait for the bootloader's interfaces the wait ends at the
// stop instead of running through its attempts. Neither is an error.
TEST_F(DfuHardwareTest, StopEndsTheProbeBeforeTheBootloaderOrDuringItsWait)
{
    {
        Am62Unit* unit = addUnit({});
        ASSERT_NE(unit, nullptr);
        const std::shared_ptr<DfuDeviceModel> rom = unit->device();
        const Probe result = probe(false, [](std::chrono::milliseconds) { return true; });
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(rom->counters().downloads, 0u) << "the bootloader was sent after the stop";
        EXPECT_EQ(unit->bootedImage(), "");
        EXPECT_THAT(result.log, Not(HasSubstr("[ERR]")));
    }
    hardware_.reset();
    restartWorld();

    Am62UnitOptions options;
    options.bootloaderNeverReturns = true;
    Am62Unit* unit = addUnit(options);
    ASSERT_NE(unit, nullptr);
    std::vector<std::chrono::milliseconds> waits;
    const Probe result = probe(false, [&](std::chrono::milliseconds duration) {
        waits.push_back(duration);
        return waits.size() == 3;  // the stop comes during the second wait
    });
    EXPECT_FALSE(result.ok);
    EXPECT_NE(unit->bootedImage(), "");
    ASSERT_EQ(waits.size(), 3u) << "the probe went on after the stop";
    EXPECT_EQ(waits[0], std::chrono::milliseconds(0));  // asked before sending
    EXPECT_EQ(waits[1], std::chrono::seconds(1));
    EXPECT_EQ(waits[2], std::chrono::seconds(1));
    EXPECT_EQ(countOf(result.log, "[DBG]:No connected devices found. Will retry..."), 1u) << result.log;
    EXPECT_THAT(result.log, Not(HasSubstr("[ERR]")));
}

TEST_F(DfuHardwareTest, SlowBootloaderDownloadIsReported)
{
    Am62UnitOptions options;
    // 586 blocks of 512 bytes at 5 ms each: about 3 s on top of the bus's own time.
    options.romFaults.downloadDelay = std::chrono::milliseconds(5);
    ASSERT_NE(addUnit(options), nullptr);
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
    ASSERT_NE(addUnit(first), nullptr);
    Am62UnitOptions second;
    second.placement = {2, 1, false};
    ASSERT_NE(addUnit(second), nullptr);
    const Probe result = probe();
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.log, HasSubstr("[ERR]:Multiple connected devices found"));
}

TEST_F(DfuHardwareTest, ForcedSecureBootSendsTheOtpVariant)
{
    Am62UnitOptions options;
    Am62Unit* unit = addUnit(options);
    ASSERT_NE(unit, nullptr);
    const Probe result = probe(true);
    ASSERT_TRUE(result.ok) << result.log;
    EXPECT_EQ(unit->bootedImage(), "am62-hsfs-otp");
}

TEST_F(DfuHardwareTest, RomRefusesABootloaderForAnotherSocType)
{
    Am62UnitOptions options;
    Am62Unit* unit = addUnit(options);
    ASSERT_NE(unit, nullptr);
    DfuDeviceList list = listDfuDevices(context(), false);
    ASSERT_EQ(list.devices.size(), 1u);
    DfuInterface& boot = *list.devices.begin()->second.at("bootloader");
    StderrCapture log;
    EXPECT_FALSE(DfuHardware::sendBootloader(boot, SocType::HsSe, 1, true, false));
    EXPECT_THAT(log.text(), HasSubstr("[ERR]:DFU[bootloader]: Download failed"));
    EXPECT_THAT(unit->refusal(), HasSubstr("am62-hsse-key1"));
    EXPECT_EQ(unit->bootedImage(), "");
    EXPECT_FALSE(unit->device()->gone());
}

// A run killed in the middle of a transfer, or one whose time ran out, left
// the unit's DFU device in some state: mostly the bootloader in the middle of
// writing a partition, or the boot ROM in the middle of taking the
// bootloader. The next run must find the unit all the same, with only the
// requests the DFU 1.1 state diagram allows in that state (the simulated
// device stalls any other and records it).
TEST_F(DfuHardwareTest, TheNextRunRecoversFromEveryStateARunCanLeaveTheUnitIn)
{
    constexpr int kForEver = DfuDeviceModel::kBusyForEver;
    constexpr std::chrono::milliseconds kPollLimit{1000};
    struct Case {
        const char* what;
        bool rom;  // else the bootloader runs
        std::uint8_t state;
        std::uint8_t status;
        int busyReplies;  // 50 ms apart
        bool tolerant;
        bool recovers;
        // What the host sent the device it found first, before any transfer.
        unsigned aborts;
        unsigned clears;
        unsigned resets;
    };
    const Case cases[] = {
        {"dfuIDLE with status errPROG", false, 2, 6, 0, true, true, 0, 0, 0},
        {"dfuDNLOAD-SYNC: killed between a block and its status", false, 3, 0, 0, true, true, 1, 0, 0},
        {"dfuDNBUSY for a while", false, 4, 0, 3, true, true, 1, 0, 0},
        {"dfuDNBUSY for ever", false, 4, 0, kForEver, true, false, 0, 0, 1},
        {"dfuDNLOAD-IDLE", false, 5, 0, 0, true, true, 1, 0, 0},
        {"dfuMANIFEST-SYNC", false, 6, 0, 0, false, true, 0, 0, 1},
        {"dfuMANIFEST for a while", false, 7, 0, 3, false, true, 0, 0, 1},
        {"dfuMANIFEST-WAIT-RESET", false, 8, 0, 0, false, true, 0, 0, 1},
        {"dfuUPLOAD-IDLE", false, 9, 0, 0, true, true, 1, 0, 0},
        {"dfuERROR with errSTALLEDPKT", false, 10, 15, 0, true, true, 0, 1, 0},
        // The run that left it stopped in the middle of sending the bootloader.
        {"boot ROM in dfuDNBUSY for a while", true, 4, 0, 3, true, true, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Am62UnitOptions options;
        options.startInBootloader = !c.rom;
        options.leftState = c.state;
        options.leftStatus = c.status;
        options.leftBusyReplies = c.busyReplies;
        options.manifestationTolerant = c.tolerant;
        options.bootDelay = std::chrono::milliseconds(100);
        Am62Unit* unit = addUnit(options);
        ASSERT_NE(unit, nullptr);
        const std::shared_ptr<DfuDeviceModel> first = unit->device();

        // The product's limit is a minute; only the unit busy for ever needs a shorter one.
        const Probe result = probe(false, {}, c.busyReplies == kForEver ? kPollLimit : std::chrono::milliseconds(10000));
        EXPECT_EQ(result.ok, c.recovers) << result.log;
        const DfuDeviceModel::Counters sent = first->counters();
        EXPECT_EQ(sent.aborts, c.aborts) << result.log;
        EXPECT_EQ(sent.clears, c.clears) << result.log;
        EXPECT_EQ(sent.resets, c.resets) << result.log;
        EXPECT_EQ(unit->protocolErrors(), std::vector<std::string>{});
        if (c.recovers) {
            EXPECT_THAT(result.log, Not(HasSubstr("[ERR]")));
            EXPECT_EQ(unit->bootedImage(), c.rom ? "am62-hsfs" : "");
        } else {
            EXPECT_THAT(result.log,
                        HasSubstr("[ERR]:DFU[INFO]: Device still in state(4) = DfuDownloadBusy after 1.0 s\n"));
            EXPECT_EQ(sent.uploads, 0u);
        }
        hardware_.reset();
        restartWorld();
    }
}

TEST_F(DfuHardwareTest, AFailedBootloaderDownloadEndsTheProbeAtOnce)
{
    using Kind = DfuDeviceModel::DownloadFault::Kind;
    struct Case {
        const char* what;
        Kind kind;
        int stalledRequest;
        const char* line;  // the download's own line
    };
    const Case cases[] = {
        {"the ROM fails a block", Kind::Error, -1, "[ERR]:DFU[bootloader]: Download failed\n"},
        {"the ROM stalls the first block", Kind::None, dfu::kRequestDownload,
         "[ERR]:DFU[bootloader]: Download operation failed: LIBUSB_ERROR_PIPE\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Am62UnitOptions options;
        options.romFaults.downloadFault.kind = c.kind;
        options.romFaults.downloadFault.function = "bootloader";
        options.romFaults.downloadFault.offset = 20000;
        options.romFaults.stallRequest = c.stalledRequest;
        Am62Unit* unit = addUnit(options);
        ASSERT_NE(unit, nullptr);
        const Probe result = probe();
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.failure, DfuProbeFailure::BootloaderDownload);
        EXPECT_THAT(result.log, HasSubstr(c.line));
        // The failed download is the last word: no looking for a bootloader
        // that cannot come.
        EXPECT_THAT(result.log, EndsWith("[ERR]:Sending the bootloader to the boot ROM failed\n"));
        EXPECT_THAT(result.log, Not(HasSubstr("Looking for DFU interfaces")));
        EXPECT_EQ(unit->bootedImage(), "");
        hardware_.reset();
        restartWorld();
    }
}

TEST_F(DfuHardwareTest, StandInBootloaderGoesOnlyWithThePermission)
{
    Am62UnitOptions options;
    Am62Unit* unit = addUnit(options);
    ASSERT_NE(unit, nullptr);
    DfuDeviceList list = listDfuDevices(context(), false);
    ASSERT_EQ(list.devices.size(), 1u);
    DfuInterface& boot = *list.devices.begin()->second.at("bootloader");
    BootloaderImage image;
    ASSERT_TRUE(chooseBootloader(SocType::HsFs, 0, false, false, image));
    if (!image.standIn)
        GTEST_SKIP() << "built with the real bootloaders";
    const std::uint64_t carried = bus_->bytesCarried();
    {
        ScopedVariable variable(StandInImages::kAllowVariable, std::nullopt);
        StderrCapture log;
        EXPECT_FALSE(DfuHardware::sendBootloader(boot, SocType::HsFs, 0, false, false));
        EXPECT_THAT(log.text(), HasSubstr("[ERR]:Refusing to send stand-in bootloader 'am62-hsfs': this build has no "
                                          "device images and can only serve the unit simulator\n"));
    }
    EXPECT_EQ(bus_->bytesCarried(), carried) << "the unit saw traffic";
    EXPECT_EQ(unit->device()->counters().downloads, 0u);
    EXPECT_EQ(unit->bootedImage(), "");
    EXPECT_EQ(unit->refusal(), "");
    // With the permission the same bootloader goes and boots.
    EXPECT_TRUE(DfuHardware::sendBootloader(boot, SocType::HsFs, 0, false, false));
    EXPECT_GT(bus_->bytesCarried(), carried);
    EXPECT_EQ(unit->bootedImage(), "am62-hsfs");
}

TEST_F(DfuHardwareTest, BrokenSocIdBlocksAreRefusedBeforeAnythingIsSent)
{
    using Soc = Am62UnitOptions::Soc;
    struct Case {
        const char* title;
        Soc soc;
        SocIdDefect defect;
        bool ok;
    };
    const Case cases[] = {
        {"a sound HS-FS block", Soc::HsFs, SocIdDefect::None, true},
        {"a public block of 31 bytes", Soc::Gp, SocIdDefect::Short, false},
        {"no blocks", Soc::HsFs, SocIdDefect::NoBlocks, false},
        {"a public block of another type", Soc::HsFs, SocIdDefect::WrongBlockType, false},
        {"a public block size below 26", Soc::HsFs, SocIdDefect::SizeTooSmall, false},
        {"another device name", Soc::HsFs, SocIdDefect::WrongName, false},
        {"a secure block a byte short", Soc::HsFs, SocIdDefect::SecureShort, false},
        {"a secure block of another type", Soc::HsFs, SocIdDefect::SecureWrongType, false},
        {"a secure block size below 166", Soc::HsFs, SocIdDefect::SecureSizeTooSmall, false},
        {"two blocks of a GP unit", Soc::HsFs, SocIdDefect::TwoGpBlocks, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Am62UnitOptions options;
        options.soc = c.soc;
        options.socIdDefect = c.defect;
        Am62Unit* unit = addUnit(options);
        ASSERT_NE(unit, nullptr);
        const std::shared_ptr<DfuDeviceModel> rom = unit->device();
        const Probe result = probe();
        EXPECT_EQ(result.ok, c.ok) << result.log;
        EXPECT_THAT(result.log, HasSubstr("[DBG]:SocId\n"));  // the block was read
        if (!c.ok) {
            EXPECT_THAT(result.log, Not(HasSubstr("Detected SoC via SocId")));
            EXPECT_EQ(rom->counters().downloads, 0u);
            EXPECT_EQ(unit->bootedImage(), "");
        }
        hardware_.reset();
        restartWorld();
    }
}

TEST_F(DfuHardwareTest, RestartSucceedsWhenTheUnitResetsHoweverItGoesAbout)
{
    using Kind = DfuDeviceModel::DownloadFault::Kind;
    struct Case {
        const char* title;
        bool tolerant;
        Kind fault;
        std::uint32_t offset;  // of the fault in the one-byte RESET download
        bool ok;
        const char* line;  // how the host saw the unit go
    };
    const Case cases[] = {
        {"manifestation tolerant: restarts at the final block", true, Kind::None, 0, true,
         "[DBG]:DFU[RESET]: Getting DFU status failed: LIBUSB_ERROR_NO_DEVICE\n"},
        {"not tolerant: restarts at the USB reset after dfuMANIFEST-WAIT-RESET", false, Kind::None, 0, true,
         "[DBG]:DFU[RESET]: Resetting USB to switch back to runtime mode\n"},
        {"resets before the status stage of the zero-length DNLOAD", true, Kind::Vanish, 1, true,
         "[DBG]:DFU[RESET]: Download operation failed: LIBUSB_ERROR_NO_DEVICE\n"},
        {"goes silent at the zero-length DNLOAD", true, Kind::Silent, 1, true,
         "[DBG]:DFU[RESET]: Download operation failed: LIBUSB_ERROR_TIMEOUT\n"},
        {"refuses the reset byte", true, Kind::Error, 0, false, "[ERR]:DFU[RESET]: Download failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Am62UnitOptions options;
        options.startInBootloader = true;
        options.manifestationTolerant = c.tolerant;
        options.bootloaderFaults.downloadFault.kind = c.fault;
        options.bootloaderFaults.downloadFault.function = "RESET";
        options.bootloaderFaults.downloadFault.offset = c.offset;
        Am62Unit* unit = addUnit(options);
        ASSERT_NE(unit, nullptr);
        const Probe result = probe();
        ASSERT_TRUE(result.ok) << result.log;
        const std::shared_ptr<DfuDeviceModel> bootloader = unit->device();

        StderrCapture log;
        EXPECT_EQ(hardware_->restart(), c.ok);
        const std::string text = log.text();
        EXPECT_THAT(text, HasSubstr(c.line));
        if (c.ok) {
            EXPECT_THAT(text, Not(HasSubstr("[ERR]")));
        } else {
            EXPECT_THAT(text, HasSubstr("[ERR]:Resetting device failed\n"));
            EXPECT_FALSE(bootloader->gone());
        }
        EXPECT_EQ(unit->resetRequested(), c.ok && c.fault == Kind::None);
        EXPECT_EQ(bootloader->protocolErrors(), std::vector<std::string>{});
        hardware_.reset();
        restartWorld();
    }
}

TEST_F(DfuHardwareTest, AWholeSessionKeepsTheProtocolOfStrictDevices)
{
    struct Case {
        const char* title;
        bool inBootloader;
        bool tolerant;
        std::uint32_t pollMs;
    };
    const Case cases[] = {
        {"boot ROM and bootloader not manifestation tolerant", false, false, 0},
        {"bootloader enforcing 7 ms poll timeouts, not tolerant", true, false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Am62UnitOptions options;
        options.startInBootloader = c.inBootloader;
        options.manifestationTolerant = c.tolerant;
        options.pollTimeoutMs = c.pollMs;
        options.bootDelay = std::chrono::milliseconds(100);
        Am62Unit* unit = addUnit(options);
        ASSERT_NE(unit, nullptr);
        const Probe result = probe();
        ASSERT_TRUE(result.ok) << result.log;
        if (!c.inBootloader) {
            EXPECT_EQ(unit->bootedImage(), "am62-hsfs");
        }

        const std::vector<std::uint8_t> data(10000, 0x3C);
        MemoryArea write;
        write.name = "fab";
        write.size = static_cast<std::uint32_t>(data.size());
        std::size_t position = 0;
        EXPECT_TRUE(hardware_->writeFlash(write, [&](std::uint8_t* buffer, std::uint32_t& count) {
            count = static_cast<std::uint32_t>(std::min<std::size_t>(count, data.size() - position));
            std::fill_n(buffer, count, 0x3C);
            position += count;
            return true;
        }));
        MemoryArea read;
        read.name = "fab";
        read.size = write.size;
        std::vector<std::uint8_t> back;
        EXPECT_TRUE(hardware_->readFlash(read, [&](const std::uint8_t* bytes, std::uint32_t count) {
            back.insert(back.end(), bytes, bytes + count);
            return true;
        }));
        EXPECT_EQ(back, data);
        EXPECT_TRUE(hardware_->restart());
        EXPECT_TRUE(unit->resetRequested());
        EXPECT_EQ(unit->protocolErrors(), std::vector<std::string>{});
        hardware_.reset();
        restartWorld();
    }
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
        unit_ = addUnit(options);
        ASSERT_NE(unit_, nullptr);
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
        StderrCapture log;
        ASSERT_TRUE(hardware_->eraseFlash(erase, [&](std::uint32_t done) {
            progress.push_back(done);
            return true;
        })) << log.text();
    }
    EXPECT_TRUE(std::all_of(flash + kFabOffset, flash + kFabOffset + kFabSize, [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(erase.bytesDone, kFabSize);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0u);
    EXPECT_EQ(progress.back(), kFabSize);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // Nothing outside the slot was touched.
    EXPECT_EQ(flash[kFabOffset - 1], 0xFF);

    StderrCapture log;
    MemoryArea missing = area("nope", 16);
    EXPECT_FALSE(hardware_->readFlash(missing, [](const std::uint8_t*, std::uint32_t) { return true; }));
    EXPECT_FALSE(hardware_->writeFlash(missing, [](std::uint8_t*, std::uint32_t& count) { return count = 0, true; }));
    EXPECT_EQ(countOf(log.text(), "[ERR]:DFU interface 'nope' not found"), 2u);
    EXPECT_FALSE(hardware_->readRam(missing, [](const std::uint8_t*, std::uint32_t) { return true; }));
}

TEST_F(DfuHardwareFlashTest, TransferStoppedByItsSourceLeavesTheInterfaceIdle)
{
    // The operator stops a write or an erase after two transfers; the next
    // transfer on the same unit must start cleanly, not trip over a
    // download left open.
    constexpr std::uint32_t kFabOffset = 0x01fc0000;
    constexpr std::uint32_t kFabSize = 0x40000;
    const std::vector<std::uint8_t> data(kFabSize, 0x5A);
    auto fill = [&data](std::size_t& position, std::uint8_t* buffer, std::uint32_t& count) {
        count = static_cast<std::uint32_t>(std::min<std::size_t>(count, data.size() - position));
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(position), count, buffer);
        position += count;
    };
    struct Stop {
        const char* name;
        bool erase;
    };
    for (const Stop stop : {Stop{"write", false}, Stop{"erase", true}}) {
        MemoryArea stopped = area("fab", kFabSize);
        int calls = 0;
        bool ok = true;
        if (stop.erase) {
            ok = hardware_->eraseFlash(stopped, [&](std::uint32_t) { return ++calls <= 2; });
        } else {
            std::size_t position = 0;
            ok = hardware_->writeFlash(stopped, [&](std::uint8_t* buffer, std::uint32_t& count) {
                if (++calls > 2)
                    return false;
                fill(position, buffer, count);
                return true;
            });
        }
        EXPECT_FALSE(ok) << stop.name;
        EXPECT_EQ(calls, 3) << stop.name;
        // Idle right after the call, not only once the next open has cleaned up.
        EXPECT_EQ(unit_->device()->state(), 2) << stop.name;

        StderrCapture log;
        MemoryArea next = area("fab", kFabSize);
        std::size_t position = 0;
        EXPECT_TRUE(hardware_->writeFlash(next, [&](std::uint8_t* buffer, std::uint32_t& count) {
            fill(position, buffer, count);
            return true;
        })) << stop.name << "\n" << log.text();
        EXPECT_THAT(log.text(), Not(HasSubstr("Aborting previous incomplete DFU transfer"))) << stop.name;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), unit_->flash().data() + kFabOffset)) << stop.name;
    }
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
        StderrCapture log;
        dfu().forceSecureBoot();
        EXPECT_THAT(log.text(), HasSubstr("[ERR]:Forcing secure boot not supported for this SoC type"));
    }

    StderrCapture log;
    EXPECT_TRUE(hardware_->restart()) << log.text();
    EXPECT_TRUE(unit_->resetRequested());
    EXPECT_THAT(log.text(), HasSubstr("[DBG]:Resetting device..."));
}

}  // namespace
