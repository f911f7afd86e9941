// The simulated DFU device on its own (no bus): the states a device that is
// not manifestation tolerant walks through, and the protocol errors it
// records when a host breaks the rules.
#include "tools/unitsim/DfuDeviceModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

using ::testing::HasSubstr;

namespace {

constexpr std::uint8_t kIn = 0xA1;
constexpr std::uint8_t kOut = 0x21;

// One DFU function "data" over a byte store, counting its manifestations.
struct ModelUnderTest {
    std::vector<std::uint8_t> stored = std::vector<std::uint8_t>(40, 0x5A);
    std::vector<std::uint32_t> manifested;
    bool leavesAtManifest = false;
    std::shared_ptr<DfuDeviceModel> model;

    ModelUnderTest(const DfuDeviceModel::Identity& identity, const DfuDeviceModel::Faults& faults = {})
    {
        DfuDeviceModel::Function data;
        data.name = "data";
        data.write = [](std::uint32_t, const std::uint8_t*, std::uint32_t) { return true; };
        data.finish = [](std::uint32_t) -> std::uint8_t { return 0; };
        data.manifest = [this](std::uint32_t length) {
            manifested.push_back(length);
            return leavesAtManifest;
        };
        data.read = [this](std::uint32_t offset, std::uint8_t* bytes, std::uint32_t length) {
            const std::uint32_t left = offset < stored.size() ? static_cast<std::uint32_t>(stored.size()) - offset : 0;
            const std::uint32_t n = std::min(left, length);
            std::copy_n(stored.begin() + offset, n, bytes);
            return n;
        };
        model = std::make_shared<DfuDeviceModel>(identity, std::vector<DfuDeviceModel::Function>{data}, faults);
    }

