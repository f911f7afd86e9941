#include "ScriptedTty.h"

#include "base/Diag.h"
#include "samba/SecureSamBaLink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace {

using Script = ScriptedTty::Script;

std::string frameReply(const char* opcode, std::int32_t status, std::uint32_t length)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%s,%08x,%08x#", opcode, static_cast<std::uint32_t>(status), length);
    return text;
}

std::vector<std::string> errorLines;

void recordEventLog(LogLevel level, const char* line)
{
    if (level == kLogError)
        errorLines.emplace_back(line);
}

class SecureLinkTest : public ::testing::Test {
protected:
    std::shared_ptr<Script> script = std::make_shared<Script>();
    SecureSamBaLink link{std::make_unique<ScriptedTty>(script)};
    std::string image = std::string(300, 'i');
    AppletStatePtr state = std::make_shared<AppletState>(reinterpret_cast<const std::uint8_t*>(image.data()),
                                                         static_cast<std::uint32_t>(image.size()), 0x220000);

    void SetUp() override
    {
        errorLines.clear();
        diagSetEventLogHook(recordEventLog);
    }
    void TearDown() override
    {
        diagSetEventLogHook(nullptr);
        EXPECT_TRUE(script->done()) << script->steps.size() << " steps left";
    }

    void upload()
    {
        script->write("SAPT,0,12c,0,01#").read(frameReply("CACK", 0, 300)).write(image);
        script->read(frameReply("CACK", 0, 0));
        ASSERT_EQ(0u, link.uploadApplet(state));
    }
};

TEST_F(SecureLinkTest, ReceivingAMultipleOf512AsksForOneByteLessFirst)
{
    upload();
    script->write("RFIL,0,3ff,0,00#").read(frameReply("CACK", 0, 0x3ff)).read(std::string(0x3ff, 'a'));
    script->write("RFIL,3ff,1,0,00#").read(frameReply("CACK", 0, 1)).read("b");
    std::vector<std::uint8_t> buffer(1024);
    EXPECT_EQ(0u, link.receiveBuffer(state, buffer.data(), 1024));
    EXPECT_EQ(std::string(0x3ff, 'a') + "b", std::string(buffer.begin(), buffer.end()));
    EXPECT_EQ(1000u, script->timeouts.back());
}

TEST_F(SecureLinkTest, SendingFollowsWhatTheMonitorAsksFor)
{
    upload();
    for (int i = 0; i < 128; ++i)
        state->request.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    const std::string mailbox(state->request.data(), state->request.data() + 128);
    script->write("SMBX,0,80,0,01#").read(frameReply("CACK", 0, 64)).write(mailbox.substr(0, 64));
    script->read(frameReply("CACK", 0, 64)).write(mailbox.substr(64)).read(frameReply("CACK", 0, 0));
    EXPECT_EQ(0u, link.sendMailbox(state));
}

TEST_F(SecureLinkTest, LengthDisagreementsAreCommunicationErrors)
{
    upload();
    // The receive buffer has room beyond the 1024 bytes asked for, so that a
    // host that measured a later chunk against the room instead of what is
    // left would take the extra bytes and report success.
    std::vector<std::uint8_t> buffer(1100);
    struct Case {
        const char* what;
        std::function<void(Script&)> exchange;
        std::function<ErrorCode()> call;
    };
    const Case cases[] = {
        {"asks for more than the mailbox holds",
         [](Script& s) { s.write("SMBX,0,80,0,01#").read(frameReply("CACK", 0, 200)); },
         [&] { return link.sendMailbox(state); }},
        {"stops asking before everything was sent",
         [](Script& s) {
             s.write("SMBX,0,80,0,01#").read(frameReply("CACK", 0, 64)).write(std::string(64, '\0'));
             s.read(frameReply("CACK", 0, 0));
         },
         [&] { return link.sendMailbox(state); }},
        {"sends more than asked for", [](Script& s) { s.write("RMBX,0,80,0,00#").read(frameReply("CACK", 0, 129)); },
         [&] { return link.receiveMailbox(state); }},
        {"sends nothing", [](Script& s) { s.write("RMBX,0,80,0,00#").read(frameReply("CACK", 0, 0)); },
         [&] { return link.receiveMailbox(state); }},
        {"a later chunk larger than what is left",
         [](Script& s) {
             s.write("RFIL,0,3ff,0,00#").read(frameReply("CACK", 0, 0x3ff)).read(std::string(0x3ff, 'a'));
             s.write("RFIL,3ff,1,0,00#").read(frameReply("CACK", 0, 2)).read("bc");
         },
         [&] { return link.receiveBuffer(state, buffer.data(), 1024); }},
    };
    for (const Case& c : cases) {
        c.exchange(*script);
        EXPECT_EQ(err::samba::kCommunication, c.call()) << c.what;
    }
    EXPECT_EQ(buffer[1024], 0) << "bytes beyond the transfer were written";
    // Bytes the host refused to take are thrown away before the next exchange.
    script->write("RMBX,0,80,0,00#").read(frameReply("CACK", 0, 128)).read(std::string(128, 'm'));
    EXPECT_EQ(0u, link.receiveMailbox(state));
    EXPECT_EQ(std::string(128, 'm'), std::string(state->reply.data(), state->reply.data() + 128));
}

