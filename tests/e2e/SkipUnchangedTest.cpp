// --skip-unchanged on simulated units of both kinds: from each starting
// flash the run leaves exactly what a full recovery leaves, and erases and
// writes only the blocks that differ from it.
#include "tests/e2e/E2eFixture.h"
#include "tests/support/TextSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>

namespace {

enum class Kind { ParallelNor, StandardSamBa, SecureSamBa, Am62 };

struct UnitCase {
    const char* name;
    Kind kind;
    std::uint8_t hardwareId;
    std::uint32_t flashSize;
    // SAM-BA units: the erase sizes the flash applet offers, largest first.
    std::vector<std::uint32_t> eraseSizes;
    std::vector<std::string> unitArgs;
};

const UnitCase kUnits[] = {
    // A SAM9G20 board: parallel NOR of 128 KiB sectors, which the part
    // erases whole and its flash applet offers alone.
    {"ParallelNorSamBa", Kind::ParallelNor, 0x15, 16u << 20, {131072}, {}},
    // The same board with a parallel NOR of 4 KiB sectors and 32 and 64
    // KiB blocks.
    {"SmallSectorNorSamBa", Kind::ParallelNor, 0x15, 16u << 20, {65536, 32768, 4096},
     {"--erase-mask", "0x190", "--flash-sector", "4096"}},
    {"StandardSamBa", Kind::StandardSamBa, 0x18, 32u << 20, {65536, 32768, 4096}, {}},
    {"SecureSamBa", Kind::SecureSamBa, 0x1A, 32u << 20, {65536, 32768, 4096}, {}},
    {"Am62", Kind::Am62, 0x25, 32u << 20, {}, {}},
};

enum class Start { Clean, WrittenOntoClean, FullyWritten, BrokenInRoot, WrongByteInImage, StrayByteInErasedRest };

struct StartCase {
    const char* name;
    Start start;
};

const StartCase kStarts[] = {
    {"Clean", Start::Clean},
    {"WrittenOntoClean", Start::WrittenOntoClean},
    {"FullyWritten", Start::FullyWritten},
    {"BrokenInRoot", Start::BrokenInRoot},
    {"WrongByteInImage", Start::WrongByteInImage},
    {"StrayByteInErasedRest", Start::StrayByteInErasedRest},
};

constexpr std::uint32_t kPageSize = 256;          // the simulator's flash applet
constexpr std::uint32_t kDfuSectorSize = 4096;    // the simulated AM62 bootloader erases these as it writes
// The largest sector the AM62 layout's alignment allows: what the comparison
// covers after each image.
constexpr std::uint32_t kDfuLargestSector = 0x40000;
constexpr std::uint32_t kRootSize = 300000;
// Where a run broken off while writing root stopped: inside a 64 KiB block.
constexpr std::uint32_t kBreakOffset = 36 * 4096;

struct Counts {
    unsigned same = 0, differs = 0, erased = 0;
    unsigned long long bytesErased = 0, bytesProgrammed = 0;
};

std::uint32_t roundUp(std::uint64_t value, std::uint32_t multiple)
{
    return static_cast<std::uint32_t>((value + multiple - 1) / multiple * multiple);
}

class SkipUnchanged : public E2eTest, public ::testing::WithParamInterface<std::tuple<UnitCase, StartCase>> {
protected:
    void SetUp() override
    {
        if (unit().kind == Kind::Am62 && !emulatedMachineAvailable())
            GTEST_SKIP() << "umockdev's preload library is not installed: no emulated USB bus";
        E2eTest::SetUp();
        layout_ = boardLayout(unit().hardwareId);
    }

    const UnitCase& unit() const { return std::get<0>(GetParam()); }
    bool samBa() const { return unit().kind != Kind::Am62; }

    const char* platform() const
    {
        switch (unit().kind) {
        case Kind::ParallelNor: return "mira";
        case Kind::StandardSamBa: return "vesta";
        case Kind::SecureSamBa: return "quill";
        case Kind::Am62: return "quill_64";
        }
        return "";
    }

    std::string firmware()
    {
        staged_ = {{"root", patternBytes(kRootSize, 31)}, {"u-boot", patternBytes(70000, 32)}};
        FirmwareFileHeader header;
        header.platform = platform();
        FirmwareWriter writer(header);
        writer.addPartition(0, 0, staged_["root"]);
        if (unit().kind == Kind::StandardSamBa || unit().kind == Kind::ParallelNor) {
            writer.addPartition(16, 2, staged_["u-boot"]);
        } else if (unit().kind == Kind::SecureSamBa) {
            writer.addPartition(17, 2, staged_["u-boot"]);
        } else {
            staged_["tiboot3"] = patternBytes(50000, 33);
            writer.addPartition(23, 2, staged_["u-boot"]);
            writer.addPartition(25, 4, staged_["tiboot3"]);
        }
        return writeFile("fw.bin", writer.build());
    }

