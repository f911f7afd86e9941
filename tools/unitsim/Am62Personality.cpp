#include "tools/unitsim/Am62Personality.h"

#include "dfu/DfuBootloaders.h"
#include "tools/unitsim/Am62Unit.h"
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
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";

struct Am62Settings {
    Am62UnitOptions unit;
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

// libusb in this process and its children reaches the emulated bus only
// behind the umockdev preload library: restart under it once.
void restartBehindPreload(const std::vector<std::string>& arguments)
{
    if (std::getenv("MIRAMEND_UMOCKDEV_RESTARTED") != nullptr)
        return;
    std::string preload = kPreload;
    if (const char* current = std::getenv("LD_PRELOAD"); current != nullptr && *current != '\0')
        preload += std::string(":") + current;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // A sanitizer build refuses to start behind a preloaded library otherwise.
    std::string asan = "verify_asan_link_order=0";
    if (const char* options = std::getenv("ASAN_OPTIONS"); options != nullptr && *options != '\0')
        asan = std::string(options) + ":" + asan;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    setenv("MIRAMEND_UMOCKDEV_RESTARTED", "1", 1);
    std::vector<char*> argv;
    for (const std::string& word : arguments)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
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
    const int spawned = posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ);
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
        restartBehindPreload(settings.arguments);
    if (settings.faultsOnRom)
        settings.unit.romFaults = settings.faults;
    else
        settings.unit.bootloaderFaults = settings.faults;

    // Declared before the bus, so the bus (whose handlers call into the
    // unit) goes first.
    Am62Unit unit(settings.unit);
    UmockdevUsbBus bus;
    if (!bus.started()) {
        std::fprintf(stderr, "miramend-unitsim: no emulated USB bus: %s\n", bus.failure().c_str());
        return 1;
    }
    std::string error;
    if (!unit.plugInto(bus, error)) {
        std::fprintf(stderr, "miramend-unitsim: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "miramend-unitsim: AM62 unit on the emulated USB bus (UMOCKDEV_DIR=%s), flash %s\n",
                 bus.rootDir().c_str(), unit.flash().path().c_str());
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
    if (sim.settings().reportStatistics) {
        const FlashModel::Statistics& stats = unit.flash().statistics();
        std::fprintf(stderr,
                     "miramend-unitsim: stats: line bytes from host and to host %llu, flash erased %llu bytes in %llu "
                     "operations, programmed %llu bytes in %llu operations, modelled busy %lld us\n",
                     static_cast<unsigned long long>(bus.bytesCarried()),
                     static_cast<unsigned long long>(stats.bytesErased),
                     static_cast<unsigned long long>(stats.eraseOperations),
                     static_cast<unsigned long long>(stats.bytesProgrammed),
                     static_cast<unsigned long long>(stats.programOperations),
                     static_cast<long long>(stats.modelledBusyTime.count()));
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
