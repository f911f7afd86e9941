// Records of runs (miramend --record) replayed by the simulator
// (miramend-unitsim --replay): the committed records of tests/recordings/,
// round trips against this build, and replays that must stop where the
// host left the record.
#include "tests/e2e/E2eFixture.h"

#include "base/StandInImages.h"
#include "base/StringHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <set>
#include <cstring>
#include <fstream>
#include <functional>
#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <sstream>

namespace {

std::string sourcePath(const std::string& relative)
{
    return std::string(MIRAMEND_TEST_SOURCE_DIR) + "/" + relative;
}

std::string trimmed(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    const std::size_t last = text.find_last_not_of(" \t");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::vector<std::string> splitWords(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        out.push_back(word);
    return out;
}

struct TableRow {
    std::string name, firmware, args, text, simulator;
    int status = -1;
};

std::vector<TableRow> recordingsTable()
{
    std::vector<TableRow> rows;
    std::ifstream in(sourcePath("tests/recordings/recordings.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (trimmed(line).empty() || trimmed(line)[0] == '#')
            continue;
        std::vector<std::string> cells;
        std::stringstream cellStream(line);
        std::string cell;
        while (std::getline(cellStream, cell, '|'))
            cells.push_back(trimmed(cell));
        if (cells.size() != 6)
            continue;
        rows.push_back({cells[0], cells[1], cells[2], cells[4], cells[5], std::stoi(cells[3])});
    }
    return rows;
}

std::string unescaped(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

class Recordings : public E2eTest {
protected:
    // Replays record with the miramend words ({port} for the replayed port).
    ProcessResult replay(const std::string& record, const std::vector<std::string>& words,
                         const std::vector<std::string>& simulatorArgs = {})
    {
        std::vector<std::string> argv = {buildPath("tools/unitsim/miramend-unitsim"), "--replay", record};
        argv.insert(argv.end(), simulatorArgs.begin(), simulatorArgs.end());
        argv.push_back("--");
        argv.push_back(buildPath("app/miramend"));
        argv.insert(argv.end(), words.begin(), words.end());
        ProcessOptions options;
        options.closeStdin = true;
        options.timeoutSeconds = 300;
        return runProcess(argv, options);
    }

    // Records a run of miramend inside a simulated AM62 unit's USB bus.
    ProcessResult recordAm62(const std::vector<std::string>& unitArgs, const std::vector<std::string>& words,
                             const std::string& recordFile)
    {
        std::vector<std::string> command = {buildPath("app/miramend"), "--record", recordFile};
        command.insert(command.end(), words.begin(), words.end());
        return runInAm62Session(unitArgs, command, "", {}, 300);
    }

    // Records a run of miramend against a simulated AT91 unit.
    ProcessResult record(const std::vector<std::string>& unitArgs, const std::vector<std::string>& words,
                         const std::string& recordFile, std::string& port)
    {
        port = startAt91(unitArgs);
        std::vector<std::string> args = {"--record", recordFile};
        for (const std::string& word : words)
            args.push_back(word == "{port}" ? port : word);
        const ProcessResult result = runMiramend(args, "");
        simulator_.reset();
        return result;
    }

    static std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }

    void writeLines(const std::string& file, const std::vector<std::string>& text, std::size_t count)
    {
        std::ofstream out(file, std::ios::trunc);
        for (std::size_t i = 0; i < count && i < text.size(); ++i)
            out << text[i] << '\n';
    }
};

// Every record in the folder has its row, and every row its record.
TEST_F(Recordings, TableNamesEveryCommittedRecord)
{
    std::set<std::string> rows;
    for (const TableRow& row : recordingsTable())
        rows.insert(row.name);
    EXPECT_GE(rows.size(), 6u);
    std::set<std::string> records;
    for (const auto& entry : std::filesystem::directory_iterator(sourcePath("tests/recordings")))
        if (entry.path().extension() == ".rec")
            records.insert(entry.path().stem().string());
    EXPECT_EQ(rows, records);
}

// Every committed record gives the outcome its row names, against this
// build; one test per row, so that they run side by side.
class CommittedRecord : public Recordings, public ::testing::WithParamInterface<TableRow> {};

TEST_P(CommittedRecord, ReplaysWithTheOutcomeOfItsRow)
{
    const TableRow& row = GetParam();
    std::vector<std::string> words;
    for (const std::string& word : splitWords(row.args))
        words.push_back(word == "{fw}" ? sourcePath("tests/recordings/" + row.firmware) : word);
    const ProcessResult r = replay(sourcePath("tests/recordings/" + row.name + ".rec"), words);
    EXPECT_EQ(r.exitStatus, row.status) << r.out << r.err;
    EXPECT_NE(r.out.find(unescaped(row.text)), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("miramend-unitsim: replay: all "), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, CommittedRecord, ::testing::ValuesIn(recordingsTable()), [](const auto& info) {
    std::string name = info.param.name;
    std::replace_if(name.begin(), name.end(), [](unsigned char c) { return !std::isalnum(c); }, '_');
    return name;
});

struct RoundTrip {
    const char* name;
    std::vector<std::string> unitArgs;
    int status;
    const char* firmware;  // in tests/recordings/
    bool am62 = false;     // a USB unit: the run goes inside its emulated bus
};

const RoundTrip kRoundTrips[] = {
    {"StandardSamA5D3", {"--controller", "sama5d3", "--hardware-id", "0x18"}, 0, "vesta.fw"},
    {"SecureSamA5D2", {"--controller", "sama5d2-secure", "--secure-rom", "new"}, 0, "quill.fw"},
    {"LinkLostWhileWriting", {"--controller", "sama5d3", "--hardware-id", "0x18", "--drop-link-at", "write:2"}, 1,
     "vesta.fw"},
    // Boot ROM, bootloader download, re-enumeration, then the bootloader.
    {"Am62", {"--am62-hardware-id", "0x25", "--am62-boot-delay-ms", "100"}, 0, "lumen.fw", true},
    {"Am62DfuErrorInRoot",
     {"--am62-hardware-id", "0x25", "--am62-boot-delay-ms", "100", "--am62-error-at", "root:2048"}, 1, "lumen.fw",
     true},
};

class RecordRoundTrip : public Recordings, public ::testing::WithParamInterface<RoundTrip> {};

// Recorded against the simulator and replayed against the same build: the
// same exit status and the same texts.
TEST_P(RecordRoundTrip, ReplayGivesWhatTheRunGave)
{
    const RoundTrip& trip = GetParam();
    prepareFlash(32u << 20);
    const std::string fw = sourcePath(std::string("tests/recordings/") + trip.firmware);
    const std::vector<std::string> words =
        trip.am62 ? std::vector<std::string>{"--yes", fw} : std::vector<std::string>{"--yes", "{port}", fw};
    std::string port;
    const ProcessResult original = trip.am62 ? recordAm62(trip.unitArgs, words, path("run.rec"))
                                             : record(trip.unitArgs, words, path("run.rec"), port);
    ASSERT_EQ(original.exitStatus, trip.status) << original.out << original.err;

    const ProcessResult replayed = replay(path("run.rec"), words);
    EXPECT_EQ(replayed.exitStatus, trip.status) << replayed.err;
    EXPECT_EQ(replayed.out, original.out);
    EXPECT_NE(replayed.err.find("miramend-unitsim: replay: all "), std::string::npos) << replayed.err;
}

INSTANTIATE_TEST_SUITE_P(Units, RecordRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

// A host that writes one register differently is stopped at that exchange,
// with both versions in the report and the run's last log lines.
TEST_F(Recordings, ChangedRegisterWriteIsReportedAtItsExchange)
{
    std::vector<std::string> text = lines(fileText(sourcePath("tests/recordings/sama5d3-recovery.rec")));
    // Plant the change in the record: the host now differs from it there.
    std::size_t exchange = 0;
    std::size_t line = 0;
    for (std::size_t i = 0; i < text.size() && line == 0; ++i) {
        std::vector<std::string> words = splitWords(text[i]);
        if (words.size() < 5 || words[1] != "write")
            continue;
        ++exchange;
        // "W" 0x57: a register write of the standard monitor; its last value digit changes.
        if (words[4].rfind("57", 0) == 0 && exchange > 5) {
            std::string& data = words[4];
            const std::size_t digit = data.size() - 4;  // before "#" (0x23)
            data[digit + 1] = data[digit + 1] == '0' ? '1' : '0';
            text[i] = words[0] + " write " + words[2] + " " + words[3] + " " + data;
            line = i + 1;
        }
    }
    ASSERT_NE(line, 0u);
    writeLines(path("planted.rec"), text, text.size());
    const ProcessResult r =
        replay(path("planted.rec"), {"--yes", "{port}", sourcePath("tests/recordings/vesta.fw")});
    EXPECT_EQ(r.exitStatus, 3) << r.err;
    EXPECT_NE(r.err.find(format("differs from the record at exchange %zu (record line %zu)", exchange, line)),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the record has: write of"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the host sent:  write of"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the run's last log lines:"), std::string::npos) << r.err;
}

// A host that leaves out one status request of the AM62's bootloader
// download is stopped at that exchange: the record has the status request,
// the host sent the next block instead.
TEST_F(Recordings, LeftOutGetStatusIsReportedAtItsExchange)
{
    std::vector<std::string> text = lines(fileText(sourcePath("tests/recordings/am62-recovery.rec")));
    // Plant the change in the record: after the tenth download block the
    // record now has two GETSTATUS requests, so the host lacks one.
    std::size_t exchange = 0;
    std::size_t line = 0;
    std::size_t downloads = 0;
    for (std::size_t i = 0; i < text.size() && line == 0; ++i) {
        const std::vector<std::string> words = splitWords(text[i]);
        if (words.size() < 4 || (words[1] != "usb-control" && words[1] != "usb-alt" && words[1] != "usb-reset"))
            continue;
        ++exchange;
        // 21 01: DNLOAD; a1 03: GETSTATUS.
        if (words[1] == "usb-control" && words[3].rfind("a103", 0) == 0 && downloads == 10) {
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(i + 1), text[i]);
            exchange += 1;
            line = i + 2;
        }
        if (words[1] == "usb-control" && words[3].rfind("2101", 0) == 0)
            ++downloads;
    }
    ASSERT_NE(line, 0u);
    writeLines(path("planted.rec"), text, text.size());
    const ProcessResult r = replay(path("planted.rec"), {"--yes", sourcePath("tests/recordings/lumen.fw")});
    EXPECT_EQ(r.exitStatus, 3) << r.err;
    EXPECT_NE(r.err.find(format("differs from the record at exchange %zu (record line %zu)", exchange, line)),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the record has: control transfer, setup a103000000000600\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the host sent:  control transfer, setup 21010a00"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the run's last log lines:"), std::string::npos) << r.err;
}

// A run killed in the middle leaves its record up to its last exchange
// (written line by line); the replay serves it to its end and says that the
// record was cut short.
TEST_F(Recordings, RecordOfAKilledRunReplaysToItsEndAndSaysSo)
{
    prepareFlash(32u << 20);
    const std::string fw = sourcePath("tests/recordings/vesta.fw");
    const std::string port = startAt91({"--controller", "sama5d3", "--hardware-id", "0x18"});
    ASSERT_FALSE(port.empty()) << simulatorLog();
    {
        BackgroundProcess run({buildPath("app/miramend"), "--record", path("killed.rec"), "--yes", port, fw},
                              path("killed.log"), {{StandInImages::kAllowVariable, "1"}});
        // Killed once the erase has begun: applet calls are on the line.
        const auto lines = [this] {
            const std::string text = fileText(path("killed.rec"));
            return std::count(text.begin(), text.end(), '\n');
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (lines() < 400 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
    }
    simulator_.reset();
    const std::string text = fileText(path("killed.rec"));
    ASSERT_GE(std::count(text.begin(), text.end(), '\n'), 400) << text.substr(0, 2000);
    EXPECT_EQ(text.find(" end\n"), std::string::npos);

    const ProcessResult r = replay(path("killed.rec"), {"--yes", "{port}", fw});
    EXPECT_EQ(r.exitStatus, 3) << r.err;
    EXPECT_NE(r.err.find("the record ended before the run"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cut short (no \"end\")"), std::string::npos) << r.err;
}

struct RecordOptionCase {
    const char* name;
    std::function<std::string()> recordFile;  // prepares it, gives its name
    std::string line;  // the error line; {} is the record file
};

// --record FILE gets the protections of --log-file, and a file that holds
// something already is not appended to.
TEST_F(Recordings, RecordFileIsProtectedLikeTheLogFile)
{
    const std::string fw = sourcePath("tests/recordings/vesta.fw");
    const std::vector<RecordOptionCase> cases = {
        {"firmware", [&] { return fw; }, "Option --record: {} is the firmware file."},
        {"log", [this] { return path("run.log"); }, "Option --record: {} is the log file."},
        {"link", [this] {
             EXPECT_EQ(::symlink(path("elsewhere").c_str(), path("link.rec").c_str()), 0);
             return path("link.rec");
         }, "Option --record: {} is a symbolic link; name the file it points to."},
        {"not empty", [this] { return writeFile("old.rec", ByteBuffer{'x', '\n'}); },
         "Cannot use record file {}: it is not empty; name a new file."},
    };
    for (const RecordOptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.recordFile();
        const ProcessResult r =
            runMiramend({"--record", file, "--log-file", path("run.log"), "--yes", "/dev/nonexistent-port", fw}, "");
        EXPECT_EQ(r.exitStatus, 1);
        std::string expected = c.line;
        expected.replace(expected.find("{}"), 2, file);
        EXPECT_EQ(r.err.rfind(expected + "\n", 0), 0u) << r.err;
    }
    // A new record is its owner's alone, and begins with the header.
    const ProcessResult r = runMiramend({"--record", path("new.rec"), "--yes", "/dev/nonexistent-port", fw}, "");
    EXPECT_EQ(r.exitStatus, 1);
    struct stat info {};
    ASSERT_EQ(::stat(path("new.rec").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(fileText(path("new.rec")).rfind("miramend-record 1\nprogram miramend ", 0), 0u);
}

struct Malformed {
    const char* name;
    const char* text;
    const char* error;
};

const Malformed kMalformed[] = {
    {"NotARecord", "hello\n", "line 1: not a miramend record"},
    {"LaterFormat", "miramend-record 9\n---\n", "line 1: record format 9 is not known here"},
    {"NoHeaderEnd", "miramend-record 1\nprogram x\n", "line 2: the header does not end"},
    {"BadHex", "miramend-record 1\n---\n5 write 0x0 2 5g\n", "line 3: bad data in \"write\""},
    {"UnknownEvent", "miramend-record 1\n---\n5 jump 1\n", "line 3: unknown event \"jump\""},
    {"ShortSetupPacket", "miramend-record 1\n---\n5 usb-control 1 a10300 6 000000000200\n",
     "line 3: bad data in \"usb-control\""},
    {"UsbResultNotANumber", "miramend-record 1\n---\n5 usb-reset 0x5\n", "line 3: bad result in \"usb-reset\""},
    {"TransferBeforeADevice", "miramend-record 1\n---\n5 usb-control 1 a103000000000600 6 000000000200\n",
     "line 3: \"usb-control\" before a device was seen and opened"},
};

class MalformedRecord : public Recordings, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedRecord, IsOneClearErrorLine)
{
    const char* text = GetParam().text;
    const std::string file = writeFile("bad.rec", ByteBuffer(text, text + std::strlen(text)));
    const ProcessResult r = replay(file, {"--yes", "{port}"});
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.err.rfind("miramend-unitsim: " + file + ": " + GetParam().error, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Records, MalformedRecord, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
