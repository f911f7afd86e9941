// The links over SamBaTtyPosix against miramend-unitsim on a real
// pseudo-terminal.
#include "samba/SamBaLink.h"
#include "samba/SamBaTtyPosix.h"
#include "samba/SecureSamBaLink.h"
#include "samba/StandardSamBaLink.h"
#include "tools/unitsim/UnitSimProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <random>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Each test runs against its own simulator process and reaches it through link, which comes either
// from detectLink or from the manual steps in connectStandard. sim is declared before link, so at
// teardown the link is destroyed first, while the simulator object still exists. Tests that loop
// over cases keep the same order by hand: link.reset(), then sim.stop().
class UnitSimLink : public ::testing::Test {
protected:
    UnitSimProcess sim;
    std::unique_ptr<SamBaLink> link;
    // Set only by connectStandard, so rawExchange works only after that helper; after
    // startAndDetect this is still null. Once link is reset the pointer dangles until the next
    // connectStandard assigns it again.
    SamBaTtyPosix* channel = nullptr;  // owned by link

    // Tests that judge or time detection itself call this and then detectLink on their own,
    // instead of startAndDetect.
    void start(const std::vector<std::string>& args)
    {
        std::string error;
        ASSERT_TRUE(sim.start(args, error)) << error;
    }
    void startAndDetect(const std::vector<std::string>& args)
    {
        start(args);
        ASSERT_EQ(0u, detectLink(link, sim.slavePath())) << errorText(detectLink(link, sim.slavePath()));
    }
    // Detection's steps by hand, keeping a view of the channel so that a test
    // can also talk to the monitor as a careless host would.
    void connectStandard(const std::vector<std::string>& args)
    {
        start(args);
        auto tty = std::make_unique<SamBaTtyPosix>();
        // Taken before the move below: ownership passes to the link but the object stays at its
        // address, so the pointer is good for as long as link lives.
        channel = tty.get();
        ASSERT_EQ(0u, tty->open(sim.slavePath()));
        // One byte longer than the 23 requested and zeroed, so a full reply still ends in a
        // terminator.
        char reply[24] = {};
        ASSERT_EQ(0u, StandardSamBaLink::transact(*tty, "T#", -1, reply, 23, true));
        link = std::make_unique<StandardSamBaLink>(std::move(tty));
        ASSERT_EQ(0u, link->connect());
    }
    // One command and one readSome on the bare channel, as a host would that
    // takes whatever one read brings for the whole answer.
    ErrorCode rawExchange(const std::string& command, std::string& answer, std::uint32_t timeoutMs = 2000)
    {
        channel->flushInput();
        channel->setTimeout(timeoutMs);
        ErrorCode result = channel->writeAll(command.data(), command.size());
        char buffer[256] = {};
        std::size_t count = 0;
        // A failed write skips the read, which leaves count at 0 and the answer empty.
        if (result == 0)
            result = channel->readSome(count, buffer, sizeof(buffer));
        // Runs on failure too, because the link shares this channel and must not inherit the
        // timeout of a raw exchange.
        channel->clearTimeout();
        // The explicit count keeps zero bytes, which a binary memory word may well contain.
        answer.assign(buffer, count);
        return result;
    }
    // Gives access to calls that SamBaLink does not offer, such as readWord and
    // setCompletionTimeout. The caller must already hold a standard link: the check is an EXPECT,
    // since an ASSERT cannot be used in a function that returns a value, so it reports a wrong
    // type without stopping.
    StandardSamBaLink& standard()
    {
        auto* standardLink = dynamic_cast<StandardSamBaLink*>(link.get());
        EXPECT_NE(nullptr, standardLink);
        return *standardLink;
    }

    // Descriptors of this process that refer to the slave.
    int openDescriptorsOn(const std::string& path)
    {
        // Each entry in /proc/self/fd is a symbolic link to what the descriptor has open, so
        // comparing targets finds a port left open. A directory that cannot be listed gives -1,
        // which a test expecting 0 also rejects.
        int found = 0;
        DIR* dir = opendir("/proc/self/fd");
        if (dir == nullptr)
            return -1;
        while (dirent* entry = readdir(dir)) {
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            // readlink adds no terminator; the zeroed buffer and the byte held back supply it. The
            // "." and ".." entries are not symbolic links, so they return -1 and are skipped.
            const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            if (n > 0 && path == target)
                ++found;
        }
        closedir(dir);
        return found;
    }
};

