#include "base/DiagFileSink.h"
#include "tests/support/PlainDiagnostics.h"
#include "tests/support/StderrCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DiagFileSinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto name = "miramend-logfile-" + std::to_string(std::random_device{}());
        dir_ = (std::filesystem::temp_directory_path() / name).string();
        ASSERT_TRUE(std::filesystem::create_directory(dir_)) << dir_;
        plainDiagnostics(kLogWarning);
    }
    void TearDown() override
    {
        diagSetEventLogHook(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string dir_;
};

TEST_F(DiagFileSinkTest, EachRunAppendsItsHeaderAndStampedLines)
{
    const std::string path = dir_ + "/run.log";
    for (int run = 1; run <= 2; ++run) {
        ErrorCode error = 1;
        std::unique_ptr<DiagFileSink> sink = DiagFileSink::open(path, error);
        ASSERT_TRUE(sink);
        EXPECT_EQ(error, 0u);
        sink->writeHeader("miramend 4.4.1.1-53217, Oct  7 2026", "miramend --log-file run.log", "TestOS 1.0");
        sink->attach(kLogDebug);
        StderrCapture console;
        LOG_DEBUG("debug line of run %d", run);
        LOG_WARNING("warning of run %d", run);
        sink->note("Run ended: completed");
        EXPECT_EQ(console.text(), "[WRN]:warning of run " + std::to_string(run) + "\n");
    }
    // Lines after the sink is gone go nowhere near the file.
    LOG_DEBUG("after the runs");

    const std::string text = readText(path);
    const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )";
    std::string run;
    for (int i = 1; i <= 2; ++i) {
        run += R"(\n==== miramend 4\.4\.1\.1-53217, Oct  7 2026: run started \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )"
               R"(\(UTC \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\) ====\n)"
               R"(Command line: miramend --log-file run\.log\nOperating system: TestOS 1\.0\n)" +
               stamp + R"(\[DBG\]:debug line of run )" + std::to_string(i) + "\n" + stamp +
               R"(\[WRN\]:warning of run )" + std::to_string(i) + "\n" + stamp + "Run ended: completed\n";
    }
    EXPECT_TRUE(std::regex_match(text, std::regex(run))) << text;
}

TEST_F(DiagFileSinkTest, FileThatCannotBeOpenedGivesTheSystemError)
{
    struct Case {
        std::string path;
        ErrorCode error;
    };
#ifdef _WIN32
    constexpr int kFolderError = EACCES;  // the C runtime's word for a folder
#else
    constexpr int kFolderError = EISDIR;
#endif
    const Case cases[] = {
        {dir_, err::fromErrno(kFolderError)},
        {dir_ + "/missing/run.log", err::fromErrno(ENOENT)},
    };
    for (const Case& c : cases) {
        ErrorCode error = 0;
        EXPECT_FALSE(DiagFileSink::open(c.path, error)) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
}

#ifndef _WIN32
// The log goes into a regular file named as itself, made readable by its
// owner only; a name that leads elsewhere is refused and left as it was.
TEST_F(DiagFileSinkTest, OnlyARegularFileNamedAsItselfTakesTheLog)
{
    const std::string target = dir_ + "/firmware.bin";
    std::ofstream(target) << "firmware bytes";
    const std::string link = dir_ + "/link.log";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string fifo = dir_ + "/fifo.log";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string existing = dir_ + "/existing.log";
    std::ofstream(existing) << "earlier run\n";
    ASSERT_EQ(chmod(existing.c_str(), 0644), 0);

    struct Case {
        const char* what;
        std::string path;
        ErrorCode error;  // 0: opened
    };
    const Case cases[] = {
        {"new file", dir_ + "/new.log", 0},
        {"existing file", existing, 0},
        {"symbolic link to a file", link, err::fromErrno(ELOOP)},
        {"FIFO without a reader", fifo, err::fromErrno(ENXIO)},
        {"character device", "/dev/null", err::fromErrno(EINVAL)},
    };
    // Even a process that lets everyone read what it creates makes the log owner-only.
    const mode_t savedMask = umask(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ErrorCode error = 1;
        std::unique_ptr<DiagFileSink> sink = DiagFileSink::open(c.path, error);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(sink != nullptr, c.error == 0);
        if (sink)
            sink->note("a line");
    }
    umask(savedMask);
    struct stat info {};
    ASSERT_EQ(stat((dir_ + "/new.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // A file that was there keeps its mode and its lines.
    ASSERT_EQ(stat(existing.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(readText(existing).rfind("earlier run\n", 0), 0u);
    EXPECT_EQ(readText(target), "firmware bytes");

    // With a reader the FIFO opens, and is still refused before a byte goes in.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ErrorCode error = 0;
    EXPECT_FALSE(DiagFileSink::open(fifo, error));
    EXPECT_EQ(error, err::fromErrno(EINVAL));
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
}
#endif

TEST(CommandLineText, ArgumentsWithBlanksOrQuotesAreQuoted)
{
    const char* argv[] = {"miramend", "-l", "info", "my fw.bin", "say \"hi\"", "", "it's"};
    EXPECT_EQ(commandLineText(7, argv), R"(miramend -l info "my fw.bin" "say \"hi\"" "" "it's")");
}

}  // namespace