    // Bytes of a slot a full run leaves erased after the staged ones.
    std::uint32_t erasedEnd(const LayoutSlot& slot, const ByteBuffer& bytes) const
    {
        return samBa() ? slot.size : std::min(slot.size, roundUp(bytes.size(), kDfuSectorSize));
    }

    // Bytes of a slot the comparison reads.
    std::uint32_t comparedEnd(const LayoutSlot& slot, const ByteBuffer& bytes) const
    {
        return samBa() ? slot.size : std::min(slot.size, roundUp(bytes.size(), kDfuLargestSector));
    }

    // What a full recovery leaves when it starts from flash.
    ByteBuffer fullRun(ByteBuffer flash) const
    {
        for (const auto& [name, bytes] : staged_) {
            const LayoutSlot& slot = slotNamed(layout_, name);
            std::fill_n(flash.begin() + slot.offset, erasedEnd(slot, bytes), std::uint8_t{0xFF});
            std::copy(bytes.begin(), bytes.end(), flash.begin() + slot.offset);
        }
        return flash;
    }

    // What a full recovery leaves whatever the part's sector size: on an
    // AM62 unit 0xFF up to the end of the largest sector the layout allows.
    ByteBuffer leftForAnySector(ByteBuffer flash) const
    {
        flash = fullRun(flash);
        for (const auto& [name, bytes] : staged_) {
            const LayoutSlot& slot = slotNamed(layout_, name);
            std::fill(flash.begin() + slot.offset + static_cast<std::ptrdiff_t>(bytes.size()),
                      flash.begin() + slot.offset + comparedEnd(slot, bytes), std::uint8_t{0xFF});
        }
        return flash;
    }

    ByteBuffer startingFlash(Start start) const
    {
        const std::uint32_t flashSize = unit().flashSize;
        const ByteBuffer pattern = patternBytes(flashSize, 7);
        const LayoutSlot& root = slotNamed(layout_, "root");
        ByteBuffer flash;
        switch (start) {
        case Start::Clean:
            return ByteBuffer(flashSize, 0xFF);
        case Start::WrittenOntoClean:
            return fullRun(ByteBuffer(flashSize, 0xFF));
        case Start::FullyWritten:
            return fullRun(pattern);
        case Start::BrokenInRoot: {
            // Root comes first: it was erased (a DFU unit erases only the
            // sectors it reached) and written up to the break, the rest not.
            flash = pattern;
            const ByteBuffer& bytes = staged_.at("root");
            std::fill_n(flash.begin() + root.offset, samBa() ? root.size : kBreakOffset, std::uint8_t{0xFF});
            std::copy_n(bytes.begin(), kBreakOffset, flash.begin() + root.offset);
            return flash;
        }
        case Start::WrongByteInImage:
            flash = fullRun(pattern);
            flash[root.offset + 0x2345] ^= 0x01;
            return flash;
        case Start::StrayByteInErasedRest:
            flash = fullRun(pattern);
            flash[root.offset + kRootSize + 100] = 0x5A;
            return flash;
        }
        return flash;
    }

    // What the comparison must find, worked out from the starting flash:
    // SAM-BA units by erase block (the largest the unit's applet offers that
    // fits), AM62 units by partition up to the end of its largest sector.
    Counts expectedCounts(const ByteBuffer& start) const
    {
        Counts counts;
        // A block matches only what a full run leaves for any sector size.
        const ByteBuffer target = leftForAnySector(start);
        for (const auto& [name, bytes] : staged_) {
            const LayoutSlot& slot = slotNamed(layout_, name);
            const std::uint32_t end = comparedEnd(slot, bytes);
            for (std::uint32_t at = 0; at < end;) {
                std::uint32_t block = end;
                if (samBa()) {
                    for (const std::uint32_t size : unit().eraseSizes) {
                        if ((slot.offset + at) % size == 0 && end - at >= size) {
                            block = size;
                            break;
                        }
                    }
                }
                const auto from = static_cast<std::ptrdiff_t>(slot.offset + at);
                const bool same = std::equal(start.begin() + from, start.begin() + from + block, target.begin() + from);
                const bool blank = allBytesAre(start.data() + from, block, 0xFF);
                const std::uint32_t stagedIn =
                    at < bytes.size() ? std::min<std::uint32_t>(block, static_cast<std::uint32_t>(bytes.size()) - at) : 0;
                if (same) {
                    ++counts.same;
                } else if (samBa()) {
                    ++(blank ? counts.erased : counts.differs);
                    counts.bytesErased += blank ? 0 : block;
                    counts.bytesProgrammed += roundUp(stagedIn, kPageSize);
                } else {
                    // The unit erases its 4 KiB sectors as it writes, whatever they held.
                    ++(blank ? counts.erased : counts.differs);
                    counts.bytesErased += erasedEnd(slot, bytes);
                    counts.bytesProgrammed += stagedIn;
                }
                at += block;
            }
        }
        return counts;
    }

