#include "tools/unitsim/Am62Personality.h"

#include "dfu/DfuBootloaders.h"
#include "tools/unitsim/Am62Unit.h"
#include "tools/unitsim/CommandEnvironment.h"
#include "tools/unitsim/UmockdevRestart.h"
#include "tools/unitsim/UnitSim.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// A further unit on the same bus: its own port, flash file and boot delay,
// everything else as the first unit's.
struct ExtraUnit {
    std::uint8_t port = 0;
    std::string flashPath;
    std::optional<std::chrono::milliseconds> bootDelay;
};

struct Am62Settings {
    Am62UnitOptions unit;
    std::vector<ExtraUnit> extraUnits;
    bool faultsOnRom = false;
    DfuDeviceModel::Faults faults;
    std::vector<std::string> command;
    std::vector<std::string> arguments;  // the whole command line, for a restart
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

// "NAME:OFFSET[:EXTRA]" of a download fault; EXTRA is the fault's number
// (the status of an error, the poll timeout of a stuck device).
OptionTable::Handler downloadFaultInto(DfuDeviceModel::Faults& faults, DfuDeviceModel::DownloadFault::Kind kind,
                                       bool takesExtra)
{
    return [&faults, kind, takesExtra](const std::string& value, std::string& error) {
        const std::size_t first = value.find(':');
        const std::size_t second = first == std::string::npos ? first : value.find(':', first + 1);
        DfuDeviceModel::DownloadFault fault;
        fault.kind = kind;
        fault.function = value.substr(0, first);
        const std::string offset = first == std::string::npos ? "" : value.substr(first + 1, second - first - 1);
        std::uint32_t extra = 0;
        const bool extraOk = second == std::string::npos || (takesExtra && parseOptionNumber(value.substr(second + 1), extra));
        if (fault.function.empty() || !parseOptionNumber(offset, fault.offset) || !extraOk) {
            error = takesExtra ? "expected NAME:OFFSET[:NUMBER]" : "expected NAME:OFFSET";
            return false;
        }
        if (second != std::string::npos && kind == DfuDeviceModel::DownloadFault::Kind::Error) {
            if (extra == 0 || extra > 15)
                return error = "a DFU error status is 1 to 15", false;
            fault.status = static_cast<std::uint8_t>(extra);
        } else if (second != std::string::npos) {
            if (extra > 0xFFFFFF)
                return error = "a poll timeout has 24 bits", false;
            fault.pollMs = extra;
        }
        faults.downloadFault = fault;
        return true;
    };
}

// "STATE[:STATUS][:REPLIES]" of --am62-start-state; REPLIES is the number
// of status replies that still say busy (states 4 and 7, 3 unless given), or
// "forever" (state 4: hung, no USB reset helps).
bool parseStartState(const std::string& value, Am62UnitOptions& unit, std::string& error)
{
    std::vector<std::string> fields;
    for (std::size_t from = 0;;) {
        const std::size_t colon = value.find(':', from);
        fields.push_back(value.substr(from, colon - from));
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    std::uint32_t state = 0;
    std::uint32_t status = 0;
    std::uint32_t replies = 3;
    bool forever = false;
    bool ok = fields.size() <= 3 && parseOptionNumber(fields[0], state) && state <= 10;
    if (ok && fields.size() >= 2)
        ok = parseOptionNumber(fields[1], status) && status <= 15;
    if (ok && fields.size() == 3) {
        forever = fields[2] == "forever";
        ok = forever || parseOptionNumber(fields[2], replies);
    }
    if (!ok)
        return error = "expected STATE[:STATUS[:REPLIES|forever]], a DFU state 0 to 10 and a status 0 to 15", false;
    if (forever && state != 4)
        return error = "only dfuDNBUSY (4) can be busy for ever", false;
    unit.leftState = static_cast<std::uint8_t>(state);
    unit.leftStatus = static_cast<std::uint8_t>(status);
    const bool busy = state == 4 || state == 7;
    unit.leftBusyReplies = forever ? DfuDeviceModel::kBusyForEver : busy ? static_cast<int>(replies) : 0;
    return true;
}

volatile std::sig_atomic_t gStop = 0;
void onStopSignal(int)
{
    gStop = 1;
}

int runCommand(const std::vector<std::string>& command)
{
    std::vector<char*> argv;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    CommandEnvironment environment;
    const int spawned = posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environment.get());
    if (spawned != 0) {
        std::fprintf(stderr, "miramend-unitsim: cannot start %s: %s\n", argv[0], std::strerror(spawned));
        return 127;
    }
    int status = 0;
    bool forwarded = false;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return 127;
        // Stopped from outside: pass it on and wait, so the testbed is cleaned up.
        if (gStop != 0 && !forwarded) {
            kill(child, SIGTERM);
            forwarded = true;
        }
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int runAm62(Am62Settings& settings, UnitSim& sim)
{
    settings.unit.placement.replyLatency = sim.settings().faults.replyLatency;
    if (!UmockdevUsbBus::preloadActive())
        restartBehindUmockdevPreload(settings.arguments);
    if (settings.faultsOnRom)
        settings.unit.romFaults = settings.faults;
    else
        settings.unit.bootloaderFaults = settings.faults;

    // Declared before the bus, so the bus (whose handlers call into the
    // units) goes first.
    // Several units wait for their flash at once, as on a real bench.
    settings.unit.placement.ownThread = !settings.extraUnits.empty();
    std::vector<std::unique_ptr<Am62Unit>> units;
    units.push_back(std::make_unique<Am62Unit>(settings.unit));
    for (const ExtraUnit& extra : settings.extraUnits) {
        Am62UnitOptions options = settings.unit;
        options.placement.port = extra.port;
        options.flashPath = extra.flashPath;
        options.keepFlash = true;
        if (extra.bootDelay)
            options.bootDelay = *extra.bootDelay;
        units.push_back(std::make_unique<Am62Unit>(options));
    }
    Am62Unit& unit = *units.front();
    UmockdevUsbBus bus;
    if (!bus.started()) {
        std::fprintf(stderr, "miramend-unitsim: no emulated USB bus: %s\n", bus.failure().c_str());
        return 1;
    }
    std::string error;
    for (const std::unique_ptr<Am62Unit>& each : units) {
        if (!each->plugInto(bus, error)) {
            std::fprintf(stderr, "miramend-unitsim: %s\n", error.c_str());
            return 1;
        }
    }
    std::fprintf(stderr, "miramend-unitsim: AM62 unit on the emulated USB bus (UMOCKDEV_DIR=%s), flash %s\n",
                 bus.rootDir().c_str(), unit.flash().path().c_str());
    for (const ExtraUnit& extra : settings.extraUnits)
        std::fprintf(stderr, "miramend-unitsim: AM62 unit at port %u-%u, flash %s\n",
                     settings.unit.placement.busNumber, extra.port, extra.flashPath.c_str());
    int result = 0;
    // A handler, not SIG_IGN: the command starts with the default actions.
    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    if (settings.command.empty()) {
        // No command: serve until stopped; programs join with the same
        // UMOCKDEV_DIR and LD_PRELOAD=libumockdev-preload.so.0.
        while (gStop == 0)
            pause();
    } else {
        result = runCommand(settings.command);
    }
    if (const std::string booted = unit.bootedImage(); !booted.empty())
        std::fprintf(stderr, "miramend-unitsim: the ROM booted %s\n", booted.c_str());
    if (const std::string refused = unit.refusal(); !refused.empty())
        std::fprintf(stderr, "miramend-unitsim: the ROM refused an image: %s\n", refused.c_str());
    if (unit.resetRequested())
        std::fprintf(stderr, "miramend-unitsim: the unit was reset\n");
    std::vector<std::string> protocolErrors;
    for (const std::unique_ptr<Am62Unit>& each : units) {
        for (const std::string& error : each->protocolErrors())
            protocolErrors.push_back(error);
    }
    for (const std::string& error : protocolErrors)
        std::fprintf(stderr, "miramend-unitsim: DFU protocol error: %s\n", error.c_str());
    if (sim.settings().reportStatistics) {
        const FlashModel::Statistics& stats = unit.flash().statistics();
        std::fprintf(stderr,
                     "miramend-unitsim: stats: line bytes from host and to host %llu, flash erased %llu bytes in %llu "
                     "operations, programmed %llu bytes in %llu operations, modelled busy %lld us, DFU protocol "
                     "errors %zu\n",
                     static_cast<unsigned long long>(bus.bytesCarried()),
                     static_cast<unsigned long long>(stats.bytesErased),
                     static_cast<unsigned long long>(stats.eraseOperations),
                     static_cast<unsigned long long>(stats.bytesProgrammed),
                     static_cast<unsigned long long>(stats.programOperations),
                     static_cast<long long>(stats.modelledBusyTime.count()), protocolErrors.size());
    }
    return result;
}

}  // namespace

int registerAm62Personality(UnitSim& sim, int argc, char** argv)
{
    auto settings = std::make_shared<Am62Settings>();
    int own = argc;
    for (int i = 0; i < argc; ++i) {
        settings->arguments.emplace_back(argv[i]);
        if (own == argc && std::strcmp(argv[i], "--") == 0)
            own = i;
    }
    for (int i = own + 1; i < argc; ++i)
        settings->command.emplace_back(argv[i]);

    OptionTable& options = sim.options();
    options.beginSection("AM62 unit on an emulated USB bus (--personality am62 [options] [-- COMMAND ...])");
    options.add("--am62-soc", "TYPE", "gp, hsfs or hsse (default hsfs)", [settings](const std::string& v, std::string& e) {
        if (v == "gp")
            settings->unit.soc = Am62UnitOptions::Soc::Gp;
        else if (v == "hsfs")
            settings->unit.soc = Am62UnitOptions::Soc::HsFs;
        else if (v == "hsse")
            settings->unit.soc = Am62UnitOptions::Soc::HsSe;
        else
            return e = "unknown SoC type '" + v + "'", false;
        return true;
    });
    options.add("--am62-key", "KEY", "customer key of an HS-SE unit: ktr, brightline or 128 hex digits",
                [settings](const std::string& v, std::string& e) {
                    if (v == "ktr")
                        settings->unit.customerKeyHash = std::string(kKnownCustomerKeyHashes[0]);
                    else if (v == "brightline")
                        settings->unit.customerKeyHash = std::string(kKnownCustomerKeyHashes[1]);
                    else if (v.size() == 128 && v.find_first_not_of("0123456789abcdef") == std::string::npos)
                        settings->unit.customerKeyHash = v;
                    else
                        return e = "expected ktr, brightline or 128 lowercase hex digits", false;
                    return true;
                });
    options.add("--am62-hardware-id", "ID", "board id reported in INFO (default 0x25)",
                [settings](const std::string& v, std::string& e) {
                    std::uint32_t id = 0;
                    if (!parseOptionNumber(v, id) || id > 0xFF)
                        return e = "bad hardware id '" + v + "'", false;
                    settings->unit.hardwareId = static_cast<std::uint8_t>(id);
                    return true;
                });
    options.add("--am62-flash-mib", "N", "flash size in MiB (default: the board's)", numberInto(settings->unit.flashSizeMiB));
    options.add("--am62-flash", "FILE", "flash contents file (default: a temporary file)",
                [settings](const std::string& v, std::string&) {
                    settings->unit.flashPath = v;
                    settings->unit.keepFlash = true;
                    return true;
                });
    options.addFlag("--am62-flash-timing", "model page program and sector erase times of a typical SPI NOR part",
                    [settings] { settings->unit.flashTiming = FlashModel::Timing::typicalSpiNor(); });
    options.addFlag("--am62-in-bootloader", "the unit already runs the bootloader (no boot ROM)",
                    [settings] { settings->unit.startInBootloader = true; });
    options.addFlag("--am62-foreign-bootloader", "the running bootloader is not ours (wrong INFO magic)",
                    [settings] { settings->unit.foreignBootloader = true; });
    options.add("--am62-boot-delay-ms", "MS", "time from the ROM leaving to the bootloader appearing (default 200)",
                [settings](const std::string& v, std::string& e) {
                    std::uint32_t ms = 0;
                    if (!parseOptionNumber(v, ms))
                        return e = "bad number '" + v + "'", false;
                    settings->unit.bootDelay = std::chrono::milliseconds(ms);
                    return true;
                });
    options.addFlag("--am62-never-returns", "the bootloader never comes back after the download",
                    [settings] { settings->unit.bootloaderNeverReturns = true; });
    options.add("--am62-returns-at-port", "N", "the bootloader comes up at port N of the root hub, not the unit's own",
                [settings](const std::string& v, std::string& e) {
                    std::uint32_t n = 0;
                    if (!parseOptionNumber(v, n) || n == 0 || n > 127)
                        return e = "bad port number '" + v + "'", false;
                    settings->unit.bootloaderPort = static_cast<std::uint8_t>(n);
                    return true;
                });
    options.add("--am62-start-state", "STATE[:STATUS[:REPLIES|forever]]",
                "the first DFU device starts in this state and status, as a run that ended early left it; in "
                "dfuDNBUSY (4) or dfuMANIFEST (7) it still says so for REPLIES status requests (default 3, 50 ms "
                "apart), or in dfuDNBUSY for ever, through USB resets; a boot ROM in dfuMANIFEST-WAIT-RESET (8) "
                "holds the whole bootloader, which the USB reset starts",
                [settings](const std::string& v, std::string& e) { return parseStartState(v, settings->unit, e); });
    options.addFlag("--am62-faults-on-rom", "apply the DFU faults below to the boot ROM (default: the bootloader)",
                    [settings] { settings->faultsOnRom = true; });
    options.add("--am62-stall", "REQ[:SKIP[:COUNT]]",
                "stall DFU request REQ (1 DNLOAD, 2 UPLOAD, 3 GETSTATUS, 6 ABORT) after SKIP of them, COUNT times",
                [settings](const std::string& v, std::string& e) {
                    unsigned request = 0;
                    int skip = 0;
                    int count = -1;
                    if (std::sscanf(v.c_str(), "%u:%d:%d", &request, &skip, &count) < 1 || request > 7)
                        return e = "expected REQ[:SKIP[:COUNT]]", false;
                    settings->faults.stallRequest = static_cast<int>(request);
                    settings->faults.stallSkip = skip;
                    settings->faults.stallCount = count;
                    return true;
                });
    options.add("--am62-vendor-error", "INDEX", "end every download in dfuERROR, status 11, string INDEX",
                [settings](const std::string& v, std::string& e) {
                    std::uint32_t index = 0;
                    if (!parseOptionNumber(v, index) || index > 255)
                        return e = "bad string index '" + v + "'", false;
                    settings->faults.finalErrorStatus = 11;
                    settings->faults.finalErrorString = static_cast<std::uint8_t>(index);
                    return true;
                });
    options.addFlag("--am62-short-status", "answer GETSTATUS with 5 bytes", [settings] { settings->faults.shortStatus = true; });
    options.add("--am62-download-delay-ms", "MS", "hold each DNLOAD answer MS milliseconds (5 on the ROM: a slow download)",
                [settings](const std::string& v, std::string& e) {
                    std::uint32_t ms = 0;
                    if (!parseOptionNumber(v, ms))
                        return e = "bad number '" + v + "'", false;
                    settings->faults.downloadDelay = std::chrono::milliseconds(ms);
                    return true;
                });
    options.addFlag("--am62-not-tolerant",
                    "not manifestation tolerant: blocks pass dfuDNBUSY, a download ends in dfuMANIFEST-WAIT-RESET "
                    "until a USB reset",
                    [settings] { settings->unit.manifestationTolerant = false; });
    options.add("--am62-poll-timeout-ms", "MS",
                "bwPollTimeout of every status, blocks pass dfuDNBUSY; a status request before it has passed, or "
                "any request while busy, is a protocol error",
                [settings](const std::string& v, std::string& e) {
                    std::uint32_t ms = 0;
                    if (!parseOptionNumber(v, ms) || ms > 0xFFFFFF)
                        return e = "bad poll timeout '" + v + "'", false;
                    settings->unit.pollTimeoutMs = ms;
                    return true;
                });
    std::string defects;
    for (const SocIdDefectName& entry : socIdDefectNames())
        defects += (defects.empty() ? "" : ", ") + std::string(entry.name);
    options.add("--am62-socid", "DEFECT", "the ROM serves a broken SocId block: " + defects,
                [settings](const std::string& v, std::string& e) {
                    for (const SocIdDefectName& entry : socIdDefectNames()) {
                        if (v == entry.name) {
                            settings->unit.socIdDefect = entry.defect;
                            return true;
                        }
                    }
                    return e = "unknown SocId defect '" + v + "'", false;
                });
    using Kind = DfuDeviceModel::DownloadFault::Kind;
    options.add("--am62-error-at", "NAME:OFFSET[:STATUS]",
                "the block of interface NAME that holds byte OFFSET ends in dfuERROR (status 6 unless given)",
                downloadFaultInto(settings->faults, Kind::Error, true));
    options.add("--am62-busy-at", "NAME:OFFSET[:POLL_MS]",
                "from that block on the device stays in dfuDNBUSY (poll timeout 1000 ms unless given)",
                downloadFaultInto(settings->faults, Kind::StuckBusy, true));
    options.add("--am62-vanish-at", "NAME:OFFSET",
                "the device leaves the bus instead of answering that block (OFFSET = length: the final block)",
                downloadFaultInto(settings->faults, Kind::Vanish, false));
    options.add("--am62-silent-at", "NAME:OFFSET",
                "from that block on the device answers no request (the host's transfers time out)",
                downloadFaultInto(settings->faults, Kind::Silent, false));
    options.add("--am62-corrupt-at", "NAME:OFFSET", "the byte at OFFSET is stored with its lowest bit flipped",
                downloadFaultInto(settings->faults, Kind::CorruptByte, false));
    options.add("--am62-port", "N", "port of the root hub the unit hangs on (default 1)",
                [settings](const std::string& v, std::string& e) {
                    std::uint32_t n = 0;
                    if (!parseOptionNumber(v, n) || n == 0 || n > 127)
                        return e = "bad port number '" + v + "'", false;
                    settings->unit.placement.port = static_cast<std::uint8_t>(n);
                    return true;
                });
    options.add("--am62-unit", "PORT:FILE[:BOOT_MS]",
                "one more unit on the bus, at PORT with flash FILE (and its own boot delay), else as the first; "
                "repeatable",
                [settings](const std::string& v, std::string& e) {
                    const std::size_t first = v.find(':');
                    const std::size_t last = v.rfind(':');
                    ExtraUnit extra;
                    std::uint32_t port = 0;
                    std::uint32_t delay = 0;
                    const bool hasDelay = last != first && parseOptionNumber(v.substr(last + 1), delay);
                    const std::size_t fileEnd = hasDelay ? last : v.size();
                    if (first != std::string::npos)
                        extra.flashPath = v.substr(first + 1, fileEnd - first - 1);
                    if (first == std::string::npos || !parseOptionNumber(v.substr(0, first), port) || port == 0 ||
                        port > 127 || extra.flashPath.empty())
                        return e = "expected PORT:FILE[:BOOT_MS]", false;
                    extra.port = static_cast<std::uint8_t>(port);
                    if (hasDelay)
                        extra.bootDelay = std::chrono::milliseconds(delay);
                    settings->extraUnits.push_back(extra);
                    return true;
                });
    options.add("--am62-bus", "N", "USB bus number (default 1)", [settings](const std::string& v, std::string& e) {
        std::uint32_t n = 0;
        if (!parseOptionNumber(v, n) || n == 0 || n > 127)
            return e = "bad bus number '" + v + "'", false;
        settings->unit.placement.busNumber = static_cast<std::uint8_t>(n);
        return true;
    });

    sim.addPersonality({"am62", "TI AM62 unit on an emulated USB bus: boot ROM, then the bootloader over DFU",
                        [settings](UnitSim& sim) { return runAm62(*settings, sim); }});
    return own;
}
