#include "samba/SamBaTtyWindows.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(SamBaTtyWindows, MissingPortGivesTheSystemErrorOfTheSecondAttempt)
{
    SamBaTtyWindows tty;
    const ErrorCode result = tty.open("COM219");
    EXPECT_NE(result, 0u);
    EXPECT_EQ(result & 0x20000000u, 0u) << std::hex << result;  // a system error number
    EXPECT_TRUE(result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND) << result;
}

TEST(SamBaTtyWindows, ANonSerialDeviceIsRefusedWithTheSystemError)
{
    // A file opens but has no line settings.
    char dir[MAX_PATH];
    char path[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "tty", 0, path);
    SamBaTtyWindows tty;
    const ErrorCode result = tty.open(path);
    DeleteFileA(path);
    EXPECT_NE(result, 0u);
    EXPECT_EQ(result & 0x20000000u, 0u) << std::hex << result;
}

TEST(SamBaTtyWindows, OnlyTheAnswersToAnExclusiveOpenMeanInUse)
{
    // Windows opens a COM port for one program only and answers a second
    // open with one of the first two; the others mean something else and
    // keep their own error text. (Wine lets a second open through, so the
    // open itself cannot show it here.)
    const std::pair<ErrorCode, bool> cases[] = {
        {ERROR_ACCESS_DENIED, true},   {ERROR_SHARING_VIOLATION, true}, {ERROR_FILE_NOT_FOUND, false},
        {ERROR_PATH_NOT_FOUND, false}, {ERROR_GEN_FAILURE, false},      {0, false},
        {err::samba::kTimeout, false},
    };
    for (const auto& [code, inUse] : cases)
        EXPECT_EQ(isPortInUseError(code), inUse) << code;
}

// A COM port whose other end echoes every byte it receives, named by the
// test driver; without it these tests are skipped.
class EchoPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* port = std::getenv("MIRAMEND_ECHO_PORT");
        if (port == nullptr || *port == '\0')
            GTEST_SKIP() << "MIRAMEND_ECHO_PORT names no echoing COM port";
        ASSERT_EQ(tty_.open(port), 0u) << port;
        ASSERT_EQ(tty_.flushInput(), 0u);
    }

    SamBaTtyWindows tty_;
};

TEST_F(EchoPort, WritesComeBackThroughReadExact)
{
    tty_.setTimeout(3000);
    const char message[] = "SAM-BA echo";
    ASSERT_EQ(tty_.writeAll(message, sizeof message), 0u);
    char back[sizeof message] = {};
    ASSERT_EQ(tty_.readExact(back, sizeof back), 0u);
    EXPECT_EQ(std::memcmp(back, message, sizeof message), 0);
}

TEST_F(EchoPort, ReadExactThatGetsFewerBytesTimesOutAndKeepsThem)
{
    tty_.setTimeout(400);
    ASSERT_EQ(tty_.writeAll("abcd", 4), 0u);
    char back[10] = {};
    const auto start = Clock::now();
    EXPECT_EQ(tty_.readExact(back, sizeof back), err::samba::kTimeout);
    EXPECT_GE(msSince(start), 300);
    EXPECT_EQ(std::string(back, 4), "abcd");
}

TEST_F(EchoPort, ReadSomeWithoutDataTimesOutWithNothing)
{
    tty_.setTimeout(300);
    char back[8];
    std::size_t count = 99;
    const auto start = Clock::now();
    EXPECT_EQ(tty_.readSome(count, back, sizeof back), err::samba::kTimeout);
    EXPECT_EQ(count, 0u);
    EXPECT_GE(msSince(start), 200);
    count = 99;
    EXPECT_EQ(tty_.readSome(count, back, 0), 0u);
    EXPECT_EQ(count, 0u);
}

TEST_F(EchoPort, ReadSomeReturnsWhatCameWithinTheTimeout)
{
    tty_.setTimeout(2000);
    ASSERT_EQ(tty_.writeAll("xyz", 3), 0u);
    char back[64] = {};
    std::size_t count = 0;
    ASSERT_EQ(tty_.readSome(count, back, sizeof back), 0u);
    ASSERT_GE(count, 1u);
    std::string got(back, count);
    // The bytes may come in more than one piece.
    while (got.size() < 3) {
        ASSERT_EQ(tty_.readSome(count, back, sizeof back), 0u);
        got.append(back, count);
    }
    EXPECT_EQ(got, "xyz");
}

TEST_F(EchoPort, FlushInputDropsWhatWasReceived)
{
    tty_.setTimeout(1000);
    ASSERT_EQ(tty_.writeAll("stale", 5), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(tty_.flushInput(), 0u);
    tty_.setTimeout(200);
    char back[8];
    std::size_t count = 0;
    EXPECT_EQ(tty_.readSome(count, back, sizeof back), err::samba::kTimeout);
    EXPECT_EQ(count, 0u);
}

}  // namespace
