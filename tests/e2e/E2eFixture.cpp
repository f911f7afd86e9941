#include "tests/e2e/E2eFixture.h"

#include "base/StandInImages.h"
#include "base/StringHelpers.h"
#include "hardware/HardwareDescription.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

std::optional<unsigned long long> simulatorStatistic(const std::string& log, const std::string& key)
{
    std::optional<unsigned long long> value;
    const std::regex pattern("miramend-unitsim: stats: [^\n]*" + key + " ([0-9]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), pattern); it != std::sregex_iterator(); ++it)
        value = std::stoull((*it)[1].str());
    return value;
}

std::vector<LayoutSlot> boardLayout(std::uint8_t hardwareId)
{
    const HardwareDescription* board = findHardwareDescription(hardwareId);
    std::vector<LayoutSlot> slots;
    if (board == nullptr)
        return slots;
    std::stringstream items(board->layoutText);
    std::string item;
    while (std::getline(items, item, ',')) {
        LayoutSlot slot;
        unsigned size = 0, offset = 0;
        char name[64] = {};
        if (std::sscanf(item.c_str(), "0x%x@0x%x(%63[^)])", &size, &offset, name) == 3) {
            slot.name = name;
            slot.size = size;
            slot.offset = offset;
        }
        slots.push_back(slot);
    }
    return slots;
}

const LayoutSlot& slotNamed(const std::vector<LayoutSlot>& layout, const std::string& name)
{
    for (const LayoutSlot& s : layout)
        if (s.name == name)
            return s;
    throw std::runtime_error("no slot " + name);
}

ByteBuffer patternBytes(std::size_t size, std::uint32_t seed)
{
    ByteBuffer out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

std::size_t firstDifference(const ByteBuffer& a, const ByteBuffer& b)
{
    constexpr std::size_t kPiece = 4096;
    const std::size_t size = std::min(a.size(), b.size());
    std::size_t at = 0;
    while (at + kPiece <= size && std::memcmp(a.data() + at, b.data() + at, kPiece) == 0)
        at += kPiece;
    while (at < size && a[at] == b[at])
        ++at;
    return at;
}

bool allBytesAre(const std::uint8_t* data, std::size_t size, std::uint8_t value)
{
    return std::all_of(data, data + size, [value](std::uint8_t b) { return b == value; });
}

bool emulatedMachineAvailable()
{
    void* preload = dlopen("libumockdev-preload.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (preload == nullptr)
        return false;
    dlclose(preload);
    return true;
}

void E2eTest::SetUp()
{
    char templ[] = "/tmp/miramend-e2e.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    flashFile_ = path("flash.bin");
}

void E2eTest::TearDown()
{
    simulator_.reset();
    std::error_code ignored;
    if (!HasFailure())
        std::filesystem::remove_all(dir_, ignored);
    else
        std::fprintf(stderr, "kept %s for inspection\n", dir_.c_str());
}

void E2eTest::prepareFlash(std::uint32_t size)
{
    original_ = patternBytes(size, 7);
    writeFile("flash.bin", original_);
}

FirmwareWriter E2eTest::vestaWriter(std::map<std::string, ByteBuffer>& staged, std::size_t rootSize,
                                    std::uint8_t variant)
{
    staged = {{"root", patternBytes(rootSize, 1)}, {"u-boot", patternBytes(70000, 2)}};
    ByteBuffer root = staged["root"];
    root[rootSize / 2] ^= variant;
    FirmwareFileHeader header;
    header.platform = "vesta";
    FirmwareWriter writer(header);
    writer.addPartition(0, 0, std::move(root));
    writer.addPartition(16, 2, staged["u-boot"]);
    return writer;
}

ByteBuffer E2eTest::readFlash() const
{
    return fileBytes(flashFile_);
}

std::string E2eTest::writeFile(const std::string& name, const ByteBuffer& bytes) const
{
    const std::string file = path(name);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file;
}

std::string E2eTest::startAt91(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {buildPath("tools/unitsim/miramend-unitsim"), "--personality", "at91",
                                     "--flash-file", flashFile_};
    argv.insert(argv.end(), args.begin(), args.end());
    simulator_ = std::make_unique<BackgroundProcess>(argv, path("unitsim.log"));
    return simulator_->readLine();
}

ProcessResult E2eTest::runMiramend(const std::vector<std::string>& args, const std::string& input,
                                   const std::map<std::string, std::string>& env,
                                   const std::vector<std::string>& unsetEnv, int timeoutSeconds)
{
    std::vector<std::string> argv = {buildPath("app/miramend")};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.input = input;
    options.env = {{StandInImages::kAllowVariable, "1"}};
    for (const auto& [name, value] : env)
        options.env[name] = value;
    options.unsetEnv = unsetEnv;
    for (const std::string& name : unsetEnv)
        options.env.erase(name);
    options.timeoutSeconds = timeoutSeconds;
    return runProcess(argv, options);
}

ProcessResult E2eTest::runMiramendWithAm62(const std::vector<std::string>& unitArgs,
                                           const std::vector<std::string>& args, const std::string& input,
                                           const std::map<std::string, std::string>& env, int timeoutSeconds)
{
    std::vector<std::string> command = {buildPath("app/miramend")};
    command.insert(command.end(), args.begin(), args.end());
    return runInAm62Session(unitArgs, command, input, env, timeoutSeconds);
}

Am62Series E2eTest::runMiramendSeriesWithAm62(const std::vector<std::string>& unitArgs,
                                              const std::vector<std::string>& args, int runs,
                                              const std::string& input, int timeoutSeconds,
                                              const std::string& killFirstAfter)
{
    // The runs take their input from a file each: one shared standard input
    // would go to the first run's buffer whole.
    writeFile("series-input", ByteBuffer(input.begin(), input.end()));
    std::string script;
    for (int run = 1; run <= runs; ++run) {
        const std::string stem = "'" + path("run-" + std::to_string(run));
        const bool killed = run == 1 && !killFirstAfter.empty();
        const bool afterKill = run == 2 && !killFirstAfter.empty();
        std::string line = "start=$(date +%s%N); '" + buildPath("app/miramend") + "'";
        for (const std::string& arg : args)
            line += " '" + arg + "'";
        line += " <'" + path("series-input") + "' >" + stem + ".out' 2>" + stem + ".err'";
        if (killed) {
            // In the background, killed half a second after its log shows
            // the text (at most 30 s after its start).
            line += " & pid=$!; n=0; while ! grep -qF '" + killFirstAfter + "' " + stem +
                    ".err' && [ $n -lt 600 ]; do sleep 0.05; n=$((n + 1)); done; sleep 0.5; kill -KILL $pid; "
                    "wait $pid";
        }
        line += "; status=$?";
        if (afterKill) {
            // The kernel lets go of a killed process's claimed interface as
            // the process ends; the emulated bus learns of the closed device
            // node from its event loop later, on a loaded machine seconds
            // later. The next run starts two seconds after the kill, as a
            // technician's would at the earliest, and is started again (as
            // the technician would) while the bus still takes the unit for
            // claimed by the killed run, for at most ten seconds more.
            script += "sleep 2; tries=0\n";
            line = "while :; do " + line + "; grep -qF 'is in use by another program' " + stem +
                   ".err' && [ $tries -lt 10 ] || break; tries=$((tries + 1)); sleep 1; done";
        }
        script += line + "; echo $status $(($(date +%s%N) - start)) >" + stem + ".status'\n";
    }
    writeFile("series.sh", ByteBuffer(script.begin(), script.end()));
    Am62Series series;
    series.session = runInAm62Session(unitArgs, {"/bin/sh", path("series.sh")}, "", {}, timeoutSeconds);
    for (int run = 1; run <= runs; ++run) {
        const std::string stem = path("run-" + std::to_string(run));
        ProcessResult result;
        result.out = fileText(stem + ".out");
        result.err = fileText(stem + ".err");
        // The exit status and the nanoseconds the run took.
        std::istringstream status(fileText(stem + ".status"));
        long long nanoseconds = 0;
        if (!(status >> result.exitStatus >> nanoseconds))
            result.exitStatus = -1;
        result.seconds = static_cast<double>(nanoseconds) / 1e9;
        series.runs.push_back(result);
    }
    return series;
}

ProcessResult E2eTest::runInAm62Session(const std::vector<std::string>& unitArgs,
                                        const std::vector<std::string>& command, const std::string& input,
                                        const std::map<std::string, std::string>& env, int timeoutSeconds)
{
    std::vector<std::string> argv = {buildPath("tools/unitsim/miramend-unitsim"), "--personality", "am62",
                                     "--am62-flash", flashFile_};
    argv.insert(argv.end(), unitArgs.begin(), unitArgs.end());
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    ProcessOptions options;
    options.input = input;
    options.env = env;
    // The simulator's "-- COMMAND" mode allows stand-ins on its own.
    if (env.count(StandInImages::kAllowVariable) == 0)
        options.unsetEnv = {StandInImages::kAllowVariable};
    options.timeoutSeconds = timeoutSeconds;
    // The emulated bus lives behind umockdev's preload library.
    std::string preload = "libumockdev-preload.so.0";
    if (const char* current = std::getenv("LD_PRELOAD"); current != nullptr && *current != '\0')
        preload += std::string(":") + current;
    options.env["LD_PRELOAD"] = preload;
    std::string asan = "verify_asan_link_order=0";
    if (const char* current = std::getenv("ASAN_OPTIONS"); current != nullptr && *current != '\0')
        asan = std::string(current) + ":" + asan;
    options.env["ASAN_OPTIONS"] = asan;
    return runProcess(argv, options);
}

void E2eTest::expectFlash(const std::vector<LayoutSlot>& layout, const std::map<std::string, ByteBuffer>& staged,
                          std::uint32_t sectorSize) const
{
    const ByteBuffer now = readFlash();
    ASSERT_EQ(now.size(), original_.size());
    for (const LayoutSlot& slot : layout) {
        if (slot.size == 0)
            continue;
        const auto begin = now.begin() + slot.offset;
        const auto found = staged.find(slot.name);
        if (found == staged.end()) {
            EXPECT_TRUE(std::equal(begin, begin + slot.size, original_.begin() + slot.offset))
                << "slot " << slot.name << " changed";
            continue;
        }
        const ByteBuffer& bytes = found->second;
        ASSERT_LE(bytes.size(), slot.size);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), begin)) << "slot " << slot.name << " has other bytes";
        std::uint32_t erasedEnd = slot.size;
        if (sectorSize != 0)
            erasedEnd = std::min<std::uint32_t>(
                slot.size, static_cast<std::uint32_t>((bytes.size() + sectorSize - 1) / sectorSize * sectorSize));
        EXPECT_TRUE(std::all_of(begin + static_cast<std::ptrdiff_t>(bytes.size()), begin + erasedEnd,
                                [](std::uint8_t b) { return b == 0xFF; }))
            << "slot " << slot.name << " not erased after its data";
        EXPECT_TRUE(std::equal(begin + erasedEnd, begin + slot.size, original_.begin() + slot.offset + erasedEnd))
            << "slot " << slot.name << " changed beyond the sectors written";
    }
}

void E2eTest::expectFlashUntouched() const
{
    EXPECT_TRUE(readFlash() == original_) << "flash changed";
}

void E2eTest::expectFlashUntouchedOutside(const LayoutSlot& slot) const
{
    const ByteBuffer now = readFlash();
    ASSERT_EQ(now.size(), original_.size());
    ASSERT_LE(std::uint64_t{slot.offset} + slot.size, now.size());
    const auto end = static_cast<std::ptrdiff_t>(slot.offset) + slot.size;
    EXPECT_TRUE(std::equal(now.begin(), now.begin() + slot.offset, original_.begin()))
        << "flash changed before slot " << slot.name;
    EXPECT_TRUE(std::equal(now.begin() + end, now.end(), original_.begin() + end))
        << "flash changed after slot " << slot.name;
}

std::string E2eTest::simulatorLog() const
{
    return fileText(path("unitsim.log"));
}