// The same seed gives the same bytes in every run, so a failing transfer can be repeated exactly.
std::vector<std::uint8_t> randomBytes(std::size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> data(count);
    for (std::uint8_t& byte : data)
        byte = static_cast<std::uint8_t>(generator());
    return data;
}

TEST_F(UnitSimLink, DetectsAStandardMonitorAndReadsItsVersion)
{
    // The doubled backslashes pass the escapes to the simulator as plain characters. The expected
    // text has neither the leading blanks nor the line end, so the link has to trim both sides.
    startAndDetect({"--personality", "standard", "--version", "  v2.1 Jan 1 2026\\r\\n"});
    EXPECT_FALSE(link->isSecure());
    EXPECT_EQ("v2.1 Jan 1 2026", link->versionText());
}

TEST_F(UnitSimLink, AcceptsAPromptAfterLeftoverBytes)
{
    startAndDetect({"--t-leftover", "T#\\r\\nleftover"});
    EXPECT_FALSE(link->isSecure());
}

TEST_F(UnitSimLink, DetectsASecureMonitorAndReadsItsRomVersion)
{
    // Two blanks inside the text must shrink to one and the trailing zeros must go.
    startAndDetect({"--personality", "secure", "--rom-version", "v3.1  SAMA5D2\\0\\0"});
    EXPECT_TRUE(link->isSecure());
    EXPECT_EQ("v3.1 SAMA5D2", link->versionText());
}

TEST_F(UnitSimLink, WordsAndBlocksRoundTrip)
{
    startAndDetect({});
    StandardSamBaLink& memory = standard();
    std::uint32_t word = 0;
    ASSERT_EQ(0u, memory.writeWord(0xF8030058, 0xCAFEF00D));
    ASSERT_EQ(0u, memory.readWord(0xF8030058, word));
    EXPECT_EQ(0xCAFEF00Du, word);

    std::uint32_t address = 0x20000000;
    // The sizes sit on and beside 64 and 65536, where a transfer that is split into blocks is most
    // likely to lose or repeat a byte.
    for (std::uint32_t size : {1u, 63u, 64u, 65u, 4096u, 65535u, 65536u, 65537u, 262144u}) {
        const std::vector<std::uint8_t> data = randomBytes(size, size);
        ASSERT_EQ(0u, memory.writeMemory(address, data.data(), size)) << size;
        std::vector<std::uint8_t> back(size);
        ASSERT_EQ(0u, memory.readMemory(address, back.data(), size)) << size;
        EXPECT_TRUE(data == back) << "round trip of " << size << " bytes";
        // The step of 1 MiB exceeds the largest block of 256 KiB, so blocks never overlap and a
        // read cannot pass on data from an earlier round.
        address += 0x100000;
    }
}

TEST_F(UnitSimLink, RunsAnAppletThroughTheStandardMonitor)
{
    startAndDetect({});
    static const std::uint8_t image[200] = {0xEA};
    auto state = std::make_shared<AppletState>(image, sizeof(image), 0x00300000);
    ASSERT_EQ(0u, link->uploadApplet(state));
    state->request.setWord(0, 0x32);
    // Word 1 goes out as all ones and must come back as 0, so a reply that merely echoed the
    // request would fail. Word 0 must return inverted: 0x32 becomes 0xFFFFFFCD.
    state->request.setWord(1, 0xFFFFFFFF);
    ASSERT_EQ(0u, link->sendMailbox(state));
    ASSERT_EQ(0u, link->executeApplet(state));
    ASSERT_EQ(0u, link->waitForCompletion(state, CompletionWait::Fixed));
    ASSERT_EQ(0u, link->receiveMailbox(state));
    EXPECT_EQ(~0x32u, state->reply.word(0));
    EXPECT_EQ(0u, state->reply.word(1));
}

TEST_F(UnitSimLink, GivesUpOnAnAppletThatNeverCompletes)
{
    startAndDetect({"--no-applet-ack"});
    static const std::uint8_t image[8] = {};
    auto state = std::make_shared<AppletState>(image, sizeof(image), 0x00300000);
    ASSERT_EQ(0u, link->uploadApplet(state));
    // Shortened only after the upload, so that just the wait for completion is cut to 300 ms.
    standard().setCompletionTimeout(std::chrono::milliseconds(300));
    ASSERT_EQ(0u, link->executeApplet(state));
    EXPECT_EQ(err::samba::kTimeout, link->waitForCompletion(state, CompletionWait::Fixed));
}

