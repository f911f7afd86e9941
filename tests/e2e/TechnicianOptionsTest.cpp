// What technicians use beside the dialogue, on simulated units: the unit
// listing, the log file, and the ways a firmware file gets named.
#include "tests/e2e/E2eFixture.h"

#include <gtest/gtest.h>


#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

ByteBuffer vestaFirmware(std::map<std::string, ByteBuffer>& staged)
{
    staged["u-boot"] = patternBytes(70000, 2);
    FirmwareFileHeader header;
    header.platform = "vesta";
    FirmwareWriter writer(header);
    writer.addPartition(16, 2, staged["u-boot"]);
    return writer.build();
}

std::vector<std::string> sama5d3Unit()
{
    return {"--controller", "sama5d3", "--hardware-id", "0x18"};
}

TEST_F(E2eTest, LogFileHoldsTheDebugLinesWhileTheConsoleStaysAsItWas)
{
    prepareFlash(32u << 20);
    std::map<std::string, ByteBuffer> staged;
    const std::string fw = writeFile("fw.bin", vestaFirmware(staged));
    const std::string port = startAt91(sama5d3Unit());
    ASSERT_FALSE(port.empty()) << simulatorLog();
    const std::string log = path("support.log");

    const ProcessResult plain = runMiramend({port, fw}, "y\n\n");
    ASSERT_EQ(plain.exitStatus, 0) << plain.out << plain.err;
    const ProcessResult logged = runMiramend({"--log-file", log, port, fw}, "y\n\n");
    EXPECT_EQ(logged.exitStatus, 0) << logged.out << logged.err;
    EXPECT_EQ(logged.out, plain.out);
    EXPECT_EQ(logged.err, plain.err);
    // A second run appends its own header and lines.
    const ProcessResult again = runMiramend({"--log-file", log, "-l", "info", port, fw}, "y\n\n");
    EXPECT_EQ(again.exitStatus, 0) << again.out << again.err;

    // Made by the run, readable by its owner only.
    struct stat info {};
    ASSERT_EQ(stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    const std::string text = fileText(log);
    const std::regex header(R"re(\n==== miramend 4\.4\.1\.1-53217, \w{3} [ \d]\d \d{4}: run started [-\d]+ [:\d]+ )re"
                            R"re(\(UTC [-\d]+ [:\d]+\) ====\nCommand line: \S+/app/miramend --log-file \S+support\.log )re"
                            R"re((-l info )?/dev/pts/\d+ \S+fw\.bin\nOperating system: Linux .+\n)re");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), header), std::sregex_iterator()), 2)
        << text.substr(0, 2000);
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )";
    for (const std::string& line : {std::string(R"(\[INF\]:SAM-BA version: v1\.0 .*)"),
                                    std::string(R"(\[DBG\]:FlashApplet: Writing 70144 bytes at 0x00000000)"),
                                    std::string(R"(\[WRN\]:Sending stand-in applet image .*)"),
                                    std::string("Run ended: completed")}) {
        const std::regex stamped("(^|\\n)" + stamp + line + "\\n");
        EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), stamped), std::sregex_iterator()), 2)
            << line;
    }
    simulator_.reset();
    expectFlash(boardLayout(0x18), staged);
}

