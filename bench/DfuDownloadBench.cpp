// Writes the same bytes to the "root" interface of a simulated AM62
// bootloader, once with DfuInterface::download and once with Debian's
// dfu-util (-a root -D), in the same run on the same emulated USB bus, and
// prints the times and the median ratio. Each side runs as its own process
// started the same way, so both pay for start-up and enumeration alike.
//
//   bench_dfu_download [--mib N] [--rounds N]
#include "base/Time.h"
#include "dfu/DfuUtils.h"
#include "tools/unitsim/Am62Unit.h"
#include "tools/unitsim/UmockdevRestart.h"
#include "tools/unitsim/UmockdevUsbBus.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr std::uint32_t kRootOffset = 0x00200000;  // "root" of the 32 MiB AM62 layout

// The client side: our download of FILE to "root". Prints the seconds the
// download itself took.
int runClient(const char* path)
{
    std::ifstream file(path, std::ios::binary);
    // The whole file is in memory before the clock starts, so the printed seconds leave out
    // reading it.
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    libusb_context* raw = nullptr;
    if (libusb_init(&raw) != LIBUSB_SUCCESS)
        return 1;
    // Declared before the list, so the devices and interfaces in the list are destroyed while the
    // context still exists.
    LibusbContextPtr context(raw);
    DfuDeviceList list = listDfuDevices(context.get(), false);
    // The tests run from left to right: begin() is dereferenced only once the list is known to
    // hold exactly one device.
    if (!list.ok || list.devices.size() != 1 || list.devices.begin()->second.count("root") == 0) {
        std::fprintf(stderr, "bench: no bootloader with a root interface\n");
        return 1;
    }
    // A reference to an object the list holds, so list must stay alive until release has been
    // called.
    DfuInterface& root = *list.devices.begin()->second.at("root");
    if (!root.open())
        return 1;
    std::size_t position = 0;
    const std::uint64_t start = monotonicNanoseconds();
    const bool ok = root.download(
        static_cast<std::uint32_t>(data.size()),
        [&](std::uint8_t* buffer, std::uint32_t& count) {
            // Delivers the smaller of what is asked for and what is left: with 10 bytes remaining
            // and a count of 4096, count becomes 10. Once everything is delivered it becomes 0.
            count = static_cast<std::uint32_t>(std::min<std::size_t>(count, data.size() - position));
            std::memcpy(buffer, data.data() + position, count);
            position += count;
            return true;
        },
        false);
    const std::uint64_t elapsed = monotonicNanoseconds() - start;
    root.release();
    std::printf("%.3f\n", static_cast<double>(elapsed) / 1e9);
    return ok ? 0 : 1;
}

// Seconds of wall time of one command, its output discarded; negative on failure.
double timeCommand(const std::vector<std::string>& command)
{
    // The pointers refer to the strings in command, which outlives the spawn. The cast is needed
    // because posix_spawnp takes pointers to non-const char; the list must end with a null
    // pointer.
    std::vector<char*> argv;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams go to /dev/null, so terminal speed does not enter the time. The seconds
    // runClient prints are lost here too; the ratio rests on the wall time taken below.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Taken before the spawn, so process start, USB enumeration and exit all count.
    const std::uint64_t start = monotonicNanoseconds();
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait before the child has ended; waiting again keeps the time and
    // the status those of the finished child.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const std::uint64_t elapsed = monotonicNanoseconds() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return static_cast<double>(elapsed) / 1e9;
}

