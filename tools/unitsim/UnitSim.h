// The simulator application: a table of options, a set of personalities
// (what the simulated unit is), and the unit model behind the monitors.
// Each part registers itself (see main.cpp); adding a personality or a unit
// model needs no change here.
#pragma once

#include "tools/unitsim/FaultPlan.h"
#include "tools/unitsim/MemoryBus.h"
#include "tools/unitsim/OptionTable.h"
#include "tools/unitsim/SecureAppletHost.h"
#include "tools/unitsim/SerialMonitor.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class UnitSim {
public:
    struct Personality {
        std::string name;
        std::string summary;
        // Plays the unit until stopped; the result is the exit status.
        std::function<int(UnitSim&)> run;
    };

    struct Settings {
        std::string personality = "standard";
        // Where the slave path is written (besides standard output).
        std::string pathFile;
        FaultPlan faults;
        // The default RAM completes a mailbox command on every jump.
        bool completeAppletsOnGo = true;
        // Print what the line carried (and what the unit did) at exit.
        bool reportStatistics = false;
        // The monitors' USB packet ends: an answer that fills its last
        // packet leaves that packet waiting for the next answer.
        bool usbPacketStall = true;
    };

    using BusFactory = std::function<std::unique_ptr<MemoryBus>()>;
    using SecureHostFactory = std::function<std::unique_ptr<SecureAppletHost>(MemoryBus&)>;

    UnitSim();

    OptionTable& options() { return options_; }
    Settings& settings() { return settings_; }
    const Settings& settings() const { return settings_; }

    bool addPersonality(Personality personality);
    const Personality* findPersonality(const std::string& name) const;

    // The unit model behind the serial monitors; the default is plain RAM.
    void setBusFactory(BusFactory factory) { busFactory_ = std::move(factory); }
    std::unique_ptr<MemoryBus> makeBus() const;
    // How the secure monitor treats applets; the default places them on the bus.
    void setSecureHostFactory(SecureHostFactory factory) { secureHostFactory_ = std::move(factory); }
    std::unique_ptr<SecureAppletHost> makeSecureHost(MemoryBus& bus) const;

    // Serves monitor on a new pseudo-terminal until SIGINT/SIGTERM/SIGHUP or
    // a fault closes the line; prints the slave path first.
    int servePty(SerialMonitor& monitor);
    // The same, but hands the slave path to ready (which may start what
    // uses it) in place of printing it; false from ready ends with status 1.
    using PtyReady = std::function<bool(const std::string& slavePath, std::string& error)>;
    int servePty(SerialMonitor& monitor, const PtyReady& ready);

    std::string usage(const std::string& program) const;
    // Parses the command line and runs the chosen personality.
    int main(int argc, const char* const* argv);

private:
    void registerCoreOptions();
    bool publishPath(const std::string& path, std::string& error) const;

    OptionTable options_;
    Settings settings_;
    std::vector<Personality> personalities_;
    BusFactory busFactory_;
    SecureHostFactory secureHostFactory_;
    bool helpRequested_ = false;
};
