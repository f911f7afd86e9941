// Loading a firmware file as the recovery flow does (check with the flags
// 0x0C, then readPartitions with a consumer that copies every partition)
// against md5sum of the same file. The format needs two MD5 passes over
// nearly every byte (file digest and partition digest), so twice md5sum's
// time is the floor.
//
//   bench_firmware [--dir DIR] [--runs N] [--keep]
//
// The file is 64 MiB with 6 partitions. Each measurement runs in a child
// process of its own so that its peak resident memory is that of loading
// alone, not of writing the file.
#include "base/LargeBuffer.h"
#include "base/Types.h"
#include "firmware/FirmwareImage.h"
#include "tools/fwpack/FirmwareWriter.h"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr std::size_t kFileSize = 64u << 20;
constexpr std::size_t kPartitions = 6;

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

ByteBuffer noise(std::size_t size, std::uint64_t seed)
{
    ByteBuffer bytes(size);
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(&bytes[i], &state, 8);
    }
    for (; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

bool writeBenchFile(const std::string& path)
{
    // Six partitions of different sizes that fill the file exactly.
    const std::size_t payload = kFileSize - FirmwareWriter::kHeaderSize - kPartitions * FirmwareWriter::kPartitionHeaderSize;
    const std::size_t shares[kPartitions] = {1, 2, 4, 8, 16};  // in 32nds; the last takes the rest
    FirmwareWriter writer;
    std::size_t used = 0;
    for (std::size_t i = 0; i < kPartitions; ++i) {
        const std::size_t size = i + 1 < kPartitions ? payload / 32 * shares[i] : payload - used;
        writer.addPartition(static_cast<std::uint32_t>(i + 1), 0, noise(size, i + 1));
        used += size;
    }
    const ByteBuffer file = writer.build();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return static_cast<bool>(out) && file.size() == kFileSize;
}

double cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

struct Phase {
    double checkMs = 0;
    double readMs = 0;
    double cpuMs = 0;
    std::size_t partitions = 0;
    std::size_t bytes = 0;
};

// check with the flags 0x0C, then readPartitions copying every partition.
bool loadOnce(const ByteBuffer& file, Phase& phase)
{
    const double cpu = cpuMs();
    FirmwareImage image(file.data(), file.size());
    auto start = Clock::now();
    if (image.check(0x0C) != 0)
        return false;
    phase.checkMs = msSince(start);

    std::vector<ByteBuffer> staged;
    start = Clock::now();
    const ErrorCode read = image.readPartitions(
        0, [&](const std::uint8_t* data, std::size_t count, FirmwareFlags, const PartitionHeader*) {
            ByteBuffer copy;  // as the staging of a recovery copies it
            reserveLarge(copy, count);
            copy.assign(data, data + count);
            staged.push_back(std::move(copy));
            phase.bytes += count;
            return ErrorCode{0};
        });
    phase.readMs = msSince(start);
    phase.cpuMs = cpuMs() - cpu;
    phase.partitions = staged.size();
    return read == 0;
}

// Child: reads the file, then loads it twice: first as a recovery run does,
// in a fresh process, then again with the staging memory already mapped
// (freed memory kept by the allocator), which leaves out the cost of
// obtaining new pages from the system. Prints both phases and the peak
// resident memory after the first.
int measure(const char* path)
{
    // Keep freed staging buffers in the heap for the second load.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);

    ByteBuffer file;
    const auto start = Clock::now();
    {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        const auto size = static_cast<std::size_t>(in.tellg());
        in.seekg(0);
        file.resize(size);
        in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(size));
        if (!in)
            return 1;
    }
    const double loadMs = msSince(start);

    Phase cold, warm;
    if (!loadOnce(file, cold))
        return 1;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    if (!loadOnce(file, warm))
        return 1;
    // What new memory costs here: touching as many new pages as the copies need.
    double freshMs = 0;
    {
        const std::size_t size = cold.bytes;
        void* fresh = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (fresh == MAP_FAILED)
            return 1;
        const auto touch = Clock::now();
        std::memset(fresh, 1, size);
        freshMs = msSince(touch);
        munmap(fresh, size);
    }
    std::printf("%f %f %f %f %f %f %f %ld %zu %zu %f\n", loadMs, cold.checkMs, cold.readMs, cold.cpuMs, warm.checkMs,
                warm.readMs, warm.cpuMs, usage.ru_maxrss, cold.partitions, cold.bytes, freshMs);
    return 0;
}

