// Moves 64 MiB with writeMemory and readMemory through a pseudo-terminal to
// the simulated standard monitor and prints MB/s for each direction beside
// the raw rate of a plain writer and reader on a pty pair of the same kind.
#include "samba/SamBaLink.h"
#include "samba/StandardSamBaLink.h"
#include "tools/unitsim/PtyServer.h"
#include "tools/unitsim/RamBus.h"
#include "tools/unitsim/StandardMonitor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/eventfd.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr int kTimedBlocks = 256;

double megabytesPerSecond(std::size_t bytes, Clock::duration elapsed)
{
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

// Closes a descriptor when the scope ends.
struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

bool makeRawPair(Fd& master, Fd& slave)
{
    master.fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[64];
    if (master.fd < 0 || ::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0 ||
        ::ptsname_r(master.fd, name, sizeof(name)) != 0)
        return false;
    slave.fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (slave.fd < 0 || ::tcgetattr(slave.fd, &settings) != 0)
        return false;
    ::cfmakeraw(&settings);
    return ::tcsetattr(slave.fd, TCSANOW, &settings) == 0;
}

// A plain writer thread and reader moving total bytes from one end to the other.
double rawRate(int from, int to, std::size_t total)
{
    std::vector<std::uint8_t> out(65536, 0x5A);
    std::vector<std::uint8_t> in(262144);
    const Clock::time_point start = Clock::now();
    std::thread writer([&] {
        std::size_t sent = 0;
        while (sent < total) {
            const ssize_t n = ::write(from, out.data(), std::min(out.size(), total - sent));
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    });
    std::size_t received = 0;
    while (received < total) {
        const ssize_t n = ::read(to, in.data(), in.size());
        if (n <= 0)
            break;
        received += static_cast<std::size_t>(n);
    }
    writer.join();
    return megabytesPerSecond(received, Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const std::size_t total = mebibytes << 20;
    if (total == 0 || total > 0xFFFFFFFFu) {
        std::fprintf(stderr, "usage: %s [MEBIBYTES]\n", argv[0]);
        return 2;
    }

    Fd master(-1);
    Fd slave(-1);
    if (!makeRawPair(master, slave)) {
        std::perror("pty pair");
        return 1;
    }

    RamBus bus;
    StandardMonitor monitor(bus, {});
    PtyServer server;
    std::string error;
    if (!server.open(error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    Fd stop(::eventfd(0, EFD_CLOEXEC));
    std::thread simulator([&] { server.run(monitor, stop.fd, error); });

    std::unique_ptr<SamBaLink> link;
    ErrorCode result = detectLink(link, server.slavePath());
    auto* standard = dynamic_cast<StandardSamBaLink*>(link.get());
    std::vector<std::uint8_t> data(total);
    for (std::size_t i = 0; i < total; ++i)
        data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    std::vector<std::uint8_t> back(total);

    // The machine is shared: each round measures the raw rate and the link
    // right after each other, and the medians over the rounds are reported.
    std::vector<double> rawToDevice;
    std::vector<double> rawToHost;
    std::vector<double> writeRates;
    std::vector<double> readRates;
    for (int round = 0; round < kRounds && result == 0 && standard != nullptr; ++round) {
        rawToDevice.push_back(rawRate(slave.fd, master.fd, total));
        Clock::time_point start = Clock::now();
        result = standard->writeMemory(0x20000000, data.data(), static_cast<std::uint32_t>(total));
        writeRates.push_back(megabytesPerSecond(total, Clock::now() - start));
        if (result != 0)
            break;
        rawToHost.push_back(rawRate(master.fd, slave.fd, total));
        start = Clock::now();
        result = standard->readMemory(0x20000000, back.data(), static_cast<std::uint32_t>(total));
        readRates.push_back(megabytesPerSecond(total, Clock::now() - start));
    }
    // Per-block times show what the link does when it is not preempted.
    double medianWriteUs = 0;
    double medianReadUs = 0;
    if (result == 0 && standard != nullptr) {
        std::vector<double> writes;
        std::vector<double> reads;
        for (int i = 0; i < kTimedBlocks && result == 0; ++i) {
            const std::uint32_t address = 0x20000000 + static_cast<std::uint32_t>(i) * 65536;
            Clock::time_point start = Clock::now();
            result = standard->writeBlock(address, data.data(), 65536);
            writes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            start = Clock::now();
            if (result == 0)
                result = standard->readBlock(address, back.data(), 65535);
            reads.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        std::nth_element(writes.begin(), writes.begin() + kTimedBlocks / 2, writes.end());
        std::nth_element(reads.begin(), reads.begin() + kTimedBlocks / 2, reads.end());
        medianWriteUs = writes[kTimedBlocks / 2];
        medianReadUs = reads[kTimedBlocks / 2];
    }
    if (standard == nullptr && result == 0)
        result = err::samba::kCommunication;
    link.reset();
    const std::uint64_t one = 1;
    if (::write(stop.fd, &one, sizeof(one)) != sizeof(one))
        std::perror("stopping the simulator");
    simulator.join();

    if (result != 0) {
        std::fprintf(stderr, "link failed: %s\n", errorText(result));
        return 1;
    }
    if (data != back) {
        std::fprintf(stderr, "read back differs from what was written\n");
        return 1;
    }
    std::printf("SAM-BA link through a pseudo-terminal, %zu MiB each way, %d rounds (MB/s)\n", mebibytes, kRounds);
    std::printf("  round  raw to device  writeMemory  ratio   raw to host  readMemory  ratio\n");
    std::vector<double> writeRatios;
    std::vector<double> readRatios;
    for (std::size_t i = 0; i < readRates.size(); ++i) {
        writeRatios.push_back(writeRates[i] / rawToDevice[i]);
        readRatios.push_back(readRates[i] / rawToHost[i]);
        std::printf("  %5zu  %13.1f  %11.1f  %5.2f  %12.1f  %10.1f  %5.2f\n", i + 1, rawToDevice[i], writeRates[i],
                    writeRatios[i], rawToHost[i], readRates[i], readRatios[i]);
    }
    std::printf("  median %12.1f  %11.1f  %5.2f  %12.1f  %10.1f  %5.2f\n", median(rawToDevice), median(writeRates),
                median(writeRatios), median(rawToHost), median(readRates), median(readRatios));
    std::printf("  median block: writeBlock 64 KiB %.0f us (%.1f MB/s), readBlock 64 KiB-1 %.0f us (%.1f MB/s)\n",
                medianWriteUs, 65536 / medianWriteUs, medianReadUs, 65535 / medianReadUs);
    return 0;
}
