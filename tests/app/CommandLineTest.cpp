#include "app/CommandLine.h"
#include "app/ProgramInfo.h"
#include "firmware/Version.h"
#include "tests/support/StderrCapture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

std::string usageText()
{
    return "\nmiramend 4.4.1.1-53217, " + std::string(buildDate()) +
           "\n\nUsage:\n  miramend [OPTIONS] [DEVICE] [FW_FILE]\n\nOptions:\n"
           "  -h, --help      Show this message and exit\n"
           "  -l LOGLEVEL     Set log level: error, warn (default), info, debug or trace\n"
           "  -t TRACELEVEL   Set applet trace level: silent, fatal, error (default), warn, info, debug\n"
           "  --erase-config  Full factory reset, erase all user data from device\n\nArguments:\n"
           "  DEVICE          Serial port to device in SAM-BA mode (autodetect if missing)\n"
           "  FW_FILE         Firmware file to upload to device\n"
           "\nFurther options:\n"
           "  --require-signature     Refuse a firmware file without a good signature by a trusted key\n"
           "  --trust-root DIR        Look for the trust files under DIR (implies --require-signature)\n"
           "  --list                  List the units in recovery mode and exit\n"
           "  --log-file FILE         Append a debug log of the run to FILE\n"
           "  --verify                Read the flash back after writing and compare it\n"
           "  --backup-config FILE    With --erase-config: save the user data to the new FILE first\n"
           "  --json                  With --list: one JSON object per unit and line, for scripts\n"
           "  --usb-port PATH         Use only the unit at USB port path PATH (e.g. 1-2.3, as --list shows)\n"
           "  --skip-unchanged        Read the flash first and erase and write only the blocks that differ\n"
           "  --yes                   Answer the recovery question (or the erase warning) with yes and leave\n"
           "                          out the final prompt; without a terminal, progress in 10 % lines\n"
           "  --record FILE           Write what was exchanged with the unit to the new FILE, for a replay\n";
}

struct Parsed {
    std::optional<int> exit;
    CommandLine options;
    std::string err;
};

std::string labelOf(const std::vector<const char*>& args)
{
    std::string label;
    for (const char* a : args)
        label += std::string(a) + " ";
    return label;
}

Parsed parse(std::vector<const char*> args)
{
    args.insert(args.begin(), "miramend");
    Parsed p;
    StderrCapture capture;
    p.exit = parseCommandLine(static_cast<int>(args.size()), args.data(), p.options);
    p.err = capture.text();
    return p;
}

