#include "ScriptedTty.h"

#include "base/Diag.h"
#include "base/diag_api.h"
#include "samba/StandardSamBaLink.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Script = ScriptedTty::Script;
using Clock = std::chrono::steady_clock;

std::string bytes(std::size_t count, char fill = 'x')
{
    return std::string(count, fill);
}

std::string littleEndian(std::uint32_t value)
{
    std::string text(4, '\0');
    for (int i = 0; i < 4; ++i)
        text[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    return text;
}

class StandardLinkTest : public ::testing::Test {
protected:
    std::shared_ptr<Script> script = std::make_shared<Script>();
    StandardSamBaLink link{std::make_unique<ScriptedTty>(script)};

    void TearDown() override { EXPECT_TRUE(script->done()) << script->steps.size() << " steps left"; }

    // Makes state the link's current applet through a scripted upload.
    AppletStatePtr loadApplet(std::uint32_t loadAddress = 0x20000000)
    {
        static const std::uint8_t image[] = {1, 2, 3, 4};
        auto state = std::make_shared<AppletState>(image, sizeof(image), loadAddress);
        char command[32];
        std::snprintf(command, sizeof(command), "S%08x,00000004#", loadAddress);
        script->write(command).write(std::string("\x01\x02\x03\x04", 4));
        EXPECT_EQ(0u, link.uploadApplet(state));
        return state;
    }
};

struct SplitCase {
    std::uint32_t length;
    std::vector<std::uint32_t> blocks;
};

class ReadMemorySplitTest : public StandardLinkTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(ReadMemorySplitTest, SplitsIntoBlocksThatAreNotMultiplesOf64)
{
    const SplitCase& c = GetParam();
    std::string expected;
    std::uint32_t offset = 0;
    for (std::uint32_t block : c.blocks) {
        char command[32];
        std::snprintf(command, sizeof(command), "R%08x,%08x#", 0x300000 + offset, block);
        const std::string data = bytes(block, static_cast<char>('a' + expected.size() % 26));
        script->write(command).read(data);
        expected += data;
        offset += block;
    }
    std::vector<std::uint8_t> buffer(c.length);
    EXPECT_EQ(0u, link.readMemory(0x300000, buffer.data(), c.length));
    EXPECT_EQ(expected, std::string(buffer.begin(), buffer.end()));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReadMemorySplitTest,
                         ::testing::Values(SplitCase{128, {127, 1}}, SplitCase{65536, {65535, 1}},
                                           SplitCase{64, {63, 1}}, SplitCase{100, {100}},
                                           SplitCase{131073, {65535, 65535, 3}}));

TEST_F(StandardLinkTest, ReadBlockRefusesMultiplesOf64WithoutTraffic)
{
    std::vector<std::uint8_t> buffer(128);
    EXPECT_EQ(err::kInvalidArgument, link.readBlock(0, buffer.data(), 64));
    EXPECT_EQ(err::kInvalidArgument, link.readBlock(0, buffer.data(), 128));
    EXPECT_TRUE(script->writes.empty());
    EXPECT_EQ(0, script->reads);
}

TEST_F(StandardLinkTest, WordCommandsUseTheMonitorsTextsAndLittleEndian)
{
    script->write("w00300004,#").read(littleEndian(0x12345678));
    script->write("Wfc069000,deadbeef#");
    script->write("h00000010,#").read("\xcd\xab");
    script->write("H00000010,0000abcd#");
    script->write("o00000011,#").read("\x7f");
    script->write("O00000011,000000ff#");
    script->write("G00220000#");
    std::uint32_t word = 0;
    std::uint16_t half = 0;
    std::uint8_t byte = 0;
    EXPECT_EQ(0u, link.readWord(0x300004, word));
    EXPECT_EQ(0x12345678u, word);
    EXPECT_EQ(0u, link.writeWord(0xFC069000, 0xDEADBEEF));
    EXPECT_EQ(0u, link.readHalfword(0x10, half));
    EXPECT_EQ(0xABCDu, half);
    EXPECT_EQ(0u, link.writeHalfword(0x10, 0xABCD));
    EXPECT_EQ(0u, link.readByte(0x11, byte));
    EXPECT_EQ(0x7Fu, byte);
    EXPECT_EQ(0u, link.writeByte(0x11, 0xFF));
    EXPECT_EQ(0u, link.go(0x220000));
    // Every exchange runs under the 2 s limit.
    for (std::uint32_t t : script->timeouts)
        EXPECT_EQ(2000u, t);
}

TEST_F(StandardLinkTest, WriteMemorySendsBlocksOf64KiBWithDataUnderTheBlockLimit)
{
    const std::string data = bytes(65536 + 10, 'd');
    script->write("S00220000,00010000#").write(data.substr(0, 65536));
    script->write("S00230000,0000000a#").write(data.substr(65536));
    EXPECT_EQ(0u, link.writeMemory(0x220000, reinterpret_cast<const std::uint8_t*>(data.data()),
                                   static_cast<std::uint32_t>(data.size())));
    EXPECT_EQ((std::vector<std::uint32_t>{2000, 500, 2000, 500}), script->timeouts);
}

TEST_F(StandardLinkTest, WriteMemoryStopsAtTheFirstFailure)
{
    script->write("S00000000,00010000#").error(5);
    std::vector<std::uint8_t> data(70000);
    EXPECT_EQ(5u, link.writeMemory(0, data.data(), static_cast<std::uint32_t>(data.size())));
}

TEST_F(StandardLinkTest, TransactFindsThePromptAfterLeftoversAcrossShortReads)
{
    script->write("T#").read("junk\n").read("\r").read(">");
    char reply[24] = {};
    EXPECT_EQ(0u, link.transact("T#", -1, reply, 23, true));
    EXPECT_STREQ("junk", reply);
}

TEST_F(StandardLinkTest, TransactTellsTheSecureRefusalFromOtherFullReplies)
{
    char reply[24] = {};
    script->write("T#").read("CACK,ffffffff,00000000#");
    EXPECT_EQ(err::samba::kSecureCommandFailed, link.transact("T#", -1, reply, 23, true));
    script->write("T#").read("CACK,fffffffe,00000000#");
    EXPECT_EQ(err::samba::kCommunication, link.transact("T#", -1, reply, 23, true));
    // Without a prompt expected, a full reply is simply the answer.
    script->write("R00000000,00000017#").read("CACK,fffffffe,00000000#");
    EXPECT_EQ(0u, link.transact("R00000000,00000017#", -1, reply, 23, false));
}

TEST_F(StandardLinkTest, ReadMemoryTriesATimedOutBlockThreeTimesAndPassesOtherErrorsUp)
{
    struct Case {
        const char* what;
        int timeouts;         // attempts that time out before the answer
        ErrorCode failure;    // 0: the answer comes
        ErrorCode expected;
        std::size_t commands;
    };
    const Case cases[] = {
        {"one timeout, then the block", 1, 0, 0, 2},
        {"two timeouts, then the block on the third attempt", 2, 0, 0, 3},
        {"three timeouts", 3, 0, err::samba::kTimeout, 3},
        {"another error is not retried", 0, 71, 71, 1},
    };
    for (const Case& c : cases) {
        script->writes.clear();
        for (int i = 0; i < c.timeouts; ++i)
            script->write("R00000000,00000010#").timeout();
        if (c.timeouts < 3) {
            script->write("R00000000,00000010#");
            if (c.failure != 0)
                script->error(c.failure);
            else
                script->read(bytes(16, 'r'));
        }
        std::uint8_t buffer[16] = {};
        EXPECT_EQ(c.expected, link.readMemory(0, buffer, 16)) << c.what;
        EXPECT_EQ(c.commands, script->writes.size()) << c.what;
        if (c.expected == 0) {
            EXPECT_EQ(bytes(16, 'r'), std::string(buffer, buffer + 16)) << c.what;
        }
    }
}

TEST_F(StandardLinkTest, BytesLeftOverFromAnOverlongAnswerAreDroppedBeforeTheNextCommand)
{
    script->write("w20000000,#").read(littleEndian(0x11223344) + "zz");
    script->write("w20000004,#").read(littleEndian(0x55667788));
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    EXPECT_EQ(0u, link.readWord(0x20000000, first));
    EXPECT_EQ(0u, link.readWord(0x20000004, second));
    EXPECT_EQ(0x11223344u, first);
    EXPECT_EQ(0x55667788u, second);
    EXPECT_EQ("zz", script->dropped);
}

TEST_F(StandardLinkTest, ConnectReadsTheVersionAndTestsTheConnection)
{
    script->write("V#").read(" v1.0 Jan  1 2026\t\r\n").read("\n\r>");
    script->write("N#");
    script->write("R0,7f#").read(bytes(127));
    EXPECT_EQ(0u, link.connect());
    EXPECT_EQ("v1.0 Jan  1 2026", link.versionText());
}

TEST_F(StandardLinkTest, ConnectReportsAFailedConnectionTestAsNotConnectedViaUsbB)
{
    script->write("V#").read("v1.0\n\r>").write("N#").write("R0,7f#").read(bytes(100)).timeout();
    const auto start = Clock::now();
    EXPECT_EQ(err::samba::kNotConnectedViaUsbB, link.connect());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    EXPECT_STREQ("Device not connected via USB-B port.", errorText(err::samba::kNotConnectedViaUsbB));
}

TEST_F(StandardLinkTest, ConnectPassesUpAVersionFailure)
{
    script->write("V#").error(5);
    EXPECT_EQ(5u, link.connect());
}

TEST_F(StandardLinkTest, AppletServicesNeedTheCurrentApplet)
{
    static const std::uint8_t image[4] = {};
    auto other = std::make_shared<AppletState>(image, 4, 0x300000);
    std::uint8_t data[4] = {};
    for (const AppletStatePtr& state : {AppletStatePtr{}, other}) {
        EXPECT_EQ(err::samba::kAppletNotLoaded, link.executeApplet(state));
        EXPECT_EQ(err::samba::kAppletNotLoaded, link.waitForCompletion(state, CompletionWait::Fixed));
        EXPECT_EQ(err::samba::kAppletNotLoaded, link.receiveMailbox(state));
        EXPECT_EQ(err::samba::kAppletNotLoaded, link.sendMailbox(state));
        EXPECT_EQ(err::samba::kAppletNotLoaded, link.receiveBuffer(state, data, 4));
        EXPECT_EQ(err::samba::kAppletNotLoaded, link.sendBuffer(state, data, 4));
    }
    EXPECT_EQ(err::kInvalidArgument, link.uploadApplet(nullptr));
    EXPECT_TRUE(script->writes.empty());

    const AppletStatePtr loaded = loadApplet();
    EXPECT_TRUE(link.isCurrentApplet(loaded));
    EXPECT_EQ(err::samba::kAppletNotLoaded, link.executeApplet(other));
    EXPECT_EQ(err::kInvalidArgument, link.receiveBuffer(loaded, nullptr, 4));
    EXPECT_EQ(err::kInvalidArgument, link.sendBuffer(loaded, data, 0));

    // A failed upload leaves no applet loaded.
    script->write("S00300000,00000004#").error(5);
    EXPECT_EQ(5u, link.uploadApplet(other));
    EXPECT_EQ(nullptr, link.currentApplet());
    EXPECT_EQ(err::samba::kAppletNotLoaded, link.executeApplet(loaded));
}

TEST_F(StandardLinkTest, MailboxAndBufferGoToTheirAddresses)
{
    const AppletStatePtr state = loadApplet(0x20000000);
    state->bufferAddress = 0x20010000;
    state->request.setWord(0, 0x31);
    std::string request(reinterpret_cast<const char*>(state->request.data()), 128);
    script->write("S20000004,00000080#").write(request);
    script->write("G20000000#");
    script->write("R20000004,0000007f#").read(bytes(127, 'm'));
    script->write("R20000083,00000001#").read("M");
    script->write("S20010000,00000003#").write("abc");
    script->write("R20010000,00000003#").read("xyz");
    EXPECT_EQ(0u, link.sendMailbox(state));
    EXPECT_EQ(0u, link.executeApplet(state));
    EXPECT_EQ(0u, link.receiveMailbox(state));
    EXPECT_EQ(bytes(127, 'm') + "M", std::string(state->reply.data(), state->reply.data() + 128));
    EXPECT_EQ(0u, link.sendBuffer(state, reinterpret_cast<const std::uint8_t*>("abc"), 3));
    std::uint8_t back[3] = {};
    EXPECT_EQ(0u, link.receiveBuffer(state, back, 3));
    EXPECT_EQ("xyz", std::string(back, back + 3));
}

TEST_F(StandardLinkTest, WaitForCompletionPollsUntilTheCommandIsComplemented)
{
    const AppletStatePtr state = loadApplet();
    state->request.setWord(0, 0x33);
    script->write("w20000004,#").read(littleEndian(0x33));
    script->write("w20000004,#").timeout();
    script->write("w20000004,#").read(littleEndian(~0x33u));
    EXPECT_EQ(0u, link.waitForCompletion(state, CompletionWait::Fixed));
}

TEST_F(StandardLinkTest, EarlyWaitKeepsPollingABusyAppletUntilItHasFinished)
{
    const AppletStatePtr state = loadApplet();
    state->request.setWord(0, 0x32);
    // Polls that come before the applet is done find the command unchanged.
    for (int i = 0; i < 5; ++i)
        script->write("w20000004,#").read(littleEndian(0x32));
    script->write("w20000004,#").read(littleEndian(~0x32u));
    EXPECT_EQ(0u, link.waitForCompletion(state, CompletionWait::Early));
    EXPECT_EQ(6 + 2, static_cast<int>(script->writes.size()));  // upload took two
}

TEST_F(StandardLinkTest, WaitForCompletionGivesUpAfterThreeTimedOutPolls)
{
    const AppletStatePtr state = loadApplet();
    for (int i = 0; i < 3; ++i)
        script->write("w20000004,#").timeout();
    EXPECT_EQ(err::samba::kTimeout, link.waitForCompletion(state, CompletionWait::Fixed));
    EXPECT_EQ(3 + 2, static_cast<int>(script->writes.size()));  // upload took two
}

TEST_F(StandardLinkTest, WaitForCompletionReturnsOtherPollErrorsAtOnce)
{
    const AppletStatePtr state = loadApplet();
    script->write("w20000004,#").error(5);
    EXPECT_EQ(5u, link.waitForCompletion(state, CompletionWait::Fixed));
}

TEST_F(StandardLinkTest, WaitForCompletionEndsForAnAppletThatNeverFinishes)
{
    const AppletStatePtr state = loadApplet();
    link.setCompletionTimeout(std::chrono::milliseconds(150));
    // The device keeps answering with the unfinished command.
    script->responder = [](const std::string& written) {
        EXPECT_EQ("w20000004,#", written);
        return littleEndian(0);
    };
    static std::vector<std::string> errors;
    errors.clear();
    diagSetAllLevels(kLogError);
    diagSetEventLogHook([](LogLevel level, const char* line) {
        if (level == kLogError)
            errors.emplace_back(line);
    });
    const auto start = Clock::now();
    EXPECT_EQ(err::samba::kTimeout, link.waitForCompletion(state, CompletionWait::Fixed));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_GT(script->writes.size(), 10u);
    diagSetEventLogHook(nullptr);
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("Applet at 0x20000000 did not complete command 0x00 within 150 ms"))
        << errors[0];
}

}  // namespace
