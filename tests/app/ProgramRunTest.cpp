// The built program, run as an operator would start it.
#include "tests/support/ChildProcess.h"
#include "tests/support/RunProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

std::string miramend()
{
    return buildPath("app/miramend");
}

TEST(ProgramRun, HelpPrintsTheUsageAndEndsWithZero)
{
    for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"-l", "info", "-h"}}) {
        args.insert(args.begin(), miramend());
        const ProcessResult r = runProcess(args);
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("\nmiramend 4.4.1.1-53217, ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("Usage:\n  miramend [OPTIONS] [DEVICE] [FW_FILE]\n"), std::string::npos);
    }
}

TEST(ProgramRun, OptionErrorsEndWithOneAndNoBanner)
{
    const ProcessResult r = runProcess({miramend(), "-t", "trace"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Invalid argument for -t: trace\n\nmiramend", 0), 0u) << r.err;
}

TEST(ProgramRun, FurtherOptionsThatEndWithoutTheDialogue)
{
    // No unit is connected to the build machine; the folder does not exist.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--list"}, 1, "No units found\n", ""},
        {{"-l", "info", "--list", "fw.bin"}, 1, "No units found\n", ""},
        {{"--log-file", "/nonexistent-miramend-dir/run.log"}, 1, "",
         "Cannot open log file /nonexistent-miramend-dir/run.log: No such file or directory\n"},
        {{"--log-file", "/nonexistent-miramend-dir/run.log", "--list"}, 1, "",
         "Cannot open log file /nonexistent-miramend-dir/run.log: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), miramend());
        ProcessOptions options;
        options.closeStdin = true;
        const ProcessResult r = runProcess(args, options);
        EXPECT_EQ(r.exitStatus, c.status) << args[1];
        EXPECT_EQ(r.out, c.out) << args[1];
        EXPECT_EQ(r.err, c.err) << args[1];
    }
}

TEST(ProgramRun, CtrlCWhileSearchingForTheUnitEndsAtOnce)
{
    ProcessOptions options;
    options.keepStdinOpen = true;
    ChildProcess run({miramend()}, options);
    // The search takes ten attempts 250 ms apart; the press comes within it.
    ASSERT_TRUE(run.waitForOutput("Welcome to the Norvane PDU Disaster Recovery utility.\n",
                                  ChildProcess::Clock::now() + std::chrono::seconds(60)));
    run.signal(SIGINT);
    const ProcessResult r = run.finish(ChildProcess::Clock::now() + std::chrono::seconds(30));
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\nStopped on user request (Ctrl-C). The flash of the unit has not been changed.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Please use an USB A-B cable"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Press Enter"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(ProgramRun, NoUnitGivesTheHintThenThePrompt)
{
    ProcessOptions options;
    options.closeStdin = true;
    const ProcessResult r = runProcess({miramend()}, options);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.out.rfind("Welcome to the Norvane PDU Disaster Recovery utility.\nmiramend 4.4.1.1-53217, ", 0), 0u);
    const std::string tail =
        "Please use an USB A-B cable to connect the USB-B port of the device to an USB-A\n"
        "port on this computer. Then push the unlabeled \"Recovery\" pin-hole button and\n"
        "hold it down for at least four seconds. Then restart this utility.\n\n"
        "\n--- Press Enter ---\n\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_NE(r.err.find("[ERR]:No connected devices found\n"), std::string::npos) << r.err;
}

}  // namespace

TEST(ProgramRun, BackupFileIsNeverOverwrittenAndGoesAgainWithoutABackup)
{
    char pattern[] = "/tmp/miramend-backup-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const std::string taken = (dir / "taken.bin").string();
    std::ofstream(taken) << "an older backup";
    const std::string fresh = (dir / "fresh.bin").string();

    struct Case {
        std::string file;
        std::string out;  // what the run begins with
        std::string err;  // "" for: anything but this file's refusal
    };
    const Case cases[] = {
        // Refused before anything else, like any option error.
        {taken, "", "Cannot create backup file " + taken + ": File exists\n"},
        {(dir / "no-such-dir" / "cfg.bin").string(), "",
         "Cannot create backup file " + (dir / "no-such-dir" / "cfg.bin").string() + ": No such file or directory\n"},
        // No unit here: the run ends before any backup, and the file it
        // created to hold the name goes again.
        {fresh, "Welcome to the Norvane PDU Disaster Recovery utility.\n", ""},
    };
    for (const Case& c : cases) {
        ProcessOptions options;
        options.closeStdin = true;
        const ProcessResult r = runProcess({miramend(), "--erase-config", "--backup-config", c.file}, options);
        EXPECT_EQ(r.exitStatus, 1) << c.file;
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.file << "\n" << r.out;
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "") << c.file;
        }
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err) << c.file;
        }
    }
    std::ifstream in(taken);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "an older backup");
    EXPECT_FALSE(std::filesystem::exists(fresh));
    std::filesystem::remove_all(dir);
}