TEST(CommandLineTest, OptionsAndArgumentsAsTable)
{
    struct Case {
        std::vector<const char*> args;
        std::optional<int> exit;
        std::string err;  // "USAGE" stands for the usage text
        LogLevel log;
        unsigned trace;
        bool erase;
        std::string device;
        std::string file;
        bool list = false;
        std::optional<std::string> logFile = std::nullopt;
        bool verify = false;
        std::optional<std::string> backup = std::nullopt;
    };
    const std::string usage = usageText();
    const std::vector<Case> cases = {
        {{}, std::nullopt, "", 2, 2, false, "", ""},
        {{"-h"}, 0, usage, 2, 2, false, "", ""},
        {{"--help"}, 0, usage, 2, 2, false, "", ""},
        {{"-l", "info", "-h"}, 0, usage, 3, 2, false, "", ""},
        {{"-l"}, 1, "Missing argument for -l.\n" + usage, 2, 2, false, "", ""},
        {{"-t"}, 1, "Missing argument for -t.\n" + usage, 2, 2, false, "", ""},
        {{"-l", "bogus"}, 1, "Invalid argument for -l: bogus\n" + usage, 2, 2, false, "", ""},
        {{"-t", "trace"}, 1, "Invalid argument for -t: trace\n" + usage, 2, 2, false, "", ""},
        {{"-lx"}, 1, "Invalid option: -lx\n", 2, 2, false, "", ""},
        {{"--log"}, 1, "Invalid option: --log\n", 2, 2, false, "", ""},
        {{"-l", "WARNING", "-t", "Debug"}, std::nullopt, "", 2, 5, false, "", ""},
        {{"-l", "trace", "-l", "err"}, std::nullopt, "", 1, 2, false, "", ""},
        {{"-t", "silent"}, std::nullopt, "", 2, 0, false, "", ""},
        {{"--erase-config", "fw.bin"}, std::nullopt, "", 2, 2, true, "", "fw.bin"},
        // Nothing after DEVICE and FW_FILE is dropped without a word.
        {{"fw.bin", "COM3"}, 1, "Argument COM3: only DEVICE and FW_FILE may follow the options.\n" + usage, 2, 2,
         false, "", ""},
        {{"com7", "fw.bin"}, std::nullopt, "", 2, 2, false, "com7", "fw.bin"},
        {{"COM12", "fw.bin", "extra"}, 1, "Argument extra: only DEVICE and FW_FILE may follow the options.\n" + usage,
         2, 2, false, "", ""},
        {{"/dev/ttyACM0"}, std::nullopt, "", 2, 2, false, "/dev/ttyACM0", ""},
        {{"fw.bin", "-h"}, 1, "Option -h: options must come before DEVICE and FW_FILE.\n" + usage, 2, 2, false, "",
         ""},
        {{"COM3", "-h"}, 1, "Option -h: options must come before DEVICE and FW_FILE.\n" + usage, 2, 2, false, "", ""},
        {{"COM3", "fw.bin", "--verify"}, 1, "Option --verify: options must come before DEVICE and FW_FILE.\n" + usage,
         2, 2, false, "", ""},
        {{"COM3", "--erase-config", "fw.bin"}, 1,
         "Option --erase-config: options must come before DEVICE and FW_FILE.\n" + usage, 2, 2, false, "", ""},
        {{"fw.bin", "--log-file", "run.log"}, 1,
         "Option --log-file: options must come before DEVICE and FW_FILE.\n" + usage, 2, 2, false, "", ""},
        {{"--list"}, std::nullopt, "", 2, 2, false, "", "", true},
        {{"--list", "-l", "debug", "COM3"}, std::nullopt, "", 4, 2, false, "COM3", "", true},
        {{"--log-file", "run.log", "fw.bin"}, std::nullopt, "", 2, 2, false, "", "fw.bin", false, "run.log"},
        {{"--log-file", "a.log", "--log-file", "b.log"}, std::nullopt, "", 2, 2, false, "", "", false, "b.log"},
        {{"--log-file", ""}, std::nullopt, "", 2, 2, false, "", "", false, ""},
        {{"--log-file", "-l"}, std::nullopt, "", 2, 2, false, "", "", false, "-l"},
        {{"--log-file"}, 1, "Missing argument for --log-file.\n" + usage, 2, 2, false, "", ""},
        {{"--list=yes"}, 1, "Invalid option: --list=yes\n", 2, 2, false, "", ""},
        {{"--log-file=x.log"}, 1, "Invalid option: --log-file=x.log\n", 2, 2, false, "", ""},
        {{"fw.bin", "--list"}, 1, "Option --list: options must come before DEVICE and FW_FILE.\n" + usage, 2, 2, false,
         "", ""},
        {{"--verify", "COM3", "fw.bin"}, std::nullopt, "", 2, 2, false, "COM3", "fw.bin", false, std::nullopt, true},
        {{"--verify=yes"}, 1, "Invalid option: --verify=yes\n", 2, 2, false, "", ""},
        {{"--erase-config", "--verify"}, std::nullopt, "", 2, 2, true, "", "", false, std::nullopt, true},
        {{"--backup-config", "cfg.bin", "--erase-config"}, std::nullopt, "", 2, 2, true, "", "", false, std::nullopt,
         false, "cfg.bin"},
        {{"--erase-config", "--backup-config", "a.bin", "--backup-config", "b.bin"}, std::nullopt, "", 2, 2, true, "",
         "", false, std::nullopt, false, "b.bin"},
        {{"--backup-config", "cfg.bin"}, 1, "Option --backup-config needs --erase-config.\n" + usage, 2, 2, false, "",
         ""},
        {{"--backup-config", "cfg.bin", "fw.bin", "--erase-config"}, 1,
         "Option --erase-config: options must come before DEVICE and FW_FILE.\n" + usage, 2, 2, false, "", ""},
        {{"--erase-config", "--backup-config"}, 1, "Missing argument for --backup-config.\n" + usage, 2, 2, false, "",
         ""},
        {{"--erase-config", "--backup-config", ""}, 1, "Invalid argument for --backup-config: \n" + usage, 2, 2, false,
         "", ""},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.args);
        const std::string label = labelOf(c.args);
        EXPECT_EQ(p.exit, c.exit) << label;
        EXPECT_EQ(p.err, c.err) << label;
        if (c.exit)
            continue;
        EXPECT_EQ(p.options.logLevel, c.log) << label;
        EXPECT_EQ(p.options.traceLevel, c.trace) << label;
        EXPECT_EQ(p.options.eraseConfig, c.erase) << label;
        EXPECT_EQ(p.options.deviceName, c.device) << label;
        EXPECT_EQ(p.options.firmwareFile, c.file) << label;
        EXPECT_EQ(p.options.listUnits, c.list) << label;
        EXPECT_EQ(p.options.logFile, c.logFile) << label;
        EXPECT_EQ(p.options.verify, c.verify) << label;
        EXPECT_EQ(p.options.backupConfig, c.backup) << label;
    }
}