TEST_F(UnitSimLink, SecureTransfersFollowTheMonitorsChunks)
{
    // Neither chunk size divides the 131072-byte buffer below: chunks of 1000 leave 72 bytes and
    // chunks of 700 leave 172. The transfers therefore have to handle a short last piece as well
    // as full ones.
    startAndDetect({"--personality", "secure", "--send-chunk", "1000", "--ask-chunk", "700"});
    const std::vector<std::uint8_t> image = randomBytes(5000, 1);
    auto state = std::make_shared<AppletState>(image.data(), static_cast<std::uint32_t>(image.size()), 0x220000);
    ASSERT_EQ(0u, link->uploadApplet(state));
    state->request.setWord(0, 0x34);
    ASSERT_EQ(0u, link->sendMailbox(state));
    ASSERT_EQ(0u, link->executeApplet(state));
    ASSERT_EQ(0u, link->waitForCompletion(state, CompletionWait::Fixed));
    ASSERT_EQ(0u, link->receiveMailbox(state));
    EXPECT_EQ(~0x34u, state->reply.word(0));

    const std::vector<std::uint8_t> data = randomBytes(131072, 2);
    ASSERT_EQ(0u, link->sendBuffer(state, data.data(), static_cast<std::uint32_t>(data.size())));
    std::vector<std::uint8_t> back(data.size());
    ASSERT_EQ(0u, link->receiveBuffer(state, back.data(), static_cast<std::uint32_t>(back.size())));
    EXPECT_TRUE(data == back);
}

TEST_F(UnitSimLink, ASecureRefusalOfTheAppletIsADeviceOperationFailure)
{
    startAndDetect({"--personality", "secure", "--status", "SAPT=-12"});
    static const std::uint8_t image[16] = {};
    auto state = std::make_shared<AppletState>(image, sizeof(image), 0x220000);
    EXPECT_EQ(err::samba::kDeviceOperationFailed, link->uploadApplet(state));
    // A refused applet must not be remembered as the loaded one.
    EXPECT_EQ(nullptr, link->currentApplet());
}

TEST_F(UnitSimLink, AMuteMonitorTimesOutAfterAboutTwoSecondsAndThePortIsClosed)
{
    start({"--mute"});
    const auto begin = Clock::now();
    EXPECT_EQ(err::samba::kTimeout, detectLink(link, sim.slavePath()));
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // The lower bound proves that detection really waited for an answer; the upper one leaves room
    // for a slow machine but not for many timeouts in a row.
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 6.0);
    EXPECT_EQ(nullptr, link);
    EXPECT_EQ(0, openDescriptorsOn(sim.slavePath()));
}

TEST_F(UnitSimLink, GarbageInsteadOfThePromptIsNotAMonitor)
{
    // 20 leftover bytes and the prompt fill the 23-byte reply exactly, so a
    // clean answer would pass; garbage after the lone "#" must not.
    const std::vector<std::string> answer{"--t-leftover", "01234567890123456789"};
    start(answer);
    // The control case: the same leftovers without garbage must be detected, so the failure below
    // can only come from the garbage.
    EXPECT_EQ(0u, detectLink(link, sim.slavePath()));
    link.reset();
    sim.stop();

    std::vector<std::string> garbled = answer;
    // The threshold counts bytes sent by the host, so the lone "#" uses it up and the garbage
    // begins after it.
    garbled.insert(garbled.end(), {"--garbage", "--fault-after", "1"});
    start(garbled);
    const ErrorCode result = detectLink(link, sim.slavePath());
    EXPECT_EQ(err::samba::kCommunication, result) << errorText(result);
    EXPECT_EQ(nullptr, link);
}

TEST_F(UnitSimLink, ALateAnswerWithinTheLimitIsStillTaken)
{
    // The first 13 bytes cover detection and connect, so the delay hits only the read below. At
    // 700 ms it stays well under the limit of about two seconds.
    startAndDetect({"--delay-ms", "700", "--fault-after", "13"});
    // Starts at 1 so that the expected 0 has to come from the answer.
    std::uint32_t word = 1;
    const auto begin = Clock::now();
    EXPECT_EQ(0u, standard().readWord(0x20000000, word));
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(650));
    EXPECT_EQ(0u, word);
}

TEST_F(UnitSimLink, ALineClosedMidwayIsASystemError)
{
    // Detection and connect send 13 bytes; the line drops in the next command.
    startAndDetect({"--close-after", "20"});
    std::uint32_t word = 0;
    const ErrorCode result = standard().readWord(0x20000000, word);
    EXPECT_NE(0u, result);
    EXPECT_NE(err::samba::kTimeout, result) << "a vanished device must not look like a slow one";
    int status = -1;
    EXPECT_TRUE(sim.waitForExit(std::chrono::seconds(5), status));
    EXPECT_EQ(0, status);
}

