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
#include "base/Types.h"
#include "firmware/FirmwareImage.h"
#include "tools/fwpack/FirmwareWriter.h"

#include <fcntl.h>
#include <spawn.h>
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

// Child: load, check, stage; prints "load check read rss_kib partitions bytes".
int measure(const char* path)
{
    auto start = Clock::now();
    ByteBuffer file;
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

    FirmwareImage image(file.data(), file.size());
    start = Clock::now();
    const ErrorCode checked = image.check(0x0C);
    const double checkMs = msSince(start);
    if (checked != 0)
        return 1;

    std::vector<ByteBuffer> staged;
    std::size_t bytes = 0;
    start = Clock::now();
    const ErrorCode read = image.readPartitions(
        0, [&](const std::uint8_t* data, std::size_t count, FirmwareFlags, const PartitionHeader*) {
            staged.emplace_back(data, data + count);
            bytes += count;
            return ErrorCode{0};
        });
    const double readMs = msSince(start);
    if (read != 0)
        return 1;

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%f %f %f %ld %zu %zu\n", loadMs, checkMs, readMs, usage.ru_maxrss, staged.size(), bytes);
    return 0;
}

// Runs argv, stdout into a pipe when output is given; wall time in ms, or < 0.
double runTimed(std::vector<std::string> args, std::string* output)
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
    waitpid(pid, &status, 0);
    const double ms = msSince(start);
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

    double bestMd5 = 1e30, bestOurs = 1e30, bestCheck = 0, bestRead = 0, bestLoad = 0;
    long peakKib = 0;
    std::size_t partitions = 0, staged = 0;
    for (int run = 0; run < runs; ++run) {
        const double md5 = runTimed({"md5sum", path}, nullptr);
        std::string line;
        const double child = runTimed({self, "--measure", path}, &line);
        if (md5 < 0 || child < 0) {
            std::fprintf(stderr, "a run failed (md5sum %.1f, measurement %.1f)\n", md5, child);
            std::remove(path.c_str());
            return 1;
        }
        double load = 0, check = 0, read = 0;
        long rss = 0;
        if (std::sscanf(line.c_str(), "%lf %lf %lf %ld %zu %zu", &load, &check, &read, &rss, &partitions, &staged) != 6)
            return 1;
        bestMd5 = std::min(bestMd5, md5);
        if (check + read < bestOurs) {
            bestOurs = check + read;
            bestCheck = check;
            bestRead = read;
            bestLoad = load;
        }
        peakKib = std::max(peakKib, rss);
    }
    if (!keep)
        std::remove(path.c_str());

    const double fileMib = kFileSize / 1048576.0;
    const double stagedMib = static_cast<double>(staged) / 1048576.0;
    const double peakMib = static_cast<double>(peakKib) / 1024.0;
    std::printf("firmware file: %.0f MiB, %zu partitions; best of %d runs\n", fileMib, partitions, runs);
    std::printf("md5sum:                      %8.1f ms\n", bestMd5);
    std::printf("check + readPartitions:      %8.1f ms (check %.1f ms, readPartitions with copies %.1f ms)\n",
                bestOurs, bestCheck, bestRead);
    std::printf("ratio to md5sum:             %8.2f (floor 2.0, target <= 2.3)\n", bestOurs / bestMd5);
    std::printf("reading the file, not timed: %8.1f ms\n", bestLoad);
    std::printf("peak resident memory:        %8.1f MiB (file %.0f + copies %.1f + %.1f other; target other <= 8)\n",
                peakMib, fileMib, stagedMib, peakMib - fileMib - stagedMib);
    return 0;
}