TEST(CommandLineTest, SignatureOptions)
{
    struct Case {
        std::vector<const char*> args;
        std::optional<int> exit;
        std::string err;  // followed by the usage text when not empty
        bool require;
        std::string root;
        std::string file;
    };
#ifdef _WIN32
    const char* const optPki = "C:\\opt\\pki";
    const char* const rootA = "c:/a";
    const char* const rootB = "D:\\b";
    const std::string mustBe = "The trust root must be an absolute path with a drive letter: ";
#else
    const char* const optPki = "/opt/pki";
    const char* const rootA = "/a";
    const char* const rootB = "/b";
    const std::string mustBe = "The trust root must be an absolute path: ";
#endif
    std::vector<Case> cases = {
        {{"fw.bin"}, std::nullopt, "", false, "", "fw.bin"},
        {{"--require-signature", "fw.bin"}, std::nullopt, "", true, "", "fw.bin"},
        {{"--trust-root", optPki, "fw.bin"}, std::nullopt, "", true, optPki, "fw.bin"},
        {{"--require-signature", "--trust-root", rootA, "--trust-root", rootB}, std::nullopt, "", true, rootB, ""},
        {{"--trust-root"}, 1, "Missing argument for --trust-root.\n", false, "", ""},
        {{"--trust-root", ""}, 1, "Invalid argument for --trust-root: \n", false, "", ""},
        {{"--require-signature=yes"}, 1, "Invalid option: --require-signature=yes\n", false, "", ""},
        {{"fw.bin", "--require-signature"}, 1, "Option --require-signature: options must come before DEVICE and FW_FILE.\n",
         false, "", ""},
        {{"COM3", "--trust-root", optPki, "fw.bin"}, 1,
         "Option --trust-root: options must come before DEVICE and FW_FILE.\n", false, "", ""},
    };
    // Found wherever the run starts: refused, even after a good one.
    std::vector<const char*> relative = {"pki", "./pki", "etc/pki/", ".."};
#ifdef _WIN32
    // No drive, or the current folder of a drive, or a share.
    relative.insert(relative.end(), {"/usr/local", "\\usr\\local", "C:pki", "\\\\server\\share"});
#endif
    for (const char* root : relative)
        cases.push_back({{"--trust-root", optPki, "--trust-root", root, "fw.bin"}, 1, mustBe + root + "\n", false, "",
                         ""});
    for (const Case& c : cases) {
        const Parsed p = parse(c.args);
        const std::string label = labelOf(c.args);
        EXPECT_EQ(p.exit, c.exit) << label;
        const std::string usage = c.err.rfind("Invalid option", 0) == 0 || c.err.empty() ? "" : usageText();
        EXPECT_EQ(p.err, c.err + usage) << label;
        if (c.exit)
            continue;
        EXPECT_EQ(p.options.requireSignature, c.require) << label;
        EXPECT_EQ(p.options.trustRoot, c.root) << label;
        EXPECT_EQ(p.options.firmwareFile, c.file) << label;
    }
}