// Bytes run 1, 8, 15, 22 and so on, modulo 256. As 7 is odd, a value returns only after 256 bytes,
// so a lost or shifted byte shows up, and expected words can be worked out by hand.
std::vector<std::uint8_t> counting(std::size_t count)
{
    std::vector<std::uint8_t> data(count);
    for (std::size_t i = 0; i < count; ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return data;
}

TEST_F(UnitSimLink, RepliesInPiecesAreOneReadWhileTheGapsStayBelowTheGapTimeout)
{
    struct Case {
        const char* gapMs;
        std::size_t firstRead;  // bytes of the 4-byte answer that one readSome brings
    } cases[] = {{"60", 4}, {"300", 1}};  // each well clear of the 100 ms gap timeout
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("gap ") + c.gapMs + " ms");
        connectStandard({"--pieces", "4", "--piece-gap-ms", c.gapMs});
        StandardSamBaLink& memory = standard();
        const std::vector<std::uint8_t> data = counting(1000);
        ASSERT_EQ(0u, memory.writeMemory(0x20000000, data.data(), 1000));
        std::vector<std::uint8_t> back(1000);
        // With 300 ms gaps a single readSome ends after one byte, yet the link must still collect
        // the whole block.
        ASSERT_EQ(0u, memory.readMemory(0x20000000, back.data(), 1000));
        EXPECT_TRUE(data == back);
        std::uint32_t word = 0;
        ASSERT_EQ(0u, memory.readWord(0x20000004, word));
        // Bytes 4 to 7 are 0x1D, 0x24, 0x2B and 0x32, read as a little-endian word.
        EXPECT_EQ(0x322B241Du, word);

        // The answer really comes in pieces: 3 gaps pass before the last one.
        const auto begin = Clock::now();
        std::string answer;
        ASSERT_EQ(0u, rawExchange("w20000004,#", answer));
        EXPECT_EQ(c.firstRead, answer.size());
        if (c.firstRead == 4) {
            // Three gaps of 60 ms make 180 ms; the bound allows 10 ms of slack.
            EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(170));
        }
        link.reset();
        sim.stop();
    }
}

TEST_F(UnitSimLink, AShortReplyIsATimeoutNotAValue)
{
    // Detection and connect send 13 bytes; from then on every answer lacks its last byte.
    connectStandard({"--short-by", "1", "--fault-after", "13"});
    // A marker that must survive: the three bytes that do arrive may not be stored as part of a
    // value.
    std::uint32_t word = 0x5A5A5A5A;
    const auto begin = Clock::now();
    EXPECT_EQ(err::samba::kTimeout, standard().readWord(0x20000000, word));
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(1900));
    EXPECT_EQ(0x5A5A5A5Au, word);
}

TEST_F(UnitSimLink, BytesAfterAnOverlongReplyAreDroppedBeforeTheNextCommand)
{
    // Each 4-byte answer is followed by 5 more bytes. If they stayed in the input, the second
    // readWord would start with them instead of its own value.
    connectStandard({"--overlong-by", "5", "--fault-after", "13"});
    StandardSamBaLink& memory = standard();
    ASSERT_EQ(0u, memory.writeWord(0x20000000, 0x11223344));
    ASSERT_EQ(0u, memory.writeWord(0x20000004, 0x55667788));
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    EXPECT_EQ(0u, memory.readWord(0x20000000, first));
    EXPECT_EQ(0u, memory.readWord(0x20000004, second));
    EXPECT_EQ(0x11223344u, first);
    EXPECT_EQ(0x55667788u, second);
    // Every answer carries the extra bytes.
    std::string answer;
    ASSERT_EQ(0u, rawExchange("w20000000,#", answer, 500));
    EXPECT_EQ(9u, answer.size());
    // The length is given explicitly, and the bytes are 0x11223344 with the lowest first.
    EXPECT_EQ(std::string("\x44\x33\x22\x11", 4), answer.substr(0, 4));
}

TEST_F(UnitSimLink, AMonitorAlreadyInTerminalModeWithASlowFirstAnswerIsDetected)
{
    // The 1200 ms delay is long but below the two-second limit, so detection has to keep waiting
    // for the first answer.
    start({"--terminal", "--first-answer-delay-ms", "1200", "--version", "v7.7 slow"});
    const auto begin = Clock::now();
    ASSERT_EQ(0u, detectLink(link, sim.slavePath()));
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(1150));
    EXPECT_FALSE(link->isSecure());
    EXPECT_EQ("v7.7 slow", link->versionText());
    std::uint32_t word = 1;
    EXPECT_EQ(0u, standard().writeWord(0x20000000, 0xA1B2C3D4));
    EXPECT_EQ(0u, standard().readWord(0x20000000, word));
    EXPECT_EQ(0xA1B2C3D4u, word);
}