    ProcessResult run(const std::vector<std::string>& unitArgs, std::vector<std::string> args, std::string& unitLog)
    {
        if (unit().kind == Kind::Am62) {
            std::vector<std::string> am62 = {"--am62-hardware-id", "0x25", "--am62-boot-delay-ms", "100", "--stats"};
            am62.insert(am62.end(), unitArgs.begin(), unitArgs.end());
            ProcessResult r = runMiramendWithAm62(am62, args, "y\n\n");
            unitLog = r.err;
            return r;
        }
        std::vector<std::string> at91 = unit().unitArgs;
        if (unit().kind == Kind::ParallelNor)
            at91.insert(at91.end(), {"--controller", "sam9g20", "--hardware-id", "0x15", "--flash-size", "16777216"});
        else if (unit().kind == Kind::StandardSamBa)
            at91.insert(at91.end(), {"--controller", "sama5d3", "--hardware-id", "0x18"});
        else
            at91.insert(at91.end(), {"--controller", "sama5d2-secure", "--secure-rom", "new"});
        at91.push_back("--stats");
        at91.insert(at91.end(), unitArgs.begin(), unitArgs.end());
        const std::string port = startAt91(at91);
        if (port.empty())
            return ProcessResult{};
        args.insert(args.end() - 1, port);
        const ProcessResult r = runMiramend(args, "y\n\n");
        simulator_.reset();
        unitLog = simulatorLog();
        return r;
    }

    void startWith(const ByteBuffer& flash)
    {
        original_ = flash;
        writeFile("flash.bin", flash);
    }

    std::vector<LayoutSlot> layout_;
    std::map<std::string, ByteBuffer> staged_;
};

TEST_P(SkipUnchanged, LeavesWhatAFullRunLeavesAndChangesOnlyTheBlocksThatDiffer)
{
    const std::string fw = firmware();
    const ByteBuffer start = startingFlash(std::get<1>(GetParam()).start);
    const Counts expected = expectedCounts(start);
    startWith(start);
    const std::string log = path("run.log");
    std::string unitLog;
    const ProcessResult r = run({}, {"--skip-unchanged", "--verify", "--log-file", log, fw}, unitLog);
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(kSuccessText), std::string::npos) << r.out;
    expectFlash(layout_, staged_, samBa() ? 0 : kDfuSectorSize);
    EXPECT_TRUE(readFlash() == fullRun(start)) << "flash differs from what a full run leaves";

    const std::string logText = fileText(log);
    const std::string verdicts = "Compared all: " + std::to_string(expected.same) + " blocks unchanged, " +
                                 std::to_string(expected.differs) + " to erase and write, " +
                                 std::to_string(expected.erased) + " to write onto erased flash\n";
    EXPECT_NE(logText.find(verdicts), std::string::npos) << verdicts << logText;
    EXPECT_EQ(simulatorStatistic(unitLog, "flash erased"), expected.bytesErased) << unitLog;
    EXPECT_EQ(simulatorStatistic(unitLog, "programmed"), expected.bytesProgrammed) << unitLog;