TEST(CommandLineTest, BenchOptions)
{
    struct Case {
        std::vector<const char*> args;
        std::optional<int> exit;
        std::string err;  // followed by the usage text unless an invalid option
        std::string port;
        bool yes;
        bool json;
        std::string device;
        std::string file;
        bool skipUnchanged = false;
    };
    const std::vector<Case> cases = {
        {{"--usb-port", "1-2.3", "fw.bin"}, std::nullopt, "", "1-2.3", false, false, "", "fw.bin"},
        {{"--yes", "--usb-port", "3-1", "fw.bin"}, std::nullopt, "", "3-1", true, false, "", "fw.bin"},
        {{"--usb-port", "1-1", "--usb-port", "1-4.1.2"}, std::nullopt, "", "1-4.1.2", false, false, "", ""},
        {{"--list", "--json"}, std::nullopt, "", "", false, true, "", ""},
        {{"--json", "--list", "--usb-port", "2-7"}, std::nullopt, "", "2-7", false, true, "", ""},
        {{"--yes", "COM3", "fw.bin"}, std::nullopt, "", "", true, false, "COM3", "fw.bin"},
        {{"--yes", "--erase-config"}, std::nullopt, "", "", true, false, "", ""},
        {{"--usb-port"}, 1, "Missing argument for --usb-port.\n", "", false, false, "", ""},
        {{"--usb-port", "", "fw.bin"}, 1, "Invalid argument for --usb-port: \n", "", false, false, "", ""},
        {{"--usb-port", "1", "fw.bin"}, 1, "Invalid argument for --usb-port: 1\n", "", false, false, "", ""},
        {{"--usb-port", "1-", "fw.bin"}, 1, "Invalid argument for --usb-port: 1-\n", "", false, false, "", ""},
        {{"--usb-port", "1-2.", "fw.bin"}, 1, "Invalid argument for --usb-port: 1-2.\n", "", false, false, "", ""},
        {{"--usb-port", "/dev/ttyACM0"}, 1, "Invalid argument for --usb-port: /dev/ttyACM0\n", "", false, false, "",
         ""},
        {{"--usb-port", "1-2", "COM3", "fw.bin"}, 1, "Option --usb-port cannot be used with a DEVICE.\n", "", false,
         false, "", ""},
        {{"COM3", "--usb-port", "1-2"}, 1, "Option --usb-port: options must come before DEVICE and FW_FILE.\n", "",
         false, false, "", ""},
        {{"--json", "fw.bin"}, 1, "Option --json needs --list.\n", "", false, false, "", ""},
        {{"--yes=1"}, 1, "Invalid option: --yes=1\n", "", false, false, "", ""},
        {{"--skip-unchanged", "COM3", "fw.bin"}, std::nullopt, "", "", false, false, "COM3", "fw.bin", true},
        {{"--yes", "--skip-unchanged", "--verify", "fw.bin"}, std::nullopt, "", "", true, false, "", "fw.bin", true},
        {{"--skip-unchanged=yes"}, 1, "Invalid option: --skip-unchanged=yes\n", "", false, false, "", ""},
    };
    for (const Case& c : cases) {
        const Parsed p = parse(c.args);
        const std::string label = labelOf(c.args);
        EXPECT_EQ(p.exit, c.exit) << label;
        const std::string usage = c.err.rfind("Invalid option", 0) == 0 || c.err.empty() ? "" : usageText();
        EXPECT_EQ(p.err, c.err + usage) << label;
        if (c.exit)
            continue;
        EXPECT_EQ(p.options.usbPort, c.port) << label;
        EXPECT_EQ(p.options.assumeYes, c.yes) << label;
        EXPECT_EQ(p.options.listJson, c.json) << label;
        EXPECT_EQ(p.options.deviceName, c.device) << label;
        EXPECT_EQ(p.options.firmwareFile, c.file) << label;
        EXPECT_EQ(p.options.skipUnchanged, c.skipUnchanged) << label;
    }
}

TEST(CommandLineTest, LevelNamesLeaveTheLevelAloneWhenUnknown)
{
    LogLevel level = 9;
    EXPECT_FALSE(parseLogLevel(nullptr, level));
    EXPECT_FALSE(parseLogLevel("verbose", level));
    EXPECT_EQ(level, 9u);
    EXPECT_TRUE(parseLogLevel("Err", level));
    EXPECT_EQ(level, 1u);
    AppletTraceLevel trace = 9;
    EXPECT_FALSE(parseTraceLevel("trace", trace));
    EXPECT_EQ(trace, 9u);
    EXPECT_TRUE(parseTraceLevel("FATAL", trace));
    EXPECT_EQ(trace, 1u);
}