TEST_F(SecureLinkTest, MalformedRepliesAreCommunicationErrors)
{
    upload();
    const std::string mailbox(128, 'q');
    const std::string replies[] = {
        "ASTA,00000000,00000000#",            // another opcode
        "ASTA,00000000,00000080#" + mailbox,  // another opcode, with a plausible length and its data
        "CACK,0000000g,00000000#",            // status not hex
        "CACK,00000000,0000 000#",            // length not hex
        "CACK,,,,,,,,,,,,,,,,,,#",            // too few pieces
    };
    for (const std::string& reply : replies) {
        script->write("RMBX,0,80,0,00#").read(reply);
        EXPECT_EQ(err::samba::kCommunication, link.receiveMailbox(state)) << reply.substr(0, 23);
        EXPECT_NE(mailbox, std::string(state->reply.data(), state->reply.data() + 128)) << reply.substr(0, 23);
    }
    // The data after a refused reply is not taken for the next answer.
    script->write("RMBX,0,80,0,00#").read(frameReply("CACK", 0, 128)).read(std::string(128, 'm'));
    EXPECT_EQ(0u, link.receiveMailbox(state));
    EXPECT_EQ(std::string(128, 'm'), std::string(state->reply.data(), state->reply.data() + 128));
}

TEST_F(SecureLinkTest, AMonitorFailureStatusIsLoggedAndReportedAsDeviceOperationFailed)
{
    diagSetAllLevels(kLogError);
    script->write("SAPT,0,12c,0,01#").read(frameReply("CACK", -11, 0));
    EXPECT_EQ(err::samba::kDeviceOperationFailed, link.uploadApplet(state));
    EXPECT_EQ(nullptr, link.currentApplet());
    ASSERT_EQ(1u, errorLines.size());
    EXPECT_NE(std::string::npos, errorLines[0].find("Uploading applet failed: CMAC Authentication error"));
}

TEST_F(SecureLinkTest, ExecuteWaitsForTheApplicationStatusAndCompletionIsImmediate)
{
    upload();
    script->write("EAPP,0,0,0,00#").read(frameReply("ASTA", 0, 0));
    EXPECT_EQ(0u, link.executeApplet(state));
    EXPECT_EQ(0u, link.waitForCompletion(state, CompletionWait::Fixed));
    EXPECT_EQ(3u, script->writes.size());  // upload: frame and image; execute: frame
}

// The answer to EAPP comes only when the applet has finished (a flash erase
// can take seconds); every other exchange keeps the 1 s limit.
TEST_F(SecureLinkTest, OnlyTheAppletExecutionWaitsTenSeconds)
{
    upload();
    std::uint8_t data[4] = {1, 2, 3, 4};
    script->write("SMBX,0,80,0,01#").read(frameReply("CACK", 0, 128)).write(std::string(128, '\0'));
    script->read(frameReply("CACK", 0, 0));
    script->write("EAPP,0,0,0,00#").read(frameReply("ASTA", 0, 0));
    script->write("RMBX,0,80,0,00#").read(frameReply("CACK", 0, 128)).read(std::string(128, '\0'));
    script->write("SFIL,0,4,0,01#").read(frameReply("CACK", 0, 4)).write(std::string("\x01\x02\x03\x04", 4));
    script->read(frameReply("CACK", 0, 0));
    script->write("RFIL,0,4,0,00#").read(frameReply("CACK", 0, 4)).read("abcd");
    script->write("RVER,0,3c,0,00#").read(frameReply("SVER", 0, 2)).read("v9");
    EXPECT_EQ(0u, link.sendMailbox(state));
    EXPECT_EQ(0u, link.executeApplet(state));
    EXPECT_EQ(0u, link.receiveMailbox(state));
    EXPECT_EQ(0u, link.sendBuffer(state, data, 4));
    EXPECT_EQ(0u, link.receiveBuffer(state, data, 4));
    EXPECT_EQ(0u, link.connect());
    EXPECT_EQ((std::vector<std::uint32_t>{1000, 1000, 10000, 1000, 1000, 1000, 1000}), script->timeouts);

    // A shorter wait set for a test applies to the execution only.
    link.setAppletTimeout(std::chrono::milliseconds(1000));
    script->timeouts.clear();
    script->write("EAPP,0,0,0,00#").read(frameReply("ASTA", 0, 0));
    EXPECT_EQ(0u, link.executeApplet(state));
    EXPECT_EQ((std::vector<std::uint32_t>{1000}), script->timeouts);
}