// The log is appended to whatever its name leads to, before the firmware
// file is read: a name that leads to the run's other files, to a link, a
// FIFO or the port is an option error, and nothing is touched.
TEST_F(E2eTest, LogFileThatIsNotItsOwnRegularFileIsAnOptionError)
{
    const std::string fw = writeFile("fw.bin", ByteBuffer(4096, 0x5A));
    std::map<std::string, ByteBuffer> staged;
    const ByteBuffer firmwareBytes = vestaFirmware(staged);
    const std::string forgotten = writeFile("forgotten-fw.bin", firmwareBytes);
    const std::string target = writeFile("notes.txt", ByteBuffer(10, 'n'));
    ASSERT_EQ(symlink(target.c_str(), path("link.log").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo.log").c_str(), 0600), 0);
    ASSERT_EQ(link(fw.c_str(), path("hard-link.log").c_str()), 0);
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    const std::string port = "/dev/ttyMIRAMEND-NONE";  // a port name that leads nowhere
    const std::string backup = path("cfg.bin");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"symbolic link to a file", {"--log-file", path("link.log"), port, fw},
         "Option --log-file: " + path("link.log") + " is a symbolic link; name the file it points to."},
        {"FIFO", {"--log-file", path("fifo.log"), port, fw},
         "Option --log-file: " + path("fifo.log") + " is not a regular file."},
        {"the firmware file itself", {"--log-file", fw, port, fw},
         "Option --log-file: " + fw + " is the firmware file."},
        {"the firmware file by another name", {"--log-file", path("sub/../fw.bin"), port, fw},
         "Option --log-file: " + path("sub/../fw.bin") + " is the firmware file."},
        {"a hard link to the firmware file", {"--log-file", path("hard-link.log"), port, fw},
         "Option --log-file: " + path("hard-link.log") + " is the firmware file."},
        {"the firmware file, not there yet", {"--log-file", path("later.bin"), port, path("sub/../later.bin")},
         "Option --log-file: " + path("later.bin") + " is the firmware file."},
        {"the backup file, not there yet",
         {"--erase-config", "--backup-config", backup, "--log-file", path("sub/../cfg.bin"), port},
         "Option --log-file: " + path("sub/../cfg.bin") + " is the backup file."},
        // The firmware file left off the command line, to be typed at the prompt.
        {"a firmware file, none named", {"--log-file", forgotten, port},
         "Option --log-file: " + forgotten + " is a firmware file."},
        {"a firmware file, another one named", {"--log-file", forgotten, port, fw},
         "Option --log-file: " + forgotten + " is a firmware file."},
        {"the port", {"--log-file", port, port, fw}, "Option --log-file: " + port + " is the port."},
        {"a device", {"--log-file", "/dev/null", port, fw}, "Option --log-file: /dev/null is not a regular file."},
        {"a COM name", {"--log-file", "com7", port, fw}, "Option --log-file: com7 is a serial port."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult r = runMiramend(c.args, "", {}, {}, 20);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "");  // no banner: nothing ran
        EXPECT_EQ(r.err.rfind(c.line + "\n\nmiramend ", 0), 0u) << r.err;  // the line, then the usage
    }
    EXPECT_EQ(fileText(fw), std::string(4096, 'Z'));
    EXPECT_EQ(fileText(forgotten), std::string(firmwareBytes.begin(), firmwareBytes.end()));
    EXPECT_EQ(fileText(target), "nnnnnnnnnn");
    for (const char* made : {"later.bin", "cfg.bin"})
        EXPECT_FALSE(std::filesystem::exists(path(made))) << made;
}

