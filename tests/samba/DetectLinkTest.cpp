#include "ScriptedTty.h"

#include "samba/SamBaLink.h"
#include "samba/SecureSamBaLink.h"
#include "samba/StandardSamBaLink.h"

#include <gtest/gtest.h>

namespace {

using Script = ScriptedTty::Script;

SamBaTtyFactory factoryFor(const std::shared_ptr<Script>& script)
{
    return [script] { return std::make_unique<ScriptedTty>(script); };
}

TEST(DetectLink, AStandardMonitorAnswersTerminalModeWithItsPrompt)
{
    auto script = std::make_shared<Script>();
    script->write("#").write("T#").read("\n\r>");
    script->write("V#").read("v1.0\n\r>").write("N#").write("R0,7f#").read(std::string(127, '\0'));
    std::unique_ptr<SamBaLink> holder;
    EXPECT_EQ(0u, detectLink(holder, "/dev/ttyACM0", factoryFor(script)));
    ASSERT_NE(nullptr, holder);
    EXPECT_FALSE(holder->isSecure());
    EXPECT_NE(nullptr, dynamic_cast<StandardSamBaLink*>(holder.get()));
    EXPECT_EQ("v1.0", holder->versionText());
    EXPECT_TRUE(script->done());
    // The answer to the lone "#" is thrown away before "T#".
    EXPECT_GE(script->flushes, 2);
}

TEST(DetectLink, AMonitorAlreadyInTerminalModeHasItsAnswerToTheLoneHashDropped)
{
    auto script = std::make_shared<Script>();
    // The prompt that answers "#" arrives before the host asks for terminal
    // mode; taken for the answer to "T#" it would shift every later reply.
    script->write("#").read("\n\r>").write("T#").read("\n\r>");
    script->write("V#").read("v1.0\n\r>").write("N#").write("R0,7f#").read(std::string(127, '\0'));
    std::unique_ptr<SamBaLink> holder;
    EXPECT_EQ(0u, detectLink(holder, "/dev/ttyACM0", factoryFor(script)));
    ASSERT_NE(nullptr, holder);
    EXPECT_FALSE(holder->isSecure());
    EXPECT_EQ("v1.0", holder->versionText());
    EXPECT_TRUE(script->done());
}

TEST(DetectLink, ASecureMonitorRefusesTerminalMode)
{
    auto script = std::make_shared<Script>();
    script->write("#").write("T#").read("CACK,ffffffff,00000000#");
    script->write("RVER,0,3c,0,00#").read("SVER,00000000,00000004#").read("v3.1");
    std::unique_ptr<SamBaLink> holder;
    EXPECT_EQ(0u, detectLink(holder, "/dev/ttyACM0", factoryFor(script)));
    ASSERT_NE(nullptr, holder);
    EXPECT_TRUE(holder->isSecure());
    EXPECT_EQ("v3.1", holder->versionText());
}

TEST(DetectLink, ASuccessfulDetectionReplacesTheOldLink)
{
    auto oldScript = std::make_shared<Script>();
    std::unique_ptr<SamBaLink> holder = std::make_unique<SecureSamBaLink>(std::make_unique<ScriptedTty>(oldScript));
    auto script = std::make_shared<Script>();
    script->write("#").write("T#").read("CACK,ffffffff,00000000#");
    script->write("RVER,0,3c,0,00#").read("SVER,00000000,00000000#");
    EXPECT_EQ(0u, detectLink(holder, "x", factoryFor(script)));
    EXPECT_TRUE(oldScript->destroyed);
    EXPECT_FALSE(script->destroyed);
}

// A channel whose device chatters a byte every 50 ms from the lone "#" on
// (a monitor echoing noise, a line picking up interference) until the host
// flushes its input, or 5 s have passed.
class ChatteringTty : public ScriptedTty {
public:
    static constexpr auto kInterval = std::chrono::milliseconds(50);
    static constexpr int kMaxBytes = 100;

    struct Chatter {
        int bytes = 0;
        int bytesBeforeFlush = -1;  // -1: no flush yet
    };

    ChatteringTty(std::shared_ptr<Script> script, std::shared_ptr<Chatter> chatter)
        : ScriptedTty(std::move(script)), chatter_(std::move(chatter))
    {
    }

