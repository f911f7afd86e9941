// A simulated AM62 unit on the emulated USB bus: the boot ROM's DFU device
// ("SocId", "bootloader") and, after it has accepted a boot image, the
// bootloader's DFU device ("INFO", "RESET", "TRACEBUF", one interface per
// flash layout slot and "all") over a NOR flash model kept in a file.
#pragma once

#include "tools/unitsim/DfuDeviceModel.h"
#include "tools/unitsim/FlashModel.h"
#include "tools/unitsim/UmockdevUsbBus.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Ways the boot ROM's SocId block can be broken, each of which the host
// must refuse.
enum class SocIdDefect {
    None,
    Short,               // the public block is 31 bytes
    NoBlocks,            // number of blocks 0
    WrongBlockType,      // public block of type 2
    SizeTooSmall,        // public block size 25
    WrongName,           // "am64x"
    SecureShort,         // the secure block ends a byte early
    SecureWrongType,     // secure block of type 1
    SecureSizeTooSmall,  // secure block size 165
    TwoGpBlocks,         // a GP unit with a secure block after its public one
};

struct SocIdDefectName {
    const char* name;
    SocIdDefect defect;
};
// The names the simulator's --am62-socid option takes.
const std::vector<SocIdDefectName>& socIdDefectNames();

struct Am62UnitOptions {
    enum class Soc { Gp, HsFs, HsSe };
    Soc soc = Soc::HsFs;
    SocIdDefect socIdDefect = SocIdDefect::None;
    // Customer MPK hash of an HS-SE unit, 128 hexadecimal digits.
    std::string customerKeyHash;
    std::uint8_t hardwareId = 0x25;
    std::uint32_t flashSizeMiB = 0;  // 0: as the board record says
    std::string flashPath;           // empty: a temporary file
    bool keepFlash = false;          // keep an existing file's contents
    FlashModel::Timing flashTiming{};  // all zero: no delays
    // The unit already runs a bootloader (no boot ROM interfaces).
    bool startInBootloader = false;
    // The running bootloader is not ours (INFO carries another magic).
    bool foreignBootloader = false;
    // Time between the ROM leaving the bus and the bootloader appearing.
    std::chrono::milliseconds bootDelay{200};
    bool bootloaderNeverReturns = false;
    // The bootloader comes up at this port of the root hub (0: the unit's own).
    std::uint8_t bootloaderPort = 0;
    // DFU behaviour of both the ROM and the bootloader (see DfuDeviceModel::Identity).
    bool manifestationTolerant = true;
    std::uint32_t pollTimeoutMs = 0;
    // The DFU state the first device (ROM, or the running bootloader) is
    // found in, as a run that ended early left it: state, status and busy
    // replies as in DfuDeviceModel::Identity.
    std::uint8_t leftState = 2;
    std::uint8_t leftStatus = 0;
    int leftBusyReplies = 0;
    DfuDeviceModel::Faults romFaults;
    DfuDeviceModel::Faults bootloaderFaults;
    UmockdevUsbBus::Placement placement;
};

class Am62Unit {
public:
    static constexpr std::uint32_t kInfoMagic = 0x5365D8F8;
    static constexpr std::uint16_t kRomTransferSize = 512;
    static constexpr std::uint16_t kBootloaderTransferSize = 4096;

    explicit Am62Unit(Am62UnitOptions options);
    ~Am62Unit();
    Am62Unit(const Am62Unit&) = delete;
    Am62Unit& operator=(const Am62Unit&) = delete;

    // Opens the flash file and plugs the unit in.
    bool plugInto(UmockdevUsbBus& bus, std::string& error);

    FlashModel& flash() { return flash_; }
    std::uint32_t flashSizeMiB() const { return flashSizeMiB_; }
    // The DFU device presented now (ROM or bootloader), or the last one.
    std::shared_ptr<DfuDeviceModel> device() const;
    // Id of the boot image the ROM accepted ("" before).
    std::string bootedImage() const;
    // Why the ROM refused the last image ("" when it did not).
    std::string refusal() const;
    bool resetRequested() const;
    // Protocol errors of every DFU device the unit presented (ROM and bootloader).
    std::vector<std::string> protocolErrors() const;

    // The SocId block the ROM presents.
    std::vector<std::uint8_t> socIdBlock() const;
    std::vector<std::uint8_t> infoBlock(std::uint8_t variant) const;

private:
    struct Slot {
        std::string name;
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
    };
    std::shared_ptr<DfuDeviceModel> makeRom();
    std::shared_ptr<DfuDeviceModel> makeBootloader(std::uint8_t variant);
    std::shared_ptr<DfuDeviceModel> makeDevice(DfuDeviceModel::Identity identity,
                                               std::vector<DfuDeviceModel::Function> functions,
                                               const DfuDeviceModel::Faults& faults);
    DfuDeviceModel::Function flashFunction(const Slot& slot);
    std::uint8_t checkImage(std::uint8_t& variant);

    Am62UnitOptions options_;
    FlashModel flash_;
    std::string temporaryPath_;
    std::uint32_t flashSizeMiB_ = 0;
    std::vector<Slot> layout_;
    UmockdevUsbBus* bus_ = nullptr;
    int slot_ = 0;
    mutable std::mutex mutex_;
    std::shared_ptr<DfuDeviceModel> device_;
    std::vector<std::shared_ptr<DfuDeviceModel>> presented_;
    bool leftStateTaken_ = false;  // the first device had it; the next start afresh
    std::vector<std::uint8_t> image_;
    std::uint8_t imageVariant_ = 0;
    std::string bootedImage_;
    std::string refusal_;
    bool resetRequested_ = false;
};