    // The comparison's bar, then the line that tells what was left alone.
    unsigned long long compared = 0, skipped = 0;
    for (const auto& [name, bytes] : staged_)
        compared += comparedEnd(slotNamed(layout_, name), bytes);
    const std::size_t comparedAt = r.out.find("\rComparing data      [" + std::string(50, '#') + "] [100%]\n");
    ASSERT_NE(comparedAt, std::string::npos) << r.out;
    const std::regex line("Skipped ([0-9]+) of ([0-9]+) KiB: already as the firmware file has them\n");
    std::smatch m;
    const std::string after = r.out.substr(comparedAt);
    ASSERT_TRUE(std::regex_search(after, m, line)) << r.out;
    skipped = std::stoull(m[1].str());
    EXPECT_EQ(std::stoull(m[2].str()), compared / 1024) << r.out;
    EXPECT_EQ(skipped == compared / 1024, expected.differs + expected.erased == 0) << r.out;
    // Nothing to write: no bar of writing or verifying at all.
    EXPECT_EQ(r.out.find("Writing data") == std::string::npos, expected.differs + expected.erased == 0) << r.out;
    EXPECT_EQ(r.out.find("Verifying data") == std::string::npos, expected.differs + expected.erased == 0) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Runs, SkipUnchanged, ::testing::Combine(::testing::ValuesIn(kUnits), ::testing::ValuesIn(kStarts)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// An AM62 file with two partitions for one slot: a full run writes both, in
// file order, and the second wins; every run with --skip-unchanged, the
// first and the ones after it, leaves what that full run leaves.
class SkipUnchangedTwoImagesForOneSlot : public SkipUnchanged {};

TEST_P(SkipUnchangedTwoImagesForOneSlot, EveryRunLeavesWhatAFullRunLeaves)
{
    struct Order {
        const char* what;
        std::uint32_t first, second;
    };
    const Order orders[] = {{"second longer", 100000, 300000}, {"second shorter", 300000, 100000}};
    const LayoutSlot& root = slotNamed(layout_, "root");
    for (const Order& order : orders) {
        SCOPED_TRACE(order.what);
        const ByteBuffer first = patternBytes(order.first, 41), second = patternBytes(order.second, 42);
        FirmwareFileHeader header;
        header.platform = platform();
        FirmwareWriter writer(header);
        writer.addPartition(0, 0, first);
        writer.addPartition(0, 0, second);
        const std::string fw = writeFile("fw2.bin", writer.build());
        // What the full run leaves: each write erases its 4 KiB sectors, then programs.
        const auto fullRunOf = [&](ByteBuffer flash) {
            for (const ByteBuffer* bytes : {&first, &second}) {
                std::fill_n(flash.begin() + root.offset, roundUp(bytes->size(), kDfuSectorSize), std::uint8_t{0xFF});
                std::copy(bytes->begin(), bytes->end(), flash.begin() + root.offset);
            }
            return flash;
        };
        ByteBuffer start = patternBytes(unit().flashSize, 7);
        if (std::get<1>(GetParam()).start == Start::Clean)
            start = ByteBuffer(unit().flashSize, 0xFF);
        else if (std::get<1>(GetParam()).start == Start::WrittenOntoClean)
            start = fullRunOf(ByteBuffer(unit().flashSize, 0xFF));
        else if (std::get<1>(GetParam()).start == Start::FullyWritten)
            start = fullRunOf(start);
        const ByteBuffer want = fullRunOf(start);
        startWith(start);
        // The first run and one after it: a run must not flip the slot.
        for (int runNumber = 1; runNumber <= 2; ++runNumber) {
            std::string unitLog;
            const ProcessResult r = run({}, {"--skip-unchanged", "--verify", fw}, unitLog);
            ASSERT_EQ(r.exitStatus, 0) << runNumber << r.out << r.err;
            EXPECT_TRUE(readFlash() == want) << "run " << runNumber << ": flash differs from what a full run leaves";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, SkipUnchangedTwoImagesForOneSlot,
                         ::testing::Combine(::testing::Values(kUnits[4]),
                                            ::testing::Values(kStarts[0], kStarts[1], kStarts[2])),
                         [](const auto& info) { return std::string(std::get<1>(info.param).name); });

class SkipUnchangedReadFailure : public SkipUnchanged {};

TEST_P(SkipUnchangedReadFailure, LeavesTheFlashUntouchedAndFails)
{
    const std::string fw = firmware();
    startWith(patternBytes(unit().flashSize, 7));
    std::string unitLog;
    // SAM-BA: the second READ of root's three; AM62: an upload well inside root.
    const std::vector<std::string> failing =
        samBa() ? std::vector<std::string>{"--fail-read", "2"} : std::vector<std::string>{"--am62-stall", "2:20"};
    const ProcessResult r = run(failing, {"--skip-unchanged", fw}, unitLog);
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("[ERR]:Comparison failed, nothing has been erased: cannot read 'root' from the unit\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Writing data"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Skipped"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("The recovery procedure was successful"), std::string::npos) << r.out;
    EXPECT_EQ(simulatorStatistic(unitLog, "flash erased"), 0u) << unitLog;
    EXPECT_EQ(simulatorStatistic(unitLog, "programmed"), 0u) << unitLog;
    expectFlashUntouched();
}

INSTANTIATE_TEST_SUITE_P(Units, SkipUnchangedReadFailure, ::testing::Combine(::testing::ValuesIn(kUnits),
                                                                             ::testing::Values(kStarts[0])),
                         [](const auto& info) { return std::string(std::get<0>(info.param).name); });

}  // namespace