// Runs argv, stdout into a pipe when output is given; wall time in ms, or < 0;
// the child's CPU time (user + system) in cpu when given.
double runTimed(std::vector<std::string> args, std::string* output, double* cpu = nullptr)
{
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        if (pipe(pipeFds) != 0)
            return -1;
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const auto start = Clock::now();
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output) {
        close(pipeFds[1]);
        char buffer[512];
        ssize_t n = 0;
        while (spawned == 0 && (n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
            output->append(buffer, static_cast<std::size_t>(n));
        close(pipeFds[0]);
    }
    if (spawned != 0)
        return -1;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double ms = msSince(start);
    if (cpu)
        *cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--measure") == 0)
        return measure(argv[2]);

    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    int runs = 5;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc)
            dir = argv[++i];
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--keep") == 0)
            keep = true;
        else {
            std::fprintf(stderr, "usage: %s [--dir DIR] [--runs N] [--keep]\n", argv[0]);
            return 2;
        }
    }

    const std::string path = dir + "/miramend-bench-" + std::to_string(getpid()) + ".fw";
    if (!writeBenchFile(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    // Both sides read the file from the page cache.
    runTimed({"md5sum", path}, nullptr);

    char self[4096];
    const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
    if (selfLength <= 0)
        return 1;
    self[selfLength] = '\0';

    struct Best {
        double wall = 1e30, check = 0, read = 0, cpu = 1e30;
        void take(double checkMs, double readMs, double cpuMs)
        {
            if (checkMs + readMs < wall) {
                wall = checkMs + readMs;
                check = checkMs;
                read = readMs;
            }
            cpu = std::min(cpu, cpuMs);
        }
    };
    Best md5sum, cold, warm;
    double bestLoad = 1e30, bestFresh = 1e30;
    long peakKib = 0;
    std::size_t partitions = 0, staged = 0;
    for (int run = 0; run < runs; ++run) {
        double md5Cpu = 0;
        const double md5 = runTimed({"md5sum", path}, nullptr, &md5Cpu);
        std::string line;
        const double child = runTimed({self, "--measure", path}, &line);
        if (md5 < 0 || child < 0) {
            std::fprintf(stderr, "a run failed (md5sum %.1f, measurement %.1f)\n", md5, child);
            std::remove(path.c_str());
            return 1;
        }
        double load = 0, c1 = 0, r1 = 0, u1 = 0, c2 = 0, r2 = 0, u2 = 0, fresh = 0;
        long rss = 0;
        if (std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf %lf %lf %ld %zu %zu %lf", &load, &c1, &r1, &u1, &c2, &r2,
                        &u2, &rss, &partitions, &staged, &fresh) != 11)
            return 1;
        bestFresh = std::min(bestFresh, fresh);
        md5sum.take(md5, 0, md5Cpu);
        cold.take(c1, r1, u1);
        warm.take(c2, r2, u2);
        bestLoad = std::min(bestLoad, load);
        peakKib = std::max(peakKib, rss);
    }
    if (!keep)
        std::remove(path.c_str());

    const double fileMib = kFileSize / 1048576.0;
    const double stagedMib = static_cast<double>(staged) / 1048576.0;
    const double peakMib = static_cast<double>(peakKib) / 1024.0;
    std::printf("firmware file: %.0f MiB, %zu partitions; best of %d runs (wall and CPU time separately)\n", fileMib,
                partitions, runs);
    std::printf("md5sum:                                 %8.1f ms wall %8.1f ms CPU\n", md5sum.wall, md5sum.cpu);
    std::printf("check + readPartitions, fresh process:  %8.1f ms wall %8.1f ms CPU (check %.1f, readPartitions "
                "with copies %.1f)\n",
                cold.wall, cold.cpu, cold.check, cold.read);
    std::printf("  ratio to md5sum:                      %8.2f wall %8.2f CPU (floor 2.0, target <= 2.3)\n",
                cold.wall / md5sum.wall, cold.cpu / md5sum.cpu);
    std::printf("check + readPartitions, memory mapped:  %8.1f ms wall %8.1f ms CPU (check %.1f, readPartitions "
                "with copies %.1f)\n",
                warm.wall, warm.cpu, warm.check, warm.read);
    std::printf("  ratio to md5sum:                      %8.2f wall %8.2f CPU\n", warm.wall / md5sum.wall,
                warm.cpu / md5sum.cpu);
    std::printf("reading the file into memory, untimed:  %8.1f ms\n", bestLoad);
    std::printf("touching %.0f MiB of new memory:         %8.1f ms (the copies' share of a fresh process)\n",
                stagedMib, bestFresh);
    std::printf("peak resident memory:                   %8.1f MiB (file %.0f + copies %.1f + %.1f other; target "
                "other <= 8)\n",
                peakMib, fileMib, stagedMib, peakMib - fileMib - stagedMib);
    return 0;
}
