#include "tools/unitsim/At91Personality.h"

#include "tools/unitsim/At91Unit.h"
#include "tools/unitsim/ChildCommand.h"
#include "tools/unitsim/UmockdevRestart.h"
#include "tools/unitsim/EmulatedUsbTty.h"
#include "tools/unitsim/LinkDropMonitor.h"
#include "tools/unitsim/SecureMonitor.h"
#include "tools/unitsim/StandardMonitor.h"
#include "tools/unitsim/UnitAppletHost.h"
#include "tools/unitsim/UnitSim.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <pthread.h>
#include <unistd.h>

namespace {

struct At91Settings {
    At91UnitConfig unit;
    std::string romText;  // empty: made from the ROM generation
    std::string usbTty;  // empty: a plain pseudo-terminal, its path printed
    std::string usbPort;  // with usbTty: the USB port path of its device (empty: none)
    bool worstFlashTiming = false;  // the flash part's maxima, chosen once the controller is known
    // Erase geometry given on the command line; otherwise the controller's part's.
    std::optional<std::uint32_t> eraseMask;
    std::optional<std::uint32_t> flashSector;
    std::vector<std::string> command;
    int argc = 0;
    char** argv = nullptr;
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

// The erase geometry of the board's flash part. The SAM9G20 boards carry a
// parallel NOR of the Spansion S29GL128P class: 128 uniform sectors of
// 128 KiB, erased by sector or as a whole chip, nothing smaller; the
// flash applet offers the sector, 512 pages of 256 bytes (mask bit 9). The
// others carry SPI NOR with 4 KiB sectors and 32 and 64 KiB blocks.
void applyFlashPart(At91Settings& settings)
{
    const bool parallelNor = settings.unit.kind == At91ControllerKind::Sam9G20;
    settings.unit.eraseMask = settings.eraseMask.value_or(parallelNor ? 1u << 9 : (1u << 4) | (1u << 7) | (1u << 8));
    settings.unit.flashSectorSize = settings.flashSector.value_or(parallelNor ? 128u * 1024 : 4096u);
}

// The unit's reset takes its USB port away: end the simulator so that the
// host sees the line close.
std::atomic<bool> gResetDone{false};
void endOnReset()
{
    gResetDone = true;
    ::kill(::getpid(), SIGTERM);
}

// Serves the monitor as USB serial port usbTty of an emulated machine, with
// the command (if any) running inside it; the result is the command's.
int serveOnUsbTty(UnitSim& sim, SerialMonitor& monitor, const At91Settings& settings)
{
    // Blocked before the testbed starts its threads, so that the stop
    // signals reach only the serving loop.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    EmulatedUsbTty port;
    ChildCommand command;
    std::string error;
    if (!port.open(error)) {
        std::fprintf(stderr, "miramend-unitsim: %s\n", error.c_str());
        return 1;
    }
    const int served = sim.servePty(monitor, [&](const std::string& slavePath, std::string& failure) {
        if (!port.add(settings.usbTty, slavePath, 0x03EB, 0x6124, failure, settings.usbPort))
            return false;
        std::fprintf(stderr, "miramend-unitsim: AT91 unit on /dev/%s (%s, UMOCKDEV_DIR=%s)\n",
                     settings.usbTty.c_str(), slavePath.c_str(), port.rootDir().c_str());
        if (settings.command.empty()) {
            // Programs join with the same UMOCKDEV_DIR and the preload library.
            std::printf("/dev/%s\n", settings.usbTty.c_str());
            std::fflush(stdout);
            return true;
        }
        return command.start(settings.command, failure);
    });
    if (!command.running() && settings.command.empty())
        return served;
    // After a reset of the unit the command sees the line close and ends by
    // itself; a stop from outside is passed on.
    if (!gResetDone)
        command.terminate();
    return command.wait();
}

void reportFlash(UnitSim& sim, At91Unit& unit)
{
    if (!sim.settings().reportStatistics)
        return;
    const FlashModel::Statistics& stats = unit.flash().statistics();
    std::fprintf(stderr,
                 "miramend-unitsim: stats: flash erased %llu bytes in %llu operations, programmed %llu bytes in %llu "
                 "operations, modelled busy %lld us\n",
                 static_cast<unsigned long long>(stats.bytesErased),
                 static_cast<unsigned long long>(stats.eraseOperations),
                 static_cast<unsigned long long>(stats.bytesProgrammed),
                 static_cast<unsigned long long>(stats.programOperations),
                 static_cast<long long>(stats.modelledBusyTime.count()));
    // Whether the host had any program run on the unit at all.
    std::fprintf(stderr, "miramend-unitsim: stats: applet calls %zu\n", unit.appletCalls().size());
}

}  // namespace

void registerAt91Personality(UnitSim& sim, std::shared_ptr<const SamBaMonitorSettings> monitors, int argc,
                             char** argv)
{
    auto settings = std::make_shared<At91Settings>();
    settings->unit.flashPath = "unitsim-flash.bin";
    settings->argc = argc;
    settings->argv = argv;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            settings->command.assign(argv + i + 1, argv + argc);
            break;
        }
    }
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
    options.add("--flash-timing", "PROFILE",
                "model page program and erase times: typical (a typical SPI NOR part) or worst (the datasheets' "
                "maxima: SPI NOR, parallel NOR on a SAM9G20)",
                [settings](const std::string& value, std::string& error) {
                    if (value == "typical") {
                        settings->unit.flashTiming = FlashModel::Timing::typicalSpiNor();
                        return true;
                    }
                    if (value == "worst") {
                        // The SAM9G20 boards carry parallel NOR, the others SPI NOR.
                        settings->worstFlashTiming = true;
                        return true;
                    }
                    error = "expected typical or worst";
                    return false;
                });
    options.add("--page-size", "BYTES", "page size the flash applet reports (default 256)",
                numberInto(settings->unit.pageSize));
    options.add("--erase-mask", "MASK",
                "erase support mask the flash applet reports (default: what the part offers, 0x200 on a "
                "SAM9G20, 0x190 on the others)",
                [settings](const std::string& value, std::string& error) {
                    std::uint32_t mask = 0;
                    if (!parseOptionNumber(value, mask)) {
                        error = "bad number '" + value + "'";
                        return false;
                    }
                    settings->eraseMask = mask;
                    return true;
                });
    options.add("--flash-sector", "BYTES",
                "the flash part's erase sector: an erase wipes every sector it touches (default 128 KiB on a "
                "SAM9G20, 4 KiB on the others)",
                [settings](const std::string& value, std::string& error) {
                    std::uint32_t size = 0;
                    if (!parseOptionNumber(value, size) || size == 0 || (size & (size - 1)) != 0) {
                        error = "expected a power of two";
                        return false;
                    }
                    settings->flashSector = size;
                    return true;
                });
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
    options.add("--usb-tty", "NAME",
                "appear as USB serial port /dev/NAME (03eb:6124) of an emulated machine (umockdev), joining the "
                "one this runs in; with -- COMMAND ... the command runs inside it",
                [settings](const std::string& value, std::string& error) {
                    if (value.empty() || value.find('/') != std::string::npos) {
                        error = "expected a device name such as ttyACM0";
                        return false;
                    }
                    settings->usbTty = value;
                    return true;
                });
    options.add("--usb-port", "PATH", "with --usb-tty: the USB port path of the port's device (e.g. 1-3)",
                [settings](const std::string& value, std::string& error) {
                    if (value.empty() || value.find('/') != std::string::npos || value.find('-') == std::string::npos) {
                        error = "expected a port path such as 1-3";
                        return false;
                    }
                    settings->usbPort = value;
                    return true;
                });
    options.addFlag("--pmc-never-ready", "the PMC never reports its clocks ready",
                    [settings] { settings->unit.pmcNeverReady = true; });
    options.add("--drop-link-at", "STEP:N",
                "the USB link goes away in the middle of the Nth erase, write or applet upload "
                "(erase:N, write:N, upload:N)",
                [settings](const std::string& value, std::string& error) {
                    const auto fault = parseStepFault(value);
                    if (!fault) {
                        error = "expected erase:N, write:N or upload:N with N from 1";
                        return false;
                    }
                    settings->unit.dropLink = *fault;
                    return true;
                });
    options.add("--fail-erase", "N", "the flash applet answers its Nth ERASE with a failure status",
                numberInto(settings->unit.failEraseAt));
    options.add("--fail-write", "N", "the flash applet answers its Nth WRITE with a failure status",
                numberInto(settings->unit.failWriteAt));
    options.add("--fail-read", "N", "the flash applet answers its Nth READ with a failure status",
                numberInto(settings->unit.failReadAt));
    options.add("--corrupt-byte", "OFFSET", "the flash stores the byte at OFFSET with its lowest bit flipped, "
                "silently",
                [settings](const std::string& value, std::string& error) {
                    std::uint32_t offset = 0;
                    if (!parseOptionNumber(value, offset)) {
                        error = "bad number '" + value + "'";
                        return false;
                    }
                    settings->unit.corruptByte = offset;
                    return true;
                });

    sim.addPersonality({"at91", "a whole AT91 unit: monitor, registers, applets, flash in a file",
                        [settings, monitors](UnitSim& sim) {
                            if (settings->usbTty.empty() && !settings->command.empty()) {
                                std::fprintf(stderr, "miramend-unitsim: -- COMMAND needs --usb-tty\n");
                                return 2;
                            }
                            if (!settings->usbTty.empty())
                                restartBehindUmockdevPreload({settings->argv, settings->argv + settings->argc});
                            applyFlashPart(*settings);
                            if (settings->worstFlashTiming)
                                settings->unit.flashTiming = settings->unit.kind == At91ControllerKind::Sam9G20
                                                                 ? FlashModel::Timing::worstParallelNor()
                                                                 : FlashModel::Timing::worstSpiNor();
                            At91Unit unit(settings->unit);
                            std::string error;
                            if (!unit.start(error)) {
                                std::fprintf(stderr, "miramend-unitsim: %s\n", error.c_str());
                                return 1;
                            }
                            unit.setLinkDropHandler(endOnReset);
                            if (settings->unit.kind != At91ControllerKind::SamA5D2Secure) {
                                StandardMonitor monitor(unit, monitors->standardFor(sim));
                                LinkDropMonitor guarded(monitor, unit);
                                const int status = settings->usbTty.empty() ? sim.servePty(guarded)
                                                                            : serveOnUsbTty(sim, guarded, *settings);
                                reportFlash(sim, unit);
                                return status;
                            }
                            SecureMonitor::Settings secure = monitors->secureFor(sim);
                            secure.version = !settings->romText.empty() ? settings->romText
                                             : settings->unit.secureRom == SecureRom::Newer
                                                 ? "v1.6 Dec 13 2026"
                                                 : "v1.5 Dec 13 2026";
                            UnitAppletHost host(unit);
                            SecureMonitor monitor(host, secure);
                            LinkDropMonitor guarded(monitor, unit);
                            const int status = settings->usbTty.empty() ? sim.servePty(guarded)
                                                                        : serveOnUsbTty(sim, guarded, *settings);
                            reportFlash(sim, unit);
                            return status;
                        }});
}
