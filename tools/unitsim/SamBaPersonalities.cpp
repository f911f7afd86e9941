/*
 * Fills one settings object from command-line options and builds a monitor from it when a
 * personality is started. The option handlers write into the shared object while the command line
 * is parsed; the personality lambdas keep the same object alive and read it only when they run.
 * Options therefore have to be parsed before a personality starts, and each start works on its own
 * copy of the settings.
 */
#include "tools/unitsim/SamBaPersonalities.h"

#include "tools/unitsim/UnitSim.h"

#include <memory>

namespace {

// The handler keeps a bare reference, so target must outlive it; here target lies in the settings
// object that the personality lambdas share.
OptionTable::Handler textInto(std::string& target)
{
    return [&target](const std::string& value, std::string& error) {
        if (parseOptionText(value, target))
            return true;
        error = "bad escape in '" + value + "'";
        return false;
    };
}

OptionTable::Handler chunkInto(std::uint32_t& target)
{
    return [&target](const std::string& value, std::string&) { return parseOptionNumber(value, target); };
}

// "SAPT=-11" puts '=' at index 4, leaves "-11" as the number and stores -11 under "SAPT". A later
// option for the same opcode replaces the earlier one.
bool parseForcedStatus(const std::string& value, std::map<std::string, std::int32_t>& into, std::string& error)
{
    const std::size_t equals = value.find('=');
    // A missing '=' gives npos, which differs from 4 too, so this one test covers both a wrong
    // opcode length and no status at all.
    if (equals != 4) {
        error = "expected OPCODE=STATUS, e.g. SAPT=-11";
        return false;
    }
    const std::string number = value.substr(equals + 1);
    // The sign is taken off here because the number is parsed into an unsigned magnitude.
    const bool negative = !number.empty() && number[0] == '-';
    std::uint32_t magnitude = 0;
    if (!parseOptionNumber(negative ? number.substr(1) : number, magnitude)) {
        error = "bad status '" + number + "'";
        return false;
    }
    // Negating as unsigned wraps instead of overflowing: 0u - 11 is 0xFFFFFFF5, which converts to
    // -11.
    into[value.substr(0, 4)] = static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
    return true;
}

}  // namespace

StandardMonitor::Settings SamBaMonitorSettings::standardFor(const UnitSim& sim) const
{
    // Work on a copy, so that the registered settings keep their packet size for the next caller.
    StandardMonitor::Settings settings = standard;
    if (!sim.settings().usbPacketStall)
        settings.usbPacketSize = 0;
    return settings;
}

SecureMonitor::Settings SamBaMonitorSettings::secureFor(const UnitSim& sim) const
{
    SecureMonitor::Settings settings = secure;
    if (!sim.settings().usbPacketStall)
        settings.usbPacketSize = 0;
    return settings;
}

std::shared_ptr<const SamBaMonitorSettings> registerSamBaPersonalities(UnitSim& sim)
{
    auto settings = std::make_shared<SamBaMonitorSettings>();
    OptionTable& options = sim.options();

    options.beginSection("Standard SAM-BA monitor (--personality standard, and at91 units)");
    // The help text takes its default from the fresh object, before parsing can change it.
    options.add("--version", "TEXT", "answer to \"V#\" (default \"" + settings->standard.version + "\")",
                textInto(settings->standard.version));
    options.add("--t-leftover", "TEXT", "bytes sent before the prompt that answers \"T#\"",
                textInto(settings->standard.terminalLeftover));
    options.addFlag("--terminal", "start in terminal mode (prompt after every command)",
                    [settings] { settings->standard.startInTerminalMode = true; });

    options.beginSection("Secure SAM-BA monitor (--personality secure, and secure at91 units but for --rom-version)");
    options.add("--rom-version", "TEXT", "ROM version bytes for RVER (default \"" + settings->secure.version + "\")",
                textInto(settings->secure.version));
    options.add("--send-chunk", "N", "send at most N bytes per reply of RMBX/RFIL (default: all asked)",
                chunkInto(settings->secure.sendChunk));
    options.add("--ask-chunk", "N", "ask for at most N bytes at a time in SAPT/SMBX/SFIL (default: all)",
                chunkInto(settings->secure.askChunk));
    options.add("--status", "OPCODE=STATUS", "answer OPCODE with STATUS, e.g. SAPT=-11 (repeatable)",
                [settings](const std::string& value, std::string& error) {
                    return parseForcedStatus(value, settings->secure.forcedStatus, error);
                });

    sim.addPersonality({"standard", "SAM-BA boot monitor of the ROM (SAM9G20, SAMA5D3, SAMA5D2)",
                        [settings](UnitSim& unit) {
                            // The monitor refers to the bus, so the bus is declared first and
                            // destroyed last.
                            const std::unique_ptr<MemoryBus> bus = unit.makeBus();
                            StandardMonitor monitor(*bus, settings->standardFor(unit));
                            return unit.servePty(monitor);
                        }});
    sim.addPersonality({"secure", "secure SAM-BA monitor of a SAMA5D2 in secure boot mode",
                        [settings](UnitSim& unit) {
                            const std::unique_ptr<MemoryBus> bus = unit.makeBus();
                            // Bus, host and monitor each refer to the one before, which fixes this
                            // order of declaration.
                            const std::unique_ptr<SecureAppletHost> host = unit.makeSecureHost(*bus);
                            SecureMonitor monitor(*host, settings->secureFor(unit));
                            return unit.servePty(monitor);
                        }});
    return settings;
}
