// The external RAM controller of a simulated AT91 unit: the SAM9G20's SDRAM
// controller (SDRAMC) or the SAMA5D3/SAMA5D2 multiport DDR controller
// (MPDDRC). As on the chip, the memory behind it works only after the
// datasheet's initialisation sequence: the commands in their order, the
// number of auto-refreshes, the mode-register loads to the right banks and
// with the DLL and OCD settings of the moment, the normal-mode command, and a
// running refresh timer. Until then a write to external RAM is lost and a
// read gives garbage; a command out of order spoils the sequence until it
// starts again with a NOP.
#pragma once

#include "tools/unitsim/At91Controller.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

class DramController {
public:
    enum class Family : std::uint8_t { Sdramc, Mpddrc };
    // Values of the MODE field of the controllers' mode register (the same
    // in both families; 6 is deep power-down on the SDRAMC, the DDR3 ZQ
    // calibration command on the MPDDRC).
    enum Command : std::uint8_t { Normal = 0, Nop = 1, Precharge = 2, LoadMode = 3, Refresh = 4, ExtendedLoadMode = 5,
                                  Calibrate = 6 };

    // One command of an initialisation sequence: the bank its write access
    // must select (-1: any), and bits the configuration register must hold.
    struct Step {
        Command command;
        std::int8_t bank = -1;
        std::uint32_t configMask = 0;
        std::uint32_t configValue = 0;
        // This step may be repeated (extra auto-refreshes do no harm).
        bool repeatable = false;
    };

    // The controller of this kind, or nullptr when the simulator offers no
    // register access to it (the secure SAMA5D2).
    static std::unique_ptr<DramController> forController(At91ControllerKind kind);

    DramController(Family family, std::uint32_t base);

    // External RAM: chip select 1 / the DDR chip select at 0x20000000.
    static bool inWindow(std::uint32_t address);
    bool ownsRegister(std::uint32_t address) const;
    void registerWritten(std::uint32_t address, std::uint32_t value);

    // A write access to external RAM: in a command mode it issues the
    // command; true only when the memory is up and the data is stored.
    bool writeAccess(std::uint32_t address);
    // Whether reads return what was stored.
    bool memoryUp() const;
    // What a read of memory that is not up returns: the same for the same
    // address, unlike anything written.
    static std::uint8_t garbage(std::uint32_t address);

    // The reason the memory is not up (empty when it is).
    std::string state() const;

private:
    std::span<const Step> sequence() const;
    void issue(Command command, std::uint32_t address);
    int bankOf(std::uint32_t address) const;

    Family family_;
    std::uint32_t base_;
    std::uint32_t mode_ = Normal;
    std::uint32_t config_ = 0;
    std::uint32_t refresh_ = 0;
    std::uint32_t device_ = 0;  // MPDDRC memory device register
    std::size_t next_ = 0;      // next step of the sequence
    bool spoiled_ = false;
    bool initialised_ = false;
    std::string spoiledBy_;
};
