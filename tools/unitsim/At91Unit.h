// A whole simulated AT91 unit behind the monitor's memory interface: RAM,
// the registers the bring-up sequences touch (chip id, PIO pin levels with
// the board's hardware id, PMC status, reset controller), and uploaded
// applets run through their mailbox against a NOR flash model and the
// boot-configuration words and fuses.
#pragma once

#include "tools/unitsim/At91Controller.h"
#include "tools/unitsim/DramController.h"
#include "tools/unitsim/FlashModel.h"
#include "tools/unitsim/MemoryBus.h"
#include "tools/unitsim/RamBus.h"

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The unit's steps that a fault can be tied to.
enum class UnitStep : std::uint8_t { Erase, Write, Upload, Read };

struct StepFault {
    UnitStep step = UnitStep::Erase;
    std::uint32_t nth = 0;  // counted from 1; 0: never
};

struct At91UnitConfig {
    At91ControllerKind kind = At91ControllerKind::SamA5D2;
    SecureRom secureRom = SecureRom::Newer;  // secure SAMA5D2 only
    std::uint8_t hardwareId = 0x1A;
    std::uint32_t chipVersion = 0;  // low 5 bits of the chip id
    // Raw pin-level words per pin group, replacing the ones made from hardwareId.
    std::optional<std::array<std::uint32_t, 3>> pinLevels;

    std::string flashPath;  // empty: no flash (INITIALIZE of a flash applet fails)
    std::uint32_t flashSize = 32u << 20;
    bool keepFlashContents = true;
    FlashModel::Timing flashTiming{};
    // The part's erase sector: every erase wipes the whole sectors it
    // touches (1: exactly the bytes asked for).
    std::uint32_t flashSectorSize = 1;
    // Geometry the flash applet reports.
    std::uint32_t pageSize = 256;
    std::uint32_t eraseMask = (1u << 4) | (1u << 7) | (1u << 8);  // 4, 32, 64 KiB at 256-byte pages
    std::uint32_t bufferSize = 0x20000;

    // Boot configuration: BSCR, the four backup words, the fuse word.
    std::uint32_t bscr = 0;
    std::array<std::uint32_t, 4> backupWords{};
    std::uint32_t fuses = 0;
    std::uint32_t pllA = 0;  // initial PLL A register
    // Further words with a value at power-on (address, value).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> presetWords;
    // Clocks take time: after each write to the PMC its status shows no
    // ready bit for this many reads.
    std::uint32_t pmcSettleReads = 1;

    // Faults: ERASE and WRITE answer with a failure status; the PMC never
    // reports its clocks ready.
    bool faultyApplet = false;
    bool pmcNeverReady = false;
    // The USB link goes away in the middle of the nth step of the kind: half
    // of the erase block or of the pages is done, or half of the first piece
    // of an applet image has arrived.
    StepFault dropLink;
    // The nth ERASE (WRITE) command of the flash applet answers with a
    // failure status and does nothing (0: never).
    std::uint32_t failEraseAt = 0;
    std::uint32_t failWriteAt = 0;
    // The nth READ command answers with a failure status (0: never).
    std::uint32_t failReadAt = 0;
    // Flash offset whose byte is stored with its lowest bit flipped whenever
    // it is programmed, and nobody told.
    std::optional<std::uint32_t> corruptByte;
};

// "erase:N", "write:N" or "upload:N".
std::optional<StepFault> parseStepFault(const std::string& text);

class At91Unit : public MemoryBus {
public:
    // Status values the simulated applets answer with.
    static constexpr std::uint32_t kStatusOk = 0;
    static constexpr std::uint32_t kStatusFailed = 0x0F;
    static constexpr std::uint32_t kStatusBadArgument = 0x02;

    struct WordAccess {
        bool write;
        std::uint32_t address;
        std::uint32_t value;
    };
    struct AppletCall {
        std::string applet;  // marker id of the image
        SimAppletRole role;
        std::uint32_t command;
        std::array<std::uint32_t, 30> arguments;
        std::uint32_t status;
    };

    explicit At91Unit(At91UnitConfig config);

