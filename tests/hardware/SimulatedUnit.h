// A simulated AT91 unit in process, with a connected link to it: the unit
// model, its monitor (standard, or secure with the ROM's applet check), and
// a flash file in a temporary folder.
#pragma once

#include "samba/SecureSamBaLink.h"
#include "samba/StandardSamBaLink.h"
#include "tests/hardware/MonitorTty.h"
#include "tools/unitsim/At91Unit.h"
#include "tools/unitsim/LinkDropMonitor.h"
#include "tools/unitsim/SecureMonitor.h"
#include "tools/unitsim/StandardMonitor.h"
#include "tools/unitsim/UnitAppletHost.h"

#include <functional>
#include <memory>
#include <string>

class SimulatedUnit {
public:
    // What the standard monitor reaches in place of the unit itself (tests
    // plant a host's mistakes there).
    using BusWrap = std::function<std::unique_ptr<MemoryBus>(At91Unit&)>;

    // secureVersion: the ROM's version text (secure units only).
    explicit SimulatedUnit(At91UnitConfig config, std::string secureVersion = "v1.6 Dec 13 2026",
                           const BusWrap& wrap = {});
    ~SimulatedUnit();

    // Connects the link as link detection would; false on failure.
    bool connect();

    At91Unit& unit() { return *unit_; }
    SamBaLink& link() { return *link_; }
    StandardSamBaLink& standardLink() { return static_cast<StandardSamBaLink&>(*link_); }
    SecureSamBaLink& secureLink() { return static_cast<SecureSamBaLink&>(*link_); }
    MonitorTty& tty() { return *tty_; }
    const std::string& flashPath() const { return flashPath_; }
    // Contents of the flash file as it is on disk.
    ByteBuffer flashFile() const;

private:
    std::string directory_;
    std::string flashPath_;
    std::unique_ptr<At91Unit> unit_;
    std::unique_ptr<MemoryBus> wrapped_;
    std::unique_ptr<StandardMonitor> standardMonitor_;
    std::unique_ptr<UnitAppletHost> host_;
    std::unique_ptr<SecureMonitor> secureMonitor_;
    std::unique_ptr<LinkDropMonitor> guarded_;
    MonitorTty* tty_ = nullptr;
    std::unique_ptr<SamBaLink> link_;
};
