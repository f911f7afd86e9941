// The status reply decoded from bytes alone, the states the host may poll
// through after a data block, and the budget that bounds the polling.
#include "dfu/DfuPollBudget.h"
#include "dfu/DfuStatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DfuStatusTest, SixBytesDecodeFieldByFieldAndOtherLengthsAreNoStatus)
{
    struct Case {
        const char* title;
        std::vector<std::uint8_t> reply;
        bool valid;
        std::uint8_t status;
        std::uint32_t pollTimeout;
        std::uint8_t state;
        std::uint8_t stringIndex;
    };
    // A malformed reply says nothing of the device's state: not dfuERROR,
    // which would have the host send a CLRSTATUS that an idle device stalls.
    const Case cases[] = {
        {"idle", {0, 0, 0, 0, 2, 0}, true, 0, 0, 2, 0},
        {"poll timeout little-endian over 3 bytes", {6, 0x01, 0x02, 0x03, 10, 7}, true, 6, 0x030201, 10, 7},
        {"every bit set", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, 0xFF, 0xFFFFFF, 0xFF, 0xFF},
        {"5 bytes", {0, 5, 0, 0, 2}, false, 0, 0, 0, 0},
        {"7 bytes", {0, 5, 0, 0, 2, 0, 0}, false, 0, 0, 0, 0},
        {"nothing", {}, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const DfuStatus status = dfu::decodeStatus(c.reply.data(), c.reply.size());
        EXPECT_EQ(status.valid, c.valid);
        EXPECT_EQ(status.status, c.status);
        EXPECT_EQ(status.pollTimeout, c.pollTimeout);
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.stringIndex, c.stringIndex);
    }
}

TEST(DfuStatusTest, AfterADataBlockOnlySyncAndBusyArePolledAgain)
{
    using Poll = dfu::DataBlockPoll;
    // The DFU 1.1 state diagram: a DNLOAD in dfuDNLOAD-IDLE leads to
    // dfuDNLOAD-SYNC, from there to dfuDNBUSY, dfuDNLOAD-IDLE or dfuERROR.
    const struct {
        std::uint8_t state;
        Poll poll;
    } cases[] = {
        {0, Poll::Unexpected},  {1, Poll::Unexpected}, {2, Poll::Unexpected},  {3, Poll::Again},
        {4, Poll::Again},       {5, Poll::Finished},   {6, Poll::Unexpected},  {7, Poll::Unexpected},
        {8, Poll::Unexpected},  {9, Poll::Unexpected}, {10, Poll::Finished},   {11, Poll::Unexpected},
        {255, Poll::Unexpected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        EXPECT_EQ(dfu::dataBlockPoll(c.state), c.poll);
    }
}

TEST(DfuStatusTest, OpenPollsTheBusyStatesAndCleansUpOnlyWhereTheStateDiagramAllowsIt)
{
    using Step = dfu::OpenStep;
    // DFU 1.1: ABORT only in the two idle states of a transfer, CLRSTATUS
    // only in dfuERROR, nothing but GETSTATUS while the device works, and a
    // USB reset out of dfuMANIFEST-WAIT-RESET.
    const struct {
        std::uint8_t state;
        Step step;
    } cases[] = {
        {0, Step::RunTime},  {1, Step::RunTime}, {2, Step::Ready},  {3, Step::Poll},
        {4, Step::Poll},     {5, Step::Abort},   {6, Step::Poll},   {7, Step::Poll},
        {8, Step::Reset},    {9, Step::Abort},   {10, Step::ClearError}, {11, Step::Refuse},
        {255, Step::Refuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        EXPECT_EQ(dfu::openStep(c.state), c.step);
    }
}

TEST(DfuStatusTest, NamesEndInTheirFallbackTexts)
{
    const struct {
        const char* (*name)(std::uint8_t);
        std::uint8_t value;
        const char* text;
    } cases[] = {
        {dfu::stateName, 10, "DfuError"},
        {dfu::stateName, 11, "Invalid"},
        {dfu::statusText, 15, "USB device stalled"},
        {dfu::statusText, 16, "Invalid"},
        {dfu::vendorErrorText, 3, "OTP programming failed"},
        {dfu::vendorErrorText, 4, "Unknown error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(c.name(c.value)), c.text) << static_cast<int>(c.value);
}

TEST(DfuPollBudgetTest, AWaitIsCutToWhatIsLeftOfTheBudget)
{
    const DfuPollBudget roomy(std::chrono::seconds(30));
    roomy.wait(0);
    EXPECT_FALSE(roomy.exhausted());

    // Hours asked for, a tenth of a second granted: the wait returns, and the
    // budget is spent.
    const DfuPollBudget tight(std::chrono::milliseconds(100));
    tight.wait(0xFFFFFF);
    EXPECT_TRUE(tight.exhausted());
}

}  // namespace
