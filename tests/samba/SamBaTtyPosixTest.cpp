#include "samba/SamBaTtyPosix.h"
#include "tests/support/PortHolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A pseudo-terminal of its own: the master end and the slave's path.
struct Pty {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    std::string slave;

    Pty()
    {
        char name[64];
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 && ptsname_r(master, name, sizeof(name)) == 0)
            slave = name;
    }
    ~Pty()
    {
        if (master >= 0)
            close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    bool ok() const { return !slave.empty(); }
};

TEST(SamBaTtyPosixLock, PortLockedByAnotherProgramIsRefusedUntouched)
{
    struct Case {
        const char* what;
        bool lock;
        ErrorCode open;
    };
    const Case cases[] = {
        {"open and locked", true, EBUSY},
        {"open without the lock", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pty pty;
        ASSERT_TRUE(pty.ok());
        {
            PortHolder holder(pty.slave, c.lock);
            ASSERT_TRUE(holder.ready());
            SamBaTtyPosix tty;
            EXPECT_EQ(tty.open(pty.slave), c.open);
            EXPECT_EQ(isPortInUseError(tty.open(pty.slave)), c.open != 0);
            if (c.open == 0)
                continue;
            // Nothing sent, and the other program's line settings as it left them.
            char byte;
            EXPECT_EQ(read(pty.master, &byte, 1), -1);
            EXPECT_EQ(errno, EAGAIN);
            const int fd = open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(fd, 0);
            termios settings{};
            ASSERT_EQ(tcgetattr(fd, &settings), 0);
            close(fd);
            EXPECT_EQ(cfgetospeed(&settings), speed_t(B9600));
        }
        // Once the other program has let go, the port is ours.
        SamBaTtyPosix tty;
        EXPECT_EQ(tty.open(pty.slave), 0u);
    }
}

// The device end of a pseudo-terminal; the channel under test opens the slave.
class PtyPair : public ::testing::Test {
protected:
    int master = -1;
    std::string slave;
    SamBaTtyPosix tty;

    void SetUp() override
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(0, grantpt(master));
        ASSERT_EQ(0, unlockpt(master));
        char name[64];
        ASSERT_EQ(0, ptsname_r(master, name, sizeof(name)));
        slave = name;
        ASSERT_EQ(0u, tty.open(slave));
    }
    void TearDown() override
    {
        if (master >= 0)
            close(master);
    }

    void deviceSends(const std::string& bytes) { ASSERT_EQ(ssize_t(bytes.size()), write(master, bytes.data(), bytes.size())); }

    static double elapsedMs(Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
};

TEST_F(PtyPair, OpenSetsARawLineAndTriesDevForBareNames)
{
    const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios settings{};
    ASSERT_EQ(0, tcgetattr(fd, &settings));
    close(fd);
    EXPECT_EQ(B115200, cfgetospeed(&settings));
    EXPECT_EQ(tcflag_t(CS8), settings.c_cflag & CSIZE);
    EXPECT_EQ(0u, settings.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_EQ(0u, settings.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_EQ(0u, settings.c_iflag & (IXON | IXOFF | ICRNL));
    EXPECT_EQ(0u, settings.c_oflag & OPOST);

    // A bare name is looked for under /dev/ too (another port: this one is
    // the channel's alone).
    Pty other;
    ASSERT_TRUE(other.ok());
    const std::string bareName = "miramend-test-" + std::to_string(getpid());
    const std::string devLink = "/dev/" + bareName;
    if (symlink(other.slave.c_str(), devLink.c_str()) == 0) {
        SamBaTtyPosix bare;
        EXPECT_EQ(0u, bare.open(bareName));
        unlink(devLink.c_str());
    }
    SamBaTtyPosix missing;
    EXPECT_EQ(ErrorCode(ENOENT), missing.open("no-such-tty-here"));
}

TEST_F(PtyPair, ReadSomeTimesOutWithNothingAndReturnsAtOnceForZeroBytes)
{
    std::uint8_t buffer[8];
    std::size_t count = 99;
    tty.setTimeout(200);
    auto start = Clock::now();
    EXPECT_EQ(0u, tty.readSome(count, buffer, 0));
    EXPECT_EQ(0u, count);
    EXPECT_LT(elapsedMs(start), 500.0);
    start = Clock::now();
    EXPECT_EQ(err::samba::kTimeout, tty.readSome(count, buffer, sizeof(buffer)));
    EXPECT_EQ(0u, count);
    EXPECT_GE(elapsedMs(start), 190.0);
}

TEST_F(PtyPair, ReadSomeReturnsAfterAGapOrWhenFull)
{
    std::uint8_t buffer[64] = {};
    std::size_t count = 0;
    tty.setTimeout(2000);
    deviceSends("abc");
    auto start = Clock::now();
    EXPECT_EQ(0u, tty.readSome(count, buffer, sizeof(buffer)));
    EXPECT_EQ(3u, count);
    EXPECT_EQ("abc", std::string(buffer, buffer + 3));
    EXPECT_LT(elapsedMs(start), 1000.0);  // the 100 ms gap, not the 2 s total

    deviceSends("0123456789");
    start = Clock::now();
    EXPECT_EQ(0u, tty.readSome(count, buffer, 4));
    EXPECT_EQ(4u, count);
    EXPECT_LT(elapsedMs(start), 500.0);
    EXPECT_EQ(0u, tty.flushInput());
    tty.setTimeout(200);
    EXPECT_EQ(err::samba::kTimeout, tty.readSome(count, buffer, 4)) << "flushInput kept bytes";
}

TEST_F(PtyPair, ReadExactKeepsWhatCameBeforeTheTimeout)
{
    std::uint8_t buffer[10] = {};
    tty.setTimeout(300);
    deviceSends("xyz");
    EXPECT_EQ(err::samba::kTimeout, tty.readExact(buffer, sizeof(buffer)));
    EXPECT_EQ("xyz", std::string(buffer, buffer + 3));
    // A late second part still completes a read that waits long enough.
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        deviceSends("12345");
    });
    tty.setTimeout(0);
    deviceSends("67890");
    EXPECT_EQ(0u, tty.readExact(buffer, sizeof(buffer)));
    late.join();
    EXPECT_EQ("6789012345", std::string(buffer, buffer + 10));
}

TEST_F(PtyPair, WriteAllMovesLargeBuffersAndTimesOutWhenNobodyReads)
{
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    std::string received;
    std::thread reader([&] {
        std::vector<char> chunk(65536);
        while (received.size() < data.size()) {
            const ssize_t n = read(master, chunk.data(), chunk.size());
            if (n <= 0)
                break;
            received.append(chunk.data(), static_cast<std::size_t>(n));
        }
    });
    tty.setTimeout(5000);
    EXPECT_EQ(0u, tty.writeAll(data.data(), data.size()));
    reader.join();
    EXPECT_TRUE(received == data);

    tty.setTimeout(200);
    EXPECT_EQ(err::samba::kTimeout, tty.writeAll(data.data(), data.size()));
}

TEST_F(PtyPair, AVanishedDeviceIsASystemErrorNotATimeout)
{
    close(master);
    master = -1;
    std::uint8_t buffer[4];
    std::size_t count = 0;
    tty.setTimeout(500);
    const ErrorCode result = tty.readSome(count, buffer, sizeof(buffer));
    EXPECT_NE(0u, result);
    EXPECT_NE(err::samba::kTimeout, result);
}

}  // namespace