    ErrorCode readSome(std::size_t& count, void* buffer, std::size_t maxCount) override
    {
        if (!chattering())
            return ScriptedTty::readSome(count, buffer, maxCount);
        std::this_thread::sleep_for(kInterval);
        static_cast<std::uint8_t*>(buffer)[0] = 0x55;
        count = 1;
        ++chatter_->bytes;
        return 0;
    }

    ErrorCode flushInput() override
    {
        if (chatter_->bytesBeforeFlush < 0 && sawHash_)
            chatter_->bytesBeforeFlush = chatter_->bytes;
        return ScriptedTty::flushInput();
    }

    ErrorCode writeAll(const void* buffer, std::size_t length) override
    {
        sawHash_ = sawHash_ || std::string(static_cast<const char*>(buffer), length) == "#";
        return ScriptedTty::writeAll(buffer, length);
    }

private:
    bool chattering() const
    {
        return sawHash_ && chatter_->bytesBeforeFlush < 0 && chatter_->bytes < kMaxBytes;
    }

    std::shared_ptr<Chatter> chatter_;
    bool sawHash_ = false;
};

TEST(DetectLink, ALineThatNeverFallsQuietIsDrainedForAtMostTwoSeconds)
{
    auto script = std::make_shared<Script>();
    script->write("#").write("T#").read("\n\r>");
    script->write("V#").read("v1.0\n\r>").write("N#").write("R0,7f#").read(std::string(127, '\0'));
    auto chatter = std::make_shared<ChatteringTty::Chatter>();
    std::unique_ptr<SamBaLink> holder;
    EXPECT_EQ(0u, detectLink(holder, "/dev/ttyACM0", [script, chatter] {
                  return std::make_unique<ChatteringTty>(script, chatter);
              }));
    EXPECT_NE(nullptr, holder);
    EXPECT_TRUE(script->done());
    // The line never fell quiet for 100 ms; the drain ended at its 2 s bound,
    // 40 bytes at most at one per 50 ms (fewer on a busy machine), not at the
    // chatter's own end after 100.
    ASSERT_GE(chatter->bytesBeforeFlush, 0) << "the input was never flushed";
    EXPECT_LE(chatter->bytesBeforeFlush, 50);
    EXPECT_GT(chatter->bytesBeforeFlush, 2);
}

struct FailureCase {
    const char* name;
    std::function<void(Script&)> setUp;
    ErrorCode expected;
};

class DetectLinkFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DetectLinkFailure, LeavesTheHolderAloneAndClosesTheChannel)
{
    auto script = std::make_shared<Script>();
    GetParam().setUp(*script);
    auto oldScript = std::make_shared<Script>();
    std::unique_ptr<SamBaLink> holder = std::make_unique<StandardSamBaLink>(std::make_unique<ScriptedTty>(oldScript));
    SamBaLink* old = holder.get();
    EXPECT_EQ(GetParam().expected, detectLink(holder, "x", factoryFor(script)));
    EXPECT_EQ(old, holder.get());
    EXPECT_FALSE(oldScript->destroyed);
    EXPECT_TRUE(script->destroyed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DetectLinkFailure,
    ::testing::Values(
        FailureCase{"OpenFails", [](Script& s) { s.openResult = 2; }, 2u},
        FailureCase{"SyncWriteFails", [](Script& s) { s.error(5); }, 5u},
        FailureCase{"NeitherPromptNorRefusal",
                    [](Script& s) { s.write("#").write("T#").read("CACK,fffffff0,00000000#"); },
                    err::samba::kCommunication},
        FailureCase{"ConnectFails",
                    [](Script& s) {
                        s.write("#").write("T#").read("\n\r>").write("V#").read("v\n\r>").write("N#");
                        s.write("R0,7f#").error(5);
                    },
                    err::samba::kNotConnectedViaUsbB}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(DetectLink, TheProcessWideFactoryCanBeReplaced)
{
    auto script = std::make_shared<Script>();
    script->openResult = 13;
    SamBaTtyFactory previous = setSamBaTtyFactory(factoryFor(script));
    std::unique_ptr<SamBaLink> holder;
    EXPECT_EQ(13u, detectLink(holder, "/dev/ttyACM0"));
    EXPECT_TRUE(script->opened);
    setSamBaTtyFactory(previous);
}

}  // namespace