    int download(std::uint16_t block, std::uint16_t length)
    {
        std::vector<std::uint8_t> bytes(length, 0x11);
        return model->control({kOut, 1, block, 0, length}, bytes.data());
    }
    int upload(std::uint16_t block, std::uint16_t length)
    {
        std::vector<std::uint8_t> bytes(length);
        return model->control({kIn, 2, block, 0, length}, bytes.data());
    }
    // bState of the reply, or the negative error.
    int statusState(std::uint32_t* pollMs = nullptr)
    {
        std::uint8_t reply[6] = {};
        const int result = model->control({kIn, 3, 0, 0, 6}, reply);
        if (pollMs != nullptr)
            *pollMs = reply[1] | (reply[2] << 8) | (reply[3] << 16);
        return result < 0 ? result : reply[4];
    }
};

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

DfuDeviceModel::Identity identity(bool tolerant, std::uint32_t pollMs)
{
    DfuDeviceModel::Identity id;
    id.transferSize = 16;
    id.manifestationTolerant = tolerant;
    id.pollTimeoutMs = pollMs;
    return id;
}

TEST(DfuDeviceModelTest, RequestsThatBreakTheProtocolAreStalledAndRecorded)
{
    constexpr std::uint32_t kPollMs = 40;
    constexpr int kPastPoll = 60;
    enum class Step { Status, Download, Upload, Wait };
    struct Action {
        Step step;
        std::uint16_t block = 0;
        std::uint16_t length = 16;
    };
    struct Case {
        const char* title;
        std::vector<Action> actions;
        const char* error;  // nullptr: the protocol was kept
    };
    const Action status{Step::Status};
    const Action wait{Step::Wait};
    const Action block0{Step::Download, 0};
    const Action block1{Step::Download, 1};
    // With a poll timeout a block is programmed while the device says
    // dfuDNBUSY; the next status, after the wait, says dfuDNLOAD-IDLE.
    const Case cases[] = {
        {"a status right after a status", {status, status}, "GETSTATUS came"},
        {"a status while dfuDNBUSY, before the poll timeout", {block0, status, status}, "GETSTATUS came"},
        {"a block while dfuDNBUSY, before the poll timeout", {block0, status, block1}, "DNLOAD came"},
        {"a download that starts at block 1", {block1}, "DNLOAD block 1 of 'data', expected 0"},
        {"a skipped block", {block0, status, wait, status, {Step::Download, 2}}, "DNLOAD block 2 of 'data', expected 1"},
        {"a repeated block", {block0, status, wait, status, block0}, "DNLOAD block 0 of 'data', expected 1"},
        {"a final block with the wrong number", {block0, status, wait, status, {Step::Download, 3, 0}},
         "DNLOAD block 3 of 'data', expected 1"},
        {"an upload that starts at block 3", {{Step::Upload, 3}}, "UPLOAD block 3 of 'data', expected 0"},
        {"a skipped upload block", {{Step::Upload, 0}, {Step::Upload, 2}}, "UPLOAD block 2 of 'data', expected 1"},
        // dfuDNLOAD-IDLE is no busy state: the next block need not wait.
        {"a block right after dfuDNLOAD-IDLE", {block0, status, wait, status, block1, status}, nullptr},
        {"the rules kept",
         {block0, status, wait, status, wait, block1, status, wait, status, wait, {Step::Download, 2, 0}, status, wait,
          {Step::Upload, 0}, {Step::Upload, 1}, {Step::Upload, 2}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ModelUnderTest device(identity(true, kPollMs));
        int last = 0;
        for (const Action& action : c.actions) {
            switch (action.step) {
            case Step::Status:
                last = device.statusState();
                break;
            case Step::Download:
                last = device.download(action.block, action.length);
                break;
            case Step::Upload:
                last = device.upload(action.block, action.length);
                break;
            case Step::Wait:
                sleepMs(kPastPoll);
                break;
            }
        }
        const std::vector<std::string> errors = device.model->protocolErrors();
        if (c.error == nullptr) {
            EXPECT_EQ(errors, std::vector<std::string>{});
            EXPECT_GE(last, 0);
            continue;
        }
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_THAT(errors[0], HasSubstr(c.error));
        EXPECT_EQ(last, -EPIPE);
        EXPECT_EQ(device.model->state(), 10);  // dfuERROR
    }
}

TEST(DfuDeviceModelTest, ADeviceThatIsNotManifestationTolerantWaitsForAUsbReset)
{
    struct Case {
        const char* title;
        bool tolerant;
        bool leaves;
        std::vector<int> states;  // bState of each status after the data block, then after the final block
        int reset;                // result of the USB reset at the end
    };
    const Case cases[] = {
        {"tolerant: manifests at the final block, then idle", true, false, {5, 2, 2}, 0},
        {"not tolerant: busy, then manifestation until the reset", false, false, {4, 5, 7, 8, 8}, 0},
        {"not tolerant and restarting: leaves the bus at the reset", false, true, {4, 5, 7, 8}, -ENODEV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ModelUnderTest device(identity(c.tolerant, 0));
        device.leavesAtManifest = c.leaves;
        const std::vector<std::uint8_t> all = device.model->descriptors();
        // bmAttributes of the functional descriptor, the last 9 bytes.
        EXPECT_EQ(all[all.size() - 7], c.tolerant ? 0x07 : 0x03);

        std::vector<int> states;
        ASSERT_EQ(device.download(0, 16), 16);
        const std::size_t dataStatuses = c.tolerant ? 1 : 2;
        for (std::size_t i = 0; i < dataStatuses; ++i)
            states.push_back(device.statusState());
        ASSERT_EQ(device.download(1, 0), 0);
        EXPECT_EQ(device.manifested.size(), c.tolerant ? 1u : 0u);
        while (states.size() < c.states.size())
            states.push_back(device.statusState());
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(device.model->reset(), c.reset);
        EXPECT_EQ(device.manifested, std::vector<std::uint32_t>{16});
        EXPECT_EQ(device.model->state(), 2);
        EXPECT_EQ(device.model->protocolErrors(), std::vector<std::string>{});
    }
}

TEST(DfuDeviceModelTest, AStuckDeviceSaysDfuDnbusyUntilAUsbReset)
{
    DfuDeviceModel::Faults faults;
    faults.downloadFault.kind = DfuDeviceModel::DownloadFault::Kind::StuckBusy;
    faults.downloadFault.function = "data";
    faults.downloadFault.offset = 20;
    faults.downloadFault.pollMs = 30;
    ModelUnderTest device(identity(true, 0), faults);
    ASSERT_EQ(device.download(0, 16), 16);
    EXPECT_EQ(device.statusState(), 5);
    ASSERT_EQ(device.download(1, 16), 16);  // holds byte 20
    for (int i = 0; i < 3; ++i) {
        std::uint32_t poll = 0;
        EXPECT_EQ(device.statusState(&poll), 4);
        EXPECT_EQ(poll, 30u);
        sleepMs(40);
    }
    EXPECT_EQ(device.model->protocolErrors(), std::vector<std::string>{});
    EXPECT_EQ(device.model->reset(), 0);
    EXPECT_EQ(device.statusState(), 2);
}

TEST(DfuDeviceModelTest, AbortIsTakenOnlyInTheIdleStatesAsDfu11HasAndARefusalIsRecorded)
{
    // State the device starts in, as a run that ended early left it; whether
    // it takes an ABORT (to dfuIDLE) or stalls it (into dfuERROR).
    const struct {
        std::uint8_t state;
        bool taken;
    } cases[] = {
        {2, true}, {3, false}, {4, false}, {5, true}, {6, false}, {7, false}, {8, false}, {9, true}, {10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        DfuDeviceModel::Identity id = identity(false, 0);
        id.initialState = c.state;
        id.initialBusyReplies = 1;
        ModelUnderTest device(id);
        EXPECT_EQ(device.model->state(), c.state);
        EXPECT_EQ(device.model->control({kOut, 6, 0, 0, 0}, nullptr), c.taken ? 0 : -EPIPE);
        EXPECT_EQ(device.model->state(), c.taken ? 2 : 10);
        std::vector<std::string> expected;
        if (!c.taken)
            expected.push_back("ABORT in state(" + std::to_string(c.state) + ")");
        EXPECT_EQ(device.model->protocolErrors(), expected);
    }
}

TEST(DfuDeviceModelTest, ADeviceLeftBusyAnswersOnlyAfterEachPollTimeoutAndAHungOneStaysBusy)
{
    constexpr std::uint32_t kPollMs = 30;
    struct Case {
        const char* title;
        std::uint8_t state;
        int busyReplies;
        std::vector<int> states;  // bState of each status, kPollMs apart
        int afterReset;           // bState of the status after a USB reset
    };
    const Case cases[] = {
        {"dfuMANIFEST for two more replies, not tolerant", 7, 2, {7, 7, 8, 8}, 2},
        {"dfuDNBUSY for two more replies", 4, 2, {4, 4, 5, 5}, 2},
        {"dfuDNBUSY for ever, through the reset", 4, DfuDeviceModel::kBusyForEver, {4, 4, 4, 4}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        DfuDeviceModel::Identity id = identity(false, 0);
        id.initialState = c.state;
        id.initialBusyReplies = c.busyReplies;
        id.busyPollMs = kPollMs;
        ModelUnderTest device(id);
        std::vector<int> states;
        for (std::size_t i = 0; i < c.states.size(); ++i) {
            states.push_back(device.statusState());
            sleepMs(kPollMs + 10);
        }
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(device.model->protocolErrors(), std::vector<std::string>{});
        EXPECT_EQ(device.model->reset(), 0);
        EXPECT_EQ(device.statusState(), c.afterReset);
    }

    // While it manifests the device takes no status request before the poll
    // timeout of its last reply has passed.
    DfuDeviceModel::Identity id = identity(false, 0);
    id.initialState = 7;
    id.initialBusyReplies = 2;
    id.busyPollMs = kPollMs;
    ModelUnderTest device(id);
    EXPECT_EQ(device.statusState(), 7);
    EXPECT_EQ(device.statusState(), -EPIPE);
    ASSERT_EQ(device.model->protocolErrors().size(), 1u);
    EXPECT_THAT(device.model->protocolErrors()[0], HasSubstr("GETSTATUS came"));
}

}  // namespace