// The firmware file typed at the prompt is compared with the log file as
// the one on the command line is: never read while the run appends to it.
TEST_F(E2eTest, FirmwareFileTypedAtThePromptThatIsTheLogFileIsRefused)
{
    prepareFlash(32u << 20);
    const std::string port = startAt91(sama5d3Unit());
    ASSERT_FALSE(port.empty()) << simulatorLog();
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    const std::string log = path("run.log");
    for (const std::string& typed : {log, path("sub/../run.log")}) {
        SCOPED_TRACE(typed);
        const ProcessResult r = runMiramend({"--log-file", log, port}, typed + "\ny\n\n");
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("[ERR]:The firmware file " + typed + " is the log file of this run (--log-file)\n"
                             "Error while loading firmware file.\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("Firmware Details"), std::string::npos) << r.out;
    }
    simulator_.reset();
    expectFlashUntouched();
}

class AutoDetectUnits : public E2eTest {
protected:
    void SetUp() override
    {
        if (!emulatedMachineAvailable())
            GTEST_SKIP() << "umockdev's preload library is not installed: no emulated machine";
        E2eTest::SetUp();
    }

    // The SAMA5D3 unit on USB serial port ttyName, with the command inside
    // its emulated machine.
    std::vector<std::string> samBaUnit(const std::string& ttyName) const
    {
        std::vector<std::string> argv = {buildPath("tools/unitsim/miramend-unitsim"), "--stats", "--personality",
                                         "at91", "--flash-file", flashFile_, "--usb-tty", ttyName};
        const std::vector<std::string> unit = sama5d3Unit();
        argv.insert(argv.end(), unit.begin(), unit.end());
        argv.push_back("--");
        return argv;
    }

    ProcessResult run(std::vector<std::string> argv, const std::string& input)
    {
        ProcessOptions options;
        options.input = input;
        options.timeoutSeconds = 300;
        return runProcess(argv, options);
    }
};

TEST_F(AutoDetectUnits, ListShowsEachUnitWithoutSendingItAByte)
{
    struct Case {
        const char* what;
        std::vector<std::string> am62Args;
        const char* stage;
    };
    const Case cases[] = {
        {"boot ROM", {}, "boot ROM"},
        {"bootloader", {"--am62-in-bootloader"}, "bootloader"},
    };
    prepareFlash(32u << 20);
    const ByteBuffer otherFlash = patternBytes(32u << 20, 9);
    for (const Case& c : cases) {
        writeFile("other.bin", otherFlash);
        std::vector<std::string> argv = {buildPath("tools/unitsim/miramend-unitsim"), "--stats", "--personality",
                                         "am62", "--am62-flash", path("other.bin")};
        argv.insert(argv.end(), c.am62Args.begin(), c.am62Args.end());
        argv.push_back("--");
        const std::vector<std::string> inner = samBaUnit("ttyACM3");
        argv.insert(argv.end(), inner.begin(), inner.end());
        argv.insert(argv.end(), {buildPath("app/miramend"), "--list"});

        const ProcessResult r = run(argv, "");
        EXPECT_EQ(r.exitStatus, 0) << c.what << "\n" << r.out << r.err;
        // The port path second: the simulated serial port's USB device has
        // none, the AM62 hangs on port 1 of bus 1.
        const std::regex listing(std::string("SAM-BA  -          /dev/ttyACM3           03eb:6124\n"
                                             "DFU     1-1        USB bus 001 device \\d{3} 0451:6165  ") +
                                 c.stage + "\n");
        EXPECT_TRUE(std::regex_match(r.out, listing)) << c.what << "\n" << r.out;
        EXPECT_NE(r.err.find("miramend-unitsim: stats: line bytes from host 0, to host 0\n"), std::string::npos)
            << c.what << ": the SAM-BA unit was sent something\n" << r.err;
        EXPECT_NE(r.err.find("miramend-unitsim: stats: line bytes from host and to host 0,"), std::string::npos)
            << c.what << ": the AM62 unit was sent something\n" << r.err;
        EXPECT_EQ(r.err.find("[ERR]"), std::string::npos) << c.what << "\n" << r.err;
        expectFlashUntouched();
        EXPECT_TRUE(fileBytes(path("other.bin")) == otherFlash) << c.what;
    }
}

TEST_F(AutoDetectUnits, FirmwareFileNamedAsTechniciansDo)
{
    // Each named without a DEVICE argument, so the unit is found by itself.
    std::map<std::string, ByteBuffer> staged;
    const ByteBuffer firmware = vestaFirmware(staged);
    const std::string spaced = writeFile("pdu fw.bin", firmware);
    char shmName[] = "/dev/shm/miramend-fw.XXXXXX";
    const int shm = mkstemp(shmName);
    ASSERT_GE(shm, 0) << "no /dev/shm";
    close(shm);
    {
        std::ofstream out(shmName, std::ios::binary);
        out.write(reinterpret_cast<const char*>(firmware.data()), static_cast<std::streamsize>(firmware.size()));
    }
    struct Case {
        const char* what;
        std::vector<std::string> command;  // after the simulator's "--"
        std::string input;
    };
    const std::string miramend = buildPath("app/miramend");
    const std::vector<Case> cases = {
        {"dragged into the console: single quotes", {miramend}, "'" + spaced + "'\ny\n\n"},
        {"dragged into the console: double quotes", {miramend}, "\"" + spaced + "\"\ny\n\n"},
        {"a file under /dev/", {miramend, shmName}, "y\n\n"},
        {"a pipe from the shell", {"/bin/bash", "-c", "exec \"$0\" <(cat \"$1\")", miramend, spaced}, "y\n\n"},
    };
    for (const Case& c : cases) {
        prepareFlash(32u << 20);
        std::vector<std::string> argv = samBaUnit("ttyACM0");
        argv.insert(argv.end(), c.command.begin(), c.command.end());
        const ProcessResult r = run(argv, c.input);
        EXPECT_EQ(r.exitStatus, 0) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("  Platform: vesta\n"), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find(kSuccessText), std::string::npos) << c.what << "\n" << r.out;
        expectFlash(boardLayout(0x18), staged);
    }
    unlink(shmName);
}

}  // namespace