TEST(CommandLineTest, SerialPortNames)
{
    for (const char* yes : {"com3", "COM12", "COM 3", "COM4294967295", "/dev/ttyACM0"})
        EXPECT_TRUE(isSerialPortName(yes)) << yes;
    for (const char* no : {"COM", "COMx", "COM-1", "COM3a", "COM3 ", "COM4294967296", "CO", "fw.bin", "dev/tty",
#ifndef _WIN32
                           "\\\\.\\COM10",  // a file name here
#endif
                       })
        EXPECT_FALSE(isSerialPortName(no)) << no;
}

#ifndef _WIN32
TEST(CommandLineTest, UnderDevOnlyCharacterDevicesAndMissingNodesNameThePort)
{
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    char shmFile[] = "/dev/shm/miramend-fw.XXXXXX";
    const int shm = mkstemp(shmFile);
    ASSERT_GE(shm, 0) << "no /dev/shm";
    close(shm);
    struct Case {
        std::string arg;
        bool port;
    };
    const std::vector<Case> cases = {
        {"/dev/null", true},                                   // a character device
        {"/dev/ttyMiramendNoSuchPort", true},                  // unplugged: still meant as the port
        {shmFile, false},                                      // a file under /dev/
        {"/dev/fd/" + std::to_string(pipeEnds[0]), false},     // <(...) of a shell
        {"/dev/shm", false},                                   // a folder
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isSerialPortName(c.arg), c.port) << c.arg;
        const Parsed p = parse({c.arg.c_str(), "fw.bin"});
        EXPECT_EQ(p.options.deviceName, c.port ? c.arg : "") << c.arg;
        EXPECT_EQ(p.options.firmwareFile, c.port ? "fw.bin" : c.arg) << c.arg;
    }
    unlink(shmFile);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}
#endif

TEST(VersionText, FormatVersionAndProgramIdentity)
{
    EXPECT_EQ(formatVersion("040401", 1, 53217), "4.4.1.1-53217");
    EXPECT_EQ(formatVersion("991299", 255, 4294967295u), "99.12.99.255-4294967295");
    EXPECT_EQ(formatVersion("04x401", 0, 0), "4.0.1.0-0");
    EXPECT_EQ(formatVersion(std::string_view("04\0" "401", 6), 0, 0), "4.0.1.0-0");
    EXPECT_EQ(formatVersion("04040", 1, 1), "");
    EXPECT_EQ(formatVersion("0404011", 1, 1), "");
    EXPECT_EQ(programVersion(), "4.4.1.1-53217");
    const std::string date = buildDate();
    ASSERT_EQ(date.size(), 11u);  // "Oct  7 2026"
    EXPECT_EQ(date[3], ' ');
    EXPECT_EQ(date[6], ' ');
}

// --record FILE: a value like --log-file's, checked against the port and
// the log file by name before anything is opened.
TEST(CommandLineTest, RecordFile)
{
    struct Case {
        std::vector<const char*> args;
        std::optional<int> exit;
        std::string errStart;
        std::optional<std::string> record;
    };
    const std::vector<Case> cases = {
        {{"--record", "run.rec", "COM3", "fw.bin"}, std::nullopt, "", "run.rec"},
        {{"--record"}, 1, "Missing argument for --record.\n", std::nullopt},
        {{"--record", "", "fw.bin"}, 1, "Invalid argument for --record: \n", std::nullopt},
        {{"--record", "com3", "COM3", "fw.bin"}, 1, "Option --record: com3 is the port.\n", std::nullopt},
        {{"--log-file", "run.txt", "--record", "run.txt", "fw.bin"}, 1, "Option --record: run.txt is the log file.\n",
         std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string label = labelOf(c.args);
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.exit, c.exit) << label;
        EXPECT_EQ(p.err.substr(0, c.errStart.size()), c.errStart) << label << p.err;
        if (!c.exit) {
            EXPECT_EQ(p.options.recordFile, c.record) << label;
        }
    }
}

}  // namespace
