#include "tools/unitsim/At91Personality.h"

#include "tools/unitsim/At91Unit.h"
#include "tools/unitsim/LinkDropMonitor.h"
#include "tools/unitsim/SecureMonitor.h"
#include "tools/unitsim/StandardMonitor.h"
#include "tools/unitsim/UnitAppletHost.h"
#include "tools/unitsim/UnitSim.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

struct At91Settings {
    At91UnitConfig unit;
    std::string romText;  // empty: made from the ROM generation
    StandardMonitor::Settings standard;
};

OptionTable::Handler numberInto(std::uint32_t& target)
{
    return [&target](const std::string& value, std::string& error) {
        if (parseOptionNumber(value, target))
            return true;
        error = "bad number '" + value + "'";
        return false;
    };
}

bool parseWords(const std::string& value, std::uint32_t* words, std::size_t count, std::string& error)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t comma = value.find(',', start);
        const bool last = i + 1 == count;
        if ((comma == std::string::npos) != last ||
            !parseOptionNumber(value.substr(start, last ? std::string::npos : comma - start), words[i])) {
            error = "expected " + std::to_string(count) + " numbers separated by ','";
            return false;
        }
        start = comma + 1;
    }
    return true;
}

// The unit's reset takes its USB port away: end the simulator so that the
// host sees the line close.
void endOnReset()
{
    ::kill(::getpid(), SIGTERM);
}

}  // namespace

void registerAt91Personality(UnitSim& sim)
{
    auto settings = std::make_shared<At91Settings>();
    settings->unit.flashPath = "unitsim-flash.bin";
    OptionTable& options = sim.options();

    options.beginSection("AT91 unit (--personality at91)");
    options.add("--controller", "KIND", "sam9g20, sama5d3, sama5d2 or sama5d2-secure (default sama5d2)",
                [settings](const std::string& value, std::string& error) {
                    auto kind = controllerKindFromName(value);
                    if (!kind) {
                        error = "unknown controller '" + value + "'";
                        return false;
                    }
                    settings->unit.kind = *kind;
                    return true;
                });
    options.add("--secure-rom", "GEN", "ROM generation of a secure SAMA5D2: new (v1.6 on) or old (default new)",
                [settings](const std::string& value, std::string& error) {
                    if (value != "new" && value != "old") {
                        error = "expected new or old";
                        return false;
                    }
                    settings->unit.secureRom = value == "new" ? SecureRom::Newer : SecureRom::Older;
                    return true;
                });
    options.add("--secure-rom-text", "TEXT", "version text of the secure ROM (default v1.6 / v1.5 by generation)",
                [settings](const std::string& value, std::string& error) {
                    if (parseOptionText(value, settings->romText))
                        return true;
                    error = "bad escape in '" + value + "'";
                    return false;
                });
    options.add("--hardware-id", "ID", "board id shown on the PIO pins (default 0x1A)",
                [settings](const std::string& value, std::string& error) {
                    std::uint32_t id = 0;
                    if (!parseOptionNumber(value, id) || id > 0xFF) {
                        error = "expected a number up to 0xFF";
                        return false;
                    }
                    settings->unit.hardwareId = static_cast<std::uint8_t>(id);
                    return true;
                });
    options.add("--chip-version", "N", "low 5 bits of the chip id", numberInto(settings->unit.chipVersion));
    options.add("--pins", "B,C,D", "raw pin-level words of the id pin groups, replacing --hardware-id",
                [settings](const std::string& value, std::string& error) {
                    std::array<std::uint32_t, 3> words{};
                    if (!parseWords(value, words.data(), words.size(), error))
                        return false;
                    settings->unit.pinLevels = words;
                    return true;
                });
    options.add("--flash-file", "PATH", "file that holds the flash contents (default unitsim-flash.bin)",
                [settings](const std::string& value, std::string&) {
                    settings->unit.flashPath = value;
                    return true;
                });
    options.add("--flash-size", "BYTES", "flash size (default 32 MiB)", numberInto(settings->unit.flashSize));
    options.addFlag("--fresh-flash", "start with the whole flash erased",
                    [settings] { settings->unit.keepFlashContents = false; });
    options.addFlag("--flash-timing", "model page program and block erase times of a typical SPI NOR part",
                    [settings] { settings->unit.flashTiming = FlashModel::Timing::typicalSpiNor(); });
    options.add("--page-size", "BYTES", "page size the flash applet reports (default 256)",
                numberInto(settings->unit.pageSize));
    options.add("--erase-mask", "MASK", "erase support mask the flash applet reports (default 0x190)",
                numberInto(settings->unit.eraseMask));
    options.add("--buffer-size", "BYTES", "buffer size the flash applet reports (default 0x20000)",
                numberInto(settings->unit.bufferSize));
    options.add("--bscr", "VALUE", "boot sequence controller register", numberInto(settings->unit.bscr));
    options.add("--backup-words", "W1,W2,W3,W4", "the four backup-register boot words",
                [settings](const std::string& value, std::string& error) {
                    return parseWords(value, settings->unit.backupWords.data(), 4, error);
                });
    options.add("--fuses", "VALUE", "boot configuration word in the fuses", numberInto(settings->unit.fuses));
    options.add("--pll-a", "VALUE", "initial PLL A register", numberInto(settings->unit.pllA));
    options.addFlag("--faulty-applet", "the flash applet answers ERASE and WRITE with a failure status",
                    [settings] { settings->unit.faultyApplet = true; });
    options.addFlag("--pmc-never-ready", "the PMC never reports its clocks ready",
                    [settings] { settings->unit.pmcNeverReady = true; });

    sim.addPersonality({"at91", "a whole AT91 unit: monitor, registers, applets, flash in a file",
                        [settings](UnitSim& sim) {
                            At91Unit unit(settings->unit);
                            std::string error;
                            if (!unit.start(error)) {
                                std::fprintf(stderr, "miramend-unitsim: %s\n", error.c_str());
                                return 1;
                            }
                            unit.setLinkDropHandler(endOnReset);
                            if (settings->unit.kind != At91ControllerKind::SamA5D2Secure) {
                                StandardMonitor monitor(unit, settings->standard);
                                LinkDropMonitor guarded(monitor, unit);
                                return sim.servePty(guarded);
                            }
                            SecureMonitor::Settings secure;
                            secure.version = !settings->romText.empty() ? settings->romText
                                             : settings->unit.secureRom == SecureRom::Newer
                                                 ? "v1.6 Dec 13 2026"
                                                 : "v1.5 Dec 13 2026";
                            UnitAppletHost host(unit);
                            SecureMonitor monitor(host, secure);
                            LinkDropMonitor guarded(monitor, unit);
                            return sim.servePty(guarded);
                        }});
}
