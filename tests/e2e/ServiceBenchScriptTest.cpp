// The service bench's script against a stand-in for miramend whose listing
// and runs the test decides: every listed unit is a row of the summary, a
// unit that cannot be run or that is gone when its run begins is LEFT OUT
// with the reason, and anything but all completed makes the status 1.
#include "tests/support/FileContents.h"
#include "tests/support/RunProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string unitLine(const std::string& kind, const std::string& portPath, const std::string& device)
{
    return R"({"kind":")" + kind + R"(","port_path":")" + portPath + R"(","device":")" + device +
           R"(","vendor_id":"0451","product_id":"6165","stage":"boot ROM"})" + "\n";
}

class ServiceBenchScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               ("miramend-bench-script-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A miramend that lists listing and, run with --usb-port P, completes
    // unless P is gone (then it says what miramend says and fails); each
    // run's arguments go to runs.txt.
    std::string standIn(const std::string& listing, const std::string& gone)
    {
        std::ofstream(dir_ / "listing.json", std::ios::binary) << listing;
        const fs::path file = dir_ / "miramend";
        std::ofstream(file) << "#!/bin/bash\n"
                               "if [ \"$1\" = --list ]; then cat '" + (dir_ / "listing.json").string() + "'; exit 0; fi\n"
                               "echo \"$*\" >>'" + (dir_ / "runs.txt").string() + "'\n"
                               "if [ \"$3\" = '" + gone + "' ]; then echo '[ERR]:No connected devices found'; exit 1; fi\n"
                               "echo 'The recovery procedure was successful.'\n";
        fs::permissions(file, fs::perms::owner_all);
        return file.string();
    }

    fs::path dir_;
};

TEST_F(ServiceBenchScript, EveryListedUnitIsARowAndAnyNotCompletedFailsTheBench)
{
    struct Case {
        const char* what;
        std::string listing;
        std::string gone;  // the port whose unit is gone when its run begins
        int status;
        std::vector<std::string> rows;  // the start of each row, in order
        std::vector<std::string> runs;  // the ports run
    };
    const std::string done = "completed ";
    const std::vector<Case> cases = {
        {"all completed", unitLine("DFU", "1-1", "/dev/bus/usb/001/002") + unitLine("DFU", "1-2", "/dev/bus/usb/001/003"),
         "", 0,
         {"1-1          DFU /dev/bus/usb/001/002       " + done, "1-2          DFU /dev/bus/usb/001/003       " + done},
         {"1-1", "1-2"}},
        {"a unit without a port path",
         unitLine("DFU", "1-1", "/dev/bus/usb/001/002") + unitLine("SAM-BA", "", "COM3"), "", 1,
         {"1-1          DFU /dev/bus/usb/001/002       " + done,
          "-            SAM-BA COM3                    LEFT OUT           -  the system does not tell its USB port path\n"},
         {"1-1"}},
        {"a unit gone before its run",
         unitLine("DFU", "1-1", "/dev/bus/usb/001/002") + unitLine("DFU", "1-4", "/dev/bus/usb/001/007"), "1-4", 1,
         {"1-1          DFU /dev/bus/usb/001/002       " + done,
          "1-4          DFU /dev/bus/usb/001/007       LEFT OUT           -  no unit at its port any more when its run "
          "began"},
         {"1-1", "1-4"}},
        // Escaped quotes and backslashes belong to the value; the row shows
        // the name as JSON writes it, printable whatever it holds.
        {"a device name with escapes", unitLine("SAM-BA", "1-2", R"(/dev/tty\"a\\b\u001b)"), "", 0,
         {R"(1-2          SAM-BA /dev/tty\"a\\b\u001b    )" + done}, {"1-2"}},
        {"a line that does not parse", unitLine("DFU", "1-1", "/dev/bus/usb/001/002") + "{\"kind\":\n", "", 1,
         {"1-1          DFU /dev/bus/usb/001/002       " + done,
          "-            {\\\"kind\\\":                     LEFT OUT           -  its line of --list --json does not "
          "parse\n"},
         {"1-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir_ / "runs.txt");
        const std::string miramend = standIn(c.listing, c.gone);
        const ProcessResult r = runProcess({std::string(MIRAMEND_TEST_SOURCE_DIR) + "/scripts/service-bench.sh", "-m",
                                            miramend, "-o", (dir_ / "logs").string(), "fw.bin"});
        EXPECT_EQ(r.exitStatus, c.status) << r.out << r.err;
        std::size_t at = r.out.find("PORT PATH    UNIT                           STATUS          TIME\n");
        ASSERT_NE(at, std::string::npos) << r.out;
        for (const std::string& row : c.rows) {
            at = r.out.find("\n" + row, at);
            EXPECT_NE(at, std::string::npos) << row << "\nin:\n" << r.out;
        }
        // One row per listed unit, then the line about the logs.
        const std::size_t lines = static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
        EXPECT_EQ(lines, c.rows.size() + 2) << r.out;
        std::string expectedRuns;
        for (const std::string& port : c.runs)
            expectedRuns += "--yes --usb-port " + port + " --log-file " + (dir_ / "logs").string() + "/unit-" + port +
                            ".log fw.bin\n";
        std::string runs = fileText(dir_ / "runs.txt");
        // Runs go in parallel: compare as sorted lines.
        auto sorted = [](const std::string& text) {
            std::vector<std::string> lines;
            std::size_t start = 0;
            for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
                lines.push_back(text.substr(start, end - start));
            std::sort(lines.begin(), lines.end());
            return lines;
        };
        EXPECT_EQ(sorted(runs), sorted(expectedRuns));
    }
}

}  // namespace