// Sorts its own copy, so the caller's vector keeps the order of the rounds. {3, 1, 2} gives 2 and
// {1, 2, 4, 3} gives 2.5. values must not be empty; main ensures that by refusing 0 rounds.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // The child branch comes first, so a client process neither parses options nor creates a bus
    // of its own.
    if (argc == 3 && std::strcmp(argv[1], "--client") == 0)
        return runClient(argv[2]);
    unsigned mib = 16;
    unsigned rounds = 5;
    // Options are read in pairs; an unknown pair or a single trailing word is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    // "root" has 23.75 MiB, so 23 is the largest whole number that fits. Text that is not a number
    // becomes 0 through atoi and ends here as well.
    if (mib == 0 || mib > 23 || rounds == 0) {
        std::fprintf(stderr, "usage: bench_dfu_download [--mib 1..23] [--rounds N]\n");
        return 2;
    }
    restartBehindUmockdevPreload({argv, argv + argc});
    UmockdevUsbBus bus;
    // Exit code 0, since a machine without the emulated bus counts as skipped, not failed.
    if (!bus.started()) {
        std::printf("bench_dfu_download: skipped, no emulated USB bus (%s)\n", bus.failure().c_str());
        return 0;
    }

    const std::uint32_t size = mib * 1048576u;
    std::vector<std::uint8_t> data(size);
    // The fixed seed gives the same bytes in every run of the benchmark, so results stay
    // comparable.
    std::mt19937 random(42);
    for (auto& byte : data)
        byte = static_cast<std::uint8_t>(random());
    char dataPath[] = "/tmp/miramend-bench-dfu.XXXXXX";
    // mkstemp replaces the X characters in this array, which then serves as the file name for both
    // commands and for unlink.
    const int fd = mkstemp(dataPath);
    if (fd < 0 || write(fd, data.data(), size) != static_cast<ssize_t>(size)) {
        std::fprintf(stderr, "bench_dfu_download: cannot write the data file\n");
        return 1;
    }
    close(fd);

    Am62UnitOptions options;
    options.startInBootloader = true;
    options.hardwareId = 0x25;  // 32 MiB flash, "root" of 23.75 MiB
    // The unit lives in this process while the clients are children, so the loop below can erase
    // and inspect its flash and read its counters directly.
    auto unit = std::make_unique<Am62Unit>(options);
    std::string error;
    if (!unit->plugInto(bus, error)) {
        std::fprintf(stderr, "bench_dfu_download: %s\n", error.c_str());
        return 1;
    }

    const std::string self = "/proc/self/exe";
    // readlink adds no terminator; the zeroed array and the size less one leave a NUL after the
    // path.
    char selfPath[4096] = {};
    const ssize_t selfLength = readlink("/proc/self/exe", selfPath, sizeof selfPath - 1);
    if (selfLength <= 0)
        return 1;

    const std::vector<std::string> ours = {selfPath, "--client", dataPath};
    const std::vector<std::string> theirs = {"dfu-util", "-a", "root", "-D", dataPath};
    // Compares the simulated flash itself with the source bytes, independently of what either
    // client reports.
    auto written = [&] {
        const std::uint8_t* flash = unit->flash().data() + kRootOffset;
        return std::equal(data.begin(), data.end(), flash);
    };

    std::printf("DFU download of %u MiB to \"root\" of the simulated AM62 bootloader (emulated USB bus)\n", mib);
    std::printf("%-6s %12s %12s %8s   %s\n", "round", "miramend s", "dfu-util s", "ratio",
                "requests (DNLOAD/GETSTATUS) miramend, dfu-util");
    std::vector<double> ratios;
    std::vector<double> oursTimes;
    std::vector<double> theirTimes;
    for (unsigned round = 1; round <= rounds; ++round) {
        double times[2] = {};
        std::pair<unsigned, unsigned> requests[2];
        // Alternate who goes first, so neither always meets a warm cache.
        for (int k = 0; k < 2; ++k) {
            // Round 1 is odd, so k = 0 runs ours and k = 1 dfu-util; in round 2 the comparison
            // turns around and dfu-util goes first.
            const bool oursNow = (k == 0) == (round % 2 == 1);
            // Without the erase, the bytes left by the previous command would satisfy written()
            // even if this one wrote nothing. It happens outside the timed part.
            unit->flash().erase(kRootOffset, size);
            // The counters keep running across commands, so the difference between the two
            // readings gives the requests of this command alone.
            const DfuDeviceModel::Counters before = unit->device()->counters();
            const double t = timeCommand(oursNow ? ours : theirs);
            const DfuDeviceModel::Counters after = unit->device()->counters();
            requests[oursNow ? 0 : 1] = {after.downloads - before.downloads,
                                         after.statusRequests - before.statusRequests};
            if (t < 0 || !written()) {
                std::fprintf(stderr, "bench_dfu_download: %s failed\n", oursNow ? "miramend" : "dfu-util");
                unlink(dataPath);
                return 1;
            }
            // Slot 0 is ours and slot 1 dfu-util, whichever went first.
            times[oursNow ? 0 : 1] = t;
        }
        oursTimes.push_back(times[0]);
        theirTimes.push_back(times[1]);
        // Below 1 means ours was faster: 2.0 s against 2.5 s gives 0.8.
        ratios.push_back(times[0] / times[1]);
        std::printf("%-6u %12.3f %12.3f %8.3f   %u/%u, %u/%u\n", round, times[0], times[1], ratios.back(),
                    requests[0].first, requests[0].second, requests[1].first, requests[1].second);
        std::fflush(stdout);
    }
    // The median of the rounds' ratios, not the ratio of the medians: times of 2, 3, 4 against 4,
    // 2, 3 give ratios 0.5, 1.5 and 1.33, so 1.33, where the medians would give 1.
    const double m = median(ratios);
    std::printf("median: miramend %.3f s (%.2f MiB/s), dfu-util %.3f s (%.2f MiB/s), ratio %.3f (target <= 1.05: %s)\n",
                median(oursTimes), mib / median(oursTimes), median(theirTimes), mib / median(theirTimes), m,
                m <= 1.05 ? "met" : "missed");
    unlink(dataPath);
    // A missed target is only printed; the exit code stays 0.
    return 0;
}