TEST_F(SecureLinkTest, AppletServicesNeedTheCurrentApplet)
{
    std::uint8_t data[4] = {};
    EXPECT_EQ(err::samba::kAppletNotLoaded, link.executeApplet(state));
    EXPECT_EQ(err::samba::kAppletNotLoaded, link.waitForCompletion(state, CompletionWait::Fixed));
    EXPECT_EQ(err::samba::kAppletNotLoaded, link.receiveMailbox(state));
    EXPECT_EQ(err::samba::kAppletNotLoaded, link.sendMailbox(state));
    EXPECT_EQ(err::samba::kAppletNotLoaded, link.receiveBuffer(state, data, 4));
    EXPECT_EQ(err::samba::kAppletNotLoaded, link.sendBuffer(state, data, 4));
    EXPECT_EQ(err::kInvalidArgument, link.uploadApplet(nullptr));
    EXPECT_TRUE(script->writes.empty());
    upload();
    EXPECT_EQ(err::kInvalidArgument, link.sendBuffer(state, data, 0));
    EXPECT_EQ(err::kInvalidArgument, link.receiveBuffer(state, nullptr, 4));
    // A failing upload of another applet unloads the first one.
    auto other = std::make_shared<AppletState>(reinterpret_cast<const std::uint8_t*>("x"), 1, 0x220000);
    script->write("SAPT,0,1,0,01#").timeout();
    EXPECT_EQ(err::samba::kTimeout, link.uploadApplet(other));
    EXPECT_EQ(err::samba::kAppletNotLoaded, link.executeApplet(state));
}

TEST_F(SecureLinkTest, ConnectCleansTheVersionText)
{
    const std::string version("v3.0  SAMA5D2\0ROM \0\0", 21);
    script->write("RVER,0,3c,0,00#").read(frameReply("SVER", 0, static_cast<std::uint32_t>(version.size())));
    script->read(version);
    EXPECT_EQ(0u, link.connect());
    EXPECT_EQ("v3.0 SAMA5D2 ROM", link.versionText());
}

TEST_F(SecureLinkTest, ConnectRefusesAVersionLongerThanItsBuffer)
{
    script->write("RVER,0,3c,0,00#").read(frameReply("SVER", 0, 61));
    EXPECT_EQ(err::samba::kCommunication, link.connect());
}

TEST_F(SecureLinkTest, ConnectReportsAFailureStatus)
{
    diagSetAllLevels(kLogError);
    script->write("RVER,0,3c,0,00#").read(frameReply("SVER", -7, 0));
    EXPECT_EQ(err::samba::kDeviceOperationFailed, link.connect());
    ASSERT_EQ(1u, errorLines.size());
    EXPECT_NE(std::string::npos, errorLines[0].find("Reading ROM code version failed: Unknown operation code"));
}

TEST(SecureMonitorStatusName, CoversTheTableAndItsEdges)
{
    EXPECT_STREQ("OK", secureMonitorStatusName(0));
    EXPECT_STREQ("Whole command size too long", secureMonitorStatusName(-1));
    EXPECT_STREQ("CMAC Authentication error", secureMonitorStatusName(-11));
    EXPECT_STREQ("Expand Mode already written", secureMonitorStatusName(-20));
    EXPECT_STREQ("Unknown error", secureMonitorStatusName(-21));
    EXPECT_STREQ("Unknown error", secureMonitorStatusName(1));
}

}  // namespace

namespace {

TEST(SecureReplyParse, FramesOfTheExpectedOpcodeOnly)
{
    struct Case {
        std::string reply;
        const char* opcode;
        ErrorCode result;
        std::int32_t status;
        std::uint32_t length;
    } cases[] = {
        {"CACK,00000000,00000040#", "CACK", 0, 0, 0x40},
        {"CACK,ffffffff,00000000#", "CACK", 0, -1, 0},
        {"SVER,fffffff5,0000003C#", "SVER", 0, -11, 0x3C},
        {"CACK,00000000,00000040#", "ASTA", err::samba::kCommunication, 7, 7},
        {"CACKX,0000000,00000040#", "CACK", err::samba::kCommunication, 7, 7},
        {"CACK,000000001,0000040#", "CACK", err::samba::kCommunication, 7, 7},  // nine digits
        {"CACK,-0000001,00000040#", "CACK", err::samba::kCommunication, 7, 7},
        {std::string("CACK,00000000\0,0000040#", 23), "CACK", err::samba::kCommunication, 7, 7},  // NUL ends it
        {"CACK#00000000#00000040#", "CACK", 0, 0, 0x40},  // both separators split
        {"", "CACK", err::samba::kCommunication, 7, 7},
    };
    for (const Case& c : cases) {
        std::int32_t status = 7;
        std::uint32_t length = 7;
        EXPECT_EQ(c.result, parseSecureReply(c.reply, c.opcode, status, length)) << ScriptedTty::printable(c.reply);
        EXPECT_EQ(c.status, status) << ScriptedTty::printable(c.reply);
        EXPECT_EQ(c.length, length) << ScriptedTty::printable(c.reply);
    }
}

}  // namespace
