// Erases, writes and reads flash through the whole AT91 path (link
// detection on a pseudo-terminal, SAMA5D2 probe, flash applet, simulated
// unit with its NOR flash file) and prints the throughput, once without
// flash delays and once with the timing of a typical SPI NOR part.
#include "base/StandInImages.h"
#include "hardware/StandardSamA5D2Hardware.h"
#include "samba/StandardSamBaLink.h"
#include "tools/unitsim/At91Unit.h"
#include "tools/unitsim/LinkDropMonitor.h"
#include "tools/unitsim/PtyServer.h"
#include "tools/unitsim/StandardMonitor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Half of the 8 MiB flash configured in runOnce, so the area starting at offset 0 fits.
constexpr std::uint32_t kBytes = 4u << 20;

double rate(std::uint32_t bytes, Clock::duration elapsed)
{
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

bool runOnce(bool timing)
{
    char pattern[] = "/tmp/miramend-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return false;
    const std::string directory = pattern;

    At91UnitConfig config;
    config.kind = At91ControllerKind::SamA5D2;
    config.hardwareId = 0x1A;
    config.fuses = 0x40000;
    config.flashSize = 8u << 20;
    config.flashPath = directory + "/flash.bin";
    if (timing)
        config.flashTiming = FlashModel::Timing::typicalSpiNor();
    At91Unit unit(config);
    std::string error;
    if (!unit.start(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    StandardMonitor monitor(unit, StandardMonitor::Settings{});
    LinkDropMonitor guarded(monitor, unit);
    PtyServer server;
    if (!server.open(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    // The simulator needs its own thread because the calls below wait for its answers on the other
    // end of the pseudo-terminal. It holds error by reference, so this thread leaves that string
    // alone from here on.
    std::thread simulator([&] { server.run(guarded, stop, error); });

    bool ok = false;
    {
        // The inner scope destroys both objects before the simulator is told to stop. hardware is
        // declared second and so goes first, while the link it was probed on still exists.
        std::unique_ptr<SamBaLink> link;
        std::unique_ptr<Hardware> hardware;
        // The order of the conditions matters: link is dereferenced only after detectLink has
        // returned 0.
        if (detectLink(link, server.slavePath()) == 0 &&
            StandardSamA5D2Hardware::probe(hardware, static_cast<StandardSamBaLink&>(*link), 0) && hardware) {
            MemoryArea area;
            area.offset = 0;
            area.size = kBytes;
            FlashInfo info;
            hardware->flashInfo(info);

            const auto eraseStart = Clock::now();
            const bool erased = hardware->eraseFlash(area, nullptr);
            const auto eraseTime = Clock::now() - eraseStart;

            std::uint32_t offset = 0;
            const auto writeStart = Clock::now();
            const bool written = hardware->writeFlash(area, [&](std::uint8_t* buffer, std::uint32_t& count) {
                // Cuts the last block to what is left. offset never passes kBytes, so the
                // subtraction cannot wrap, and a call after the last byte gets a count of 0.
                count = std::min(count, kBytes - offset);
                // 31 is odd, so any 256 consecutive bytes hold 256 different values. Filling the
                // buffer is part of the measured write time.
                for (std::uint32_t i = 0; i < count; ++i)
                    buffer[i] = static_cast<std::uint8_t>((offset + i) * 31);
                offset += count;
                return true;
            });
            const auto writeTime = Clock::now() - writeStart;

            const auto readStart = Clock::now();
            // The bytes read are dropped without a comparison, so ok tells only that the three
            // operations reported success.
            const bool read =
                hardware->readFlash(area, [](const std::uint8_t*, std::uint32_t) { return true; });
            const auto readTime = Clock::now() - readStart;

            ok = erased && written && read;
            std::printf("%-28s erase %7.2f MB/s   write %7.2f MB/s   read %7.2f MB/s   (%u MiB)\n",
                        timing ? "typical SPI NOR timing:" : "no flash delays:", rate(kBytes, eraseTime),
                        rate(kBytes, writeTime), rate(kBytes, readTime), kBytes >> 20);
        }
    }
    // An eventfd takes an 8-byte integer, hence the 64-bit type. The write has to come before
    // join, which waits until run returns.
    const std::uint64_t one = 1;
    if (::write(stop, &one, sizeof(one)) != sizeof(one))
        std::fprintf(stderr, "cannot stop the simulator\n");
    simulator.join();
    ::close(stop);
    std::filesystem::remove_all(directory);
    return ok;
}

}  // namespace

int main()
{
    // The simulated unit runs this build's stand-in applets.
    setenv(StandInImages::kAllowVariable, "1", 1);
    // Both runs are made before either result is tested, so a failure of the first still leaves
    // the second one's figures.
    const bool plain = runOnce(false);
    const bool timed = runOnce(true);
    if (!plain || !timed) {
        std::fprintf(stderr, "at91_flash_bench: a run failed\n");
        return 1;
    }
    return 0;
}