    // Opens the flash file; false when that fails.
    bool start(std::string& error);

    void readBlock(std::uint32_t address, std::uint8_t* data, std::size_t length) override;
    void writeBlock(std::uint32_t address, const std::uint8_t* data, std::size_t length) override;
    void go(std::uint32_t address) override;
    std::uint32_t readWord(std::uint32_t address) override;
    void writeWord(std::uint32_t address, std::uint32_t value) override;

    // The secure ROM's check of an uploaded image: 0, or -11 (CMAC
    // authentication error) for an image it cannot authenticate, such as one
    // for the other ROM generation.
    std::int32_t authenticateSecureImage(const std::uint8_t* image, std::size_t size) const;

    // Called once when the unit resets (reset applet, reset controller):
    // the USB link goes away.
    void setLinkDropHandler(std::function<void()> handler);
    bool linkDropped() const;

    const At91UnitConfig& config() const { return config_; }
    FlashModel& flash() { return flash_; }
    void setFaultyApplet(bool faulty);
    // The applet of this role answers INITIALIZE with a failure status
    // (none: every applet initialises).
    void refuseInitialize(std::optional<SimAppletRole> role);
    // What the flash applet's next initialisations report.
    void setFlashGeometry(std::uint32_t pageSize, std::uint32_t eraseMask, std::uint32_t bufferSize);

    std::vector<WordAccess> wordAccesses() const;
    std::vector<AppletCall> appletCalls() const;
    void clearLogs();
    std::uint32_t fuses() const;
    std::uint32_t bootConfig(std::uint32_t index) const;
    // Whether external RAM holds what is written, and if not, why not
    // (empty when it does; units without a modelled RAM controller say so).
    bool externalRamUp() const;
    std::string externalRamState() const;

private:
    std::uint32_t pinLevels(std::size_t group) const;
    bool registerRead(std::uint32_t address, std::uint32_t& value);
    void runApplet(const SimAppletImage& image, std::uint32_t loadAddress);
    std::uint32_t runCommand(const SimAppletImage& image, std::uint32_t command,
                             const std::array<std::uint32_t, 30>& arguments, std::array<std::uint32_t, 30>& results);
    std::uint32_t flashCommand(std::uint32_t command, const std::array<std::uint32_t, 30>& arguments,
                               std::array<std::uint32_t, 30>& results);
    std::uint32_t bootConfigCommand(std::uint32_t command, const std::array<std::uint32_t, 30>& arguments,
                                    std::array<std::uint32_t, 30>& results);
    void dropLink();
    void noteWrite(std::uint32_t address, std::size_t length);
    // Counts one more step of the kind; the result is its number.
    std::uint32_t countStep(UnitStep step);
    // Whether the link drops in the middle of that step.
    bool dropsAt(UnitStep step, std::uint32_t count) const;
    bool isAppletLoadAddress(std::uint32_t address) const;
    // External RAM behind a controller that is not set up: writes are lost
    // and reads give garbage. Both return false for other addresses.
    bool dropsExternalWrite(std::uint32_t address, std::size_t length);
    bool readsExternalGarbage(std::uint32_t address, std::uint8_t* data, std::size_t length) const;

    At91UnitConfig config_;
    const At91ControllerInfo& info_;
    RamBus ram_{false};
    std::unique_ptr<DramController> dram_;
    FlashModel flash_;
    mutable std::mutex mutex_;  // logs and state read by tests from another thread
    std::map<std::uint32_t, std::uint32_t> writtenRegions_;  // start -> end, to size uploaded images
    std::vector<WordAccess> wordAccesses_;
    std::vector<AppletCall> appletCalls_;
    std::array<std::uint32_t, 6> bootConfig_{};
    bool internalRcActive_ = false;
    std::uint32_t pmcSettling_ = 0;  // status reads left before the PMC is ready again
    std::array<std::uint32_t, 4> stepCounts_{};  // per UnitStep
    std::optional<SimAppletRole> refusedInitialize_;
    bool linkDropped_ = false;
    std::function<void()> linkDropHandler_;
};