TEST_F(UnitSimLink, AReadOfWholeUsbPacketsStallsAHostThatAsksForIt)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool stalls;
    } cases[] = {{"packet ends modelled", {}, true}, {"packet ends ignored", {"--no-packet-stall"}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        connectStandard(c.args);
        StandardSamBaLink& memory = standard();
        const std::vector<std::uint8_t> data = counting(64);
        ASSERT_EQ(0u, memory.writeMemory(0x20000000, data.data(), 64));
        ASSERT_EQ(0u, memory.writeWord(0x20001000, 0xCAFEF00D));

        // A host that asks the monitor for 64 bytes at once.
        std::uint8_t block[64] = {};
        // The length is hexadecimal, so 00000040 asks for 64 bytes, which is exactly the size of
        // block.
        const ErrorCode result = memory.transact("R20000000,00000040#", -1, block, sizeof(block), false);
        std::uint32_t word = 0;
        EXPECT_EQ(0u, memory.readWord(0x20001000, word));
        if (c.stalls) {
            EXPECT_EQ(err::samba::kTimeout, result);
            // The stalled packet arrives in front of the next answer.
            EXPECT_EQ(0x160F0801u, word);
        } else {
            EXPECT_EQ(0u, result);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), block));
            EXPECT_EQ(0xCAFEF00Du, word);
        }
        // The link never asks for whole packets: 63 and 1.
        std::vector<std::uint8_t> back(64);
        // In the stalled case the readWord above took only 4 of the 64 late bytes. The rest must
        // be dropped before this command, or the data would arrive shifted.
        EXPECT_EQ(0u, memory.readMemory(0x20000000, back.data(), 64));
        EXPECT_TRUE(data == back);
        EXPECT_EQ(0u, memory.readWord(0x20001000, word));
        EXPECT_EQ(0xCAFEF00Du, word);
        link.reset();
        sim.stop();
    }
}

TEST_F(UnitSimLink, SecureTransfersOfWholePacketsArriveWhole)
{
    startAndDetect({"--personality", "secure"});
    const std::vector<std::uint8_t> image = randomBytes(3000, 3);
    auto state = std::make_shared<AppletState>(image.data(), static_cast<std::uint32_t>(image.size()), 0x220000);
    ASSERT_EQ(0u, link->uploadApplet(state));
    // All three sizes are multiples of 512, so no short packet marks the end of the data. The
    // applet is uploaded but not executed, as the buffer transfers need only the upload.
    for (std::uint32_t size : {512u, 1024u, 131072u}) {
        const std::vector<std::uint8_t> data = randomBytes(size, size);
        ASSERT_EQ(0u, link->sendBuffer(state, data.data(), size)) << size;
        std::vector<std::uint8_t> back(size);
        ASSERT_EQ(0u, link->receiveBuffer(state, back.data(), size)) << size;
        EXPECT_TRUE(data == back) << size;
    }
}

}  // namespace

namespace {

// Both monitors answer the lone "#" of detection (the standard one in
// terminal mode); an answer still coming in pieces when detection moves on
// must not be taken for the start of the next one.
TEST_F(UnitSimLink, AMonitorThatAnswersInPiecesIsDetected)
{
    struct Case {
        std::vector<std::string> args;
        bool secure;
        const char* version;
    } cases[] = {
        {{"--personality", "secure", "--rom-version", "v3.1 pieces"}, true, "v3.1 pieces"},
        {{"--personality", "standard", "--terminal", "--version", "v2.2 pieces"}, false, "v2.2 pieces"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        std::vector<std::string> args = c.args;
        // Appended to a copy, because the cases are const. The 60 ms gaps stay below the 100 ms
        // gap timeout.
        args.insert(args.end(), {"--pieces", "4", "--piece-gap-ms", "60"});
        start(args);
        const ErrorCode result = detectLink(link, sim.slavePath());
        ASSERT_EQ(0u, result) << errorText(result);
        EXPECT_EQ(c.secure, link->isSecure());
        EXPECT_EQ(c.version, link->versionText());
        link.reset();
        sim.stop();
    }
}

}  // namespace
