#include "dfu/DfuInterface.h"
#include "dfu/DfuUtils.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TextSearch.h"
#include "tests/support/UsbWorld.h"
#include "tools/unitsim/DfuDeviceModel.h"

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <numeric>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A DFU device with one function "data": downloads land in `written`,
// uploads serve `stored`.
struct ScratchDevice {
    std::vector<std::uint8_t> written;
    std::vector<std::uint8_t> stored;
    std::shared_ptr<DfuDeviceModel> model;

    ScratchDevice(std::uint16_t transferSize, const DfuDeviceModel::Faults& faults, std::uint8_t initialState = 2)
        : ScratchDevice(identityOf(transferSize, initialState), faults)
    {
    }

    ScratchDevice(const DfuDeviceModel::Identity& identity, const DfuDeviceModel::Faults& faults)
    {
        DfuDeviceModel::Function data;
        data.name = "data";
        data.write = [this](std::uint32_t offset, const std::uint8_t* bytes, std::uint32_t length) {
            if (offset != written.size())
                return false;
            written.insert(written.end(), bytes, bytes + length);
            return true;
        };
        data.finish = [](std::uint32_t) -> std::uint8_t { return 0; };
        data.read = [this](std::uint32_t offset, std::uint8_t* bytes, std::uint32_t length) {
            if (offset >= stored.size())
                return std::uint32_t{0};
            const auto n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(stored.size() - offset));
            std::copy_n(stored.begin() + offset, n, bytes);
            return n;
        };
        model = std::make_shared<DfuDeviceModel>(identity, std::vector<DfuDeviceModel::Function>{data}, faults);
    }

    static DfuDeviceModel::Identity identityOf(std::uint16_t transferSize, std::uint8_t initialState = 2)
    {
        DfuDeviceModel::Identity identity;
        identity.transferSize = transferSize;
        identity.initialState = initialState;
        return identity;
    }
};

std::vector<std::uint8_t> pattern(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    return bytes;
}

DataSource sourceOf(const std::vector<std::uint8_t>& bytes)
{
    auto position = std::make_shared<std::size_t>(0);
    return [&bytes, position](std::uint8_t* buffer, std::uint32_t& count) {
        const std::size_t n = std::min<std::size_t>(count, bytes.size() - *position);
        std::copy_n(bytes.begin() + *position, n, buffer);
        *position += n;
        count = static_cast<std::uint32_t>(n);
        return true;
    };
}

// A DFU device whose status replies, from its n-th DNLOAD on, carry the
// states, statuses and poll timeouts of a script in place of its own; the
// last entry repeats when asked to.
class ScriptedStatusDevice : public UsbDeviceModel {
public:
    struct Reply {
        std::uint8_t state;
        std::uint8_t status;
        std::uint32_t pollMs;
    };

    ScriptedStatusDevice(std::shared_ptr<DfuDeviceModel> inner, unsigned afterDownloads, std::vector<Reply> script,
                         bool repeatLast)
        : inner_(std::move(inner)), after_(afterDownloads), script_(std::move(script)), repeatLast_(repeatLast)
    {
    }

    std::vector<std::uint8_t> descriptors() const override { return inner_->descriptors(); }
    int setInterface(unsigned interface, unsigned alternate) override
    {
        return inner_->setInterface(interface, alternate);
    }
    int reset() override { return inner_->reset(); }
    bool gone() const override { return inner_->gone(); }

    int control(const UsbSetupPacket& setup, std::uint8_t* data) override
    {
        const int result = inner_->control(setup, data);
        const bool status = setup.bmRequestType == 0xA1 && setup.bRequest == 3 && result == 6;
        if (!status || inner_->counters().downloads < after_)
            return result;
        ++replies_;
        if (next_ < script_.size() || (repeatLast_ && !script_.empty())) {
            const Reply& reply = script_[std::min(next_, script_.size() - 1)];
            ++next_;
            data[0] = reply.status;
            data[1] = static_cast<std::uint8_t>(reply.pollMs);
            data[2] = static_cast<std::uint8_t>(reply.pollMs >> 8);
            data[3] = static_cast<std::uint8_t>(reply.pollMs >> 16);
            data[4] = reply.state;
        }
        return result;
    }

    // Status replies since the script started.
    unsigned replies() const { return replies_; }

private:
    std::shared_ptr<DfuDeviceModel> inner_;
    unsigned after_;
    std::vector<Reply> script_;
    bool repeatLast_;
    std::size_t next_ = 0;
    std::atomic<unsigned> replies_{0};
};

class DfuInterfaceTest : public UsbWorld {
protected:
    // The device's interface "data"; null (and a failure) when it is not found.
    DfuInterface* plugAndFind(std::shared_ptr<UsbDeviceModel> model)
    {
        slot_ = bus_->plug(std::move(model), {});
        list_ = listDfuDevices(context(), false);
        if (slot_ == 0 || !list_.ok || list_.devices.size() != 1) {
            ADD_FAILURE() << "the device is not on the bus alone (slot " << slot_ << ", " << list_.devices.size()
                          << " devices)";
            return nullptr;
        }
        auto& map = list_.devices.begin()->second;
        auto it = map.find("data");
        if (it == map.end()) {
            ADD_FAILURE() << "the device has no interface \"data\"";
            return nullptr;
        }
        return it->second.get();
    }
    DfuInterface* plugAndFind(ScratchDevice& device)
    {
        // A device that vanishes mid-download answers every request with
        // ENODEV from then on, as an unplugged one does; it leaves the bus at
        // unplug(), once the host has let go. A removal of its own, on the
        // bus's worker, could meet the host's last requests still inside the
        // emulation (the whole-run tests leave the bus that way).
        return plugAndFind(device.model);
    }
    // Takes the device away again, for tables of cases.
    void unplug()
    {
        list_.devices.clear();
        context_.reset();
        bus_->unplug(slot_);
    }
    DfuDeviceList list_;
    int slot_ = 0;

    void TearDown() override
    {
        list_.devices.clear();
        UsbWorld::TearDown();
    }
};

constexpr std::chrono::milliseconds kShortPollLimit{300};

struct DownloadCase {
    const char* title;
    std::uint32_t length;
    std::uint16_t transferSize;
    std::vector<std::uint16_t> blocks;  // block numbers the device sees
};

TEST_F(DfuInterfaceTest, DownloadSendsDataBlocksThenTheNumberedZeroLengthBlock)
{
    const DownloadCase cases[] = {
        {"empty download sends nothing", 0, 64, {}},
        {"exactly one transfer size", 64, 64, {0, 1}},
        {"partial last block", 150, 64, {0, 1, 2, 3}},
        {"transfer size capped at 4096", 8192, 8192, {0, 1, 2}},
    };
    for (const DownloadCase& c : cases) {
        SCOPED_TRACE(c.title);
        ScratchDevice device(c.transferSize, {});
        DfuInterface* found = plugAndFind(device);
        ASSERT_NE(found, nullptr);
        DfuInterface& interface = *found;
        const std::vector<std::uint8_t> data = pattern(c.length);
        ASSERT_TRUE(interface.open());
        EXPECT_TRUE(interface.download(c.length, sourceOf(data), false));
        interface.release();
        const auto counters = device.model->counters();
        EXPECT_EQ(counters.downloadBlocks, c.blocks);
        EXPECT_EQ(counters.zeroLengthDownloads, c.blocks.empty() ? 0u : 1u);
        EXPECT_EQ(device.written, data);
        if (c.length == 0) {
            EXPECT_EQ(counters.statusRequests, 1u);  // only the one of open
        }
        unplug();
    }
}

TEST_F(DfuInterfaceTest, UploadOfAMultipleOfTheTransferSizeAsksOnceMore)
{
    ScratchDevice device(64, {});
    device.stored = pattern(1000);  // the device fills every block
    DfuInterface* found = plugAndFind(device);
    ASSERT_NE(found, nullptr);
    DfuInterface& interface = *found;

    std::vector<std::uint8_t> received;
    std::vector<std::uint32_t> calls;
    const DataSink sink = [&](const std::uint8_t* data, std::uint32_t count) {
        calls.push_back(count);
        received.insert(received.end(), data, data + count);
        return true;
    };
    ASSERT_TRUE(interface.open());
    EXPECT_TRUE(interface.upload(256, sink));
    interface.release();
    EXPECT_EQ(device.model->counters().uploads, 5u);  // 4 full blocks and the extra request
    EXPECT_EQ(calls, (std::vector<std::uint32_t>{0, 64, 64, 64, 64}));
    EXPECT_EQ(received, std::vector<std::uint8_t>(device.stored.begin(), device.stored.begin() + 256));
}

TEST_F(DfuInterfaceTest, UploadEndsAtTheDevicesShortBlockAndMaximumZeroSendsNothing)
{
    ScratchDevice device(64, {});
    device.stored = pattern(100);
    DfuInterface* found = plugAndFind(device);
    ASSERT_NE(found, nullptr);
    DfuInterface& interface = *found;
    std::vector<std::uint32_t> calls;
    const DataSink sink = [&](const std::uint8_t*, std::uint32_t count) {
        calls.push_back(count);
        return true;
    };

    ASSERT_TRUE(interface.open());
    EXPECT_TRUE(interface.upload(0, sink));
    EXPECT_EQ(calls, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(device.model->counters().uploads, 0u);

    calls.clear();
    EXPECT_TRUE(interface.upload(4096, sink));
    EXPECT_EQ(calls, (std::vector<std::uint32_t>{0, 64, 36}));
    EXPECT_EQ(device.model->counters().uploads, 2u);

    // Stopping inside a full block ends the device's upload with an abort,
    // so the next open finds the interface idle.
    calls.clear();
    EXPECT_TRUE(interface.upload(40, sink));
    EXPECT_EQ(calls, (std::vector<std::uint32_t>{0, 40}));
    EXPECT_EQ(device.model->counters().aborts, 1u);
    EXPECT_EQ(device.model->state(), 2);
    // A short block from the device has ended its upload already.
    calls.clear();
    EXPECT_TRUE(interface.upload(70, sink));
    EXPECT_EQ(calls, (std::vector<std::uint32_t>{0, 64, 6}));
    EXPECT_EQ(device.model->counters().aborts, 1u);

    // A sink that refuses stops the upload.
    EXPECT_FALSE(interface.upload(100, [](const std::uint8_t*, std::uint32_t count) { return count == 0; }));
    interface.release();
}

TEST_F(DfuInterfaceTest, PipeErrorAfterTheFinalBlockCountsAsSuccessOnlyWhenAResetIsExpected)
{
    for (const bool expectReset : {true, false}) {
        SCOPED_TRACE(expectReset ? "expectReset" : "no reset expected");
        DfuDeviceModel::Faults faults;
        faults.stallStatusAfterFinal = true;
        ScratchDevice device(64, faults);
        DfuInterface* found = plugAndFind(device);
        ASSERT_NE(found, nullptr);
        DfuInterface& interface = *found;
        const std::vector<std::uint8_t> data = pattern(100);
        StderrCapture log;
        ASSERT_TRUE(interface.open());
        EXPECT_EQ(interface.download(100, sourceOf(data), expectReset), expectReset);
        interface.release();
        const std::string text = log.text();
        if (expectReset) {
            EXPECT_THAT(text, HasSubstr("[DBG]:DFU[data]: Getting DFU status failed: LIBUSB_ERROR_PIPE"));
            EXPECT_THAT(text, HasSubstr("Faking success status"));
        } else {
            EXPECT_THAT(text, HasSubstr("[ERR]:DFU[data]: Getting DFU status failed: LIBUSB_ERROR_PIPE"));
        }
        unplug();
    }
}

TEST_F(DfuInterfaceTest, OpenAbortsATransferLeftInDownloadIdleAndSucceeds)
{
    ScratchDevice device(64, {}, 5);
    DfuInterface* found = plugAndFind(device);
    ASSERT_NE(found, nullptr);
    DfuInterface& interface = *found;
    StderrCapture log;
    EXPECT_TRUE(interface.open());
    EXPECT_TRUE(interface.claimed());
    EXPECT_EQ(device.model->counters().aborts, 1u);
    EXPECT_EQ(device.model->state(), 2);
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("DFU[data]: state(5) = DfuDownloadIdle, status(0) = No error\n"
                                "[DBG]:DFU[data]: Aborting previous incomplete DFU transfer\n"
                                "[DBG]:DFU[data]: state(2) = DfuIdle, status(0) = No error"));
    EXPECT_EQ(countOf(text, "DFU[data]: Claiming interface"), 1u);
    EXPECT_EQ(countOf(text, "DFU[data]: Releasing interface"), 0u);
}

// A run that was killed, or whose time ran out, can leave the device in any
// state of a transfer. The next open must bring it to dfuIDLE with only the
// requests the DFU 1.1 state diagram allows there (the simulated device
// stalls any other and records it), or name the state it is stuck in.
TEST_F(DfuInterfaceTest, OpenBringsTheDeviceToDfuIdleFromEveryStateARunCanLeave)
{
    constexpr int kForEver = DfuDeviceModel::kBusyForEver;
    struct Case {
        const char* what;
        std::uint8_t state;
        std::uint8_t status;
        int busyReplies;  // further replies of dfuDNBUSY or dfuMANIFEST
        bool tolerant;
        bool opened;
        unsigned statusRequests;
        unsigned aborts;
        unsigned clears;
        unsigned resets;
        const char* line;  // nullptr: no error line
    };
    const Case cases[] = {
        {"idle", 2, 0, 0, true, true, 1, 0, 0, 0, nullptr},
        // CLRSTATUS is for dfuERROR only: a strict device would stall it here.
        {"idle with a status left from before", 2, 6, 0, true, true, 1, 0, 0, 0, nullptr},
        {"killed between a block and its status: dfuDNLOAD-SYNC", 3, 0, 0, true, true, 2, 1, 0, 0, nullptr},
        {"still programming a block for three more polls", 4, 0, 3, true, true, 5, 1, 0, 0, nullptr},
        {"programming for ever: reset and a line within the limit", 4, 0, kForEver, true, false, 0, 0, 0, 1,
         "[ERR]:DFU[data]: Device still in state(4) = DfuDownloadBusy after 0.3 s\n"},
        {"a download left open: dfuDNLOAD-IDLE", 5, 0, 0, true, true, 2, 1, 0, 0, nullptr},
        {"final block sent, status not asked: tolerant", 6, 0, 0, true, true, 1, 0, 0, 0, nullptr},
        {"final block sent, status not asked: waits for a reset", 6, 0, 0, false, true, 3, 0, 0, 1, nullptr},
        {"manifesting for two more polls, then waits for a reset", 7, 0, 2, false, true, 4, 0, 0, 1, nullptr},
        {"waiting for its USB reset: dfuMANIFEST-WAIT-RESET", 8, 0, 0, false, true, 2, 0, 0, 1, nullptr},
        {"an upload left open: dfuUPLOAD-IDLE", 9, 0, 0, true, true, 2, 1, 0, 0, nullptr},
        {"a failed block: dfuERROR", 10, 6, 0, true, true, 2, 0, 1, 0, nullptr},
        {"run-time mode", 0, 0, 0, true, false, 1, 0, 0, 0, "[ERR]:DFU[data]: Device still in Run-Time Mode!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DfuDeviceModel::Identity identity = ScratchDevice::identityOf(64, c.state);
        identity.initialStatus = c.status;
        identity.initialBusyReplies = c.busyReplies;
        identity.manifestationTolerant = c.tolerant;
        identity.busyPollMs = 20;
        ScratchDevice device(identity, {});
        DfuInterface* found = plugAndFind(device);
        ASSERT_NE(found, nullptr);
        // The short limit only where it must run out: a loaded machine's slow
        // round trips must not end the others' polling.
        found->setStatusPollLimit(c.busyReplies == kForEver ? kShortPollLimit : std::chrono::milliseconds(10000));
        StderrCapture log;
        EXPECT_EQ(found->open(), c.opened);
        EXPECT_EQ(found->claimed(), c.opened);
        const std::string text = log.text();
        const auto counters = device.model->counters();
        if (c.busyReplies != kForEver) {
            EXPECT_EQ(counters.statusRequests, c.statusRequests) << text;
        } else {
            EXPECT_GE(counters.statusRequests, 2u) << text;  // polled until the limit, 20 ms apart
        }
        EXPECT_EQ(counters.aborts, c.aborts) << text;
        EXPECT_EQ(counters.clears, c.clears) << text;
        EXPECT_EQ(counters.resets, c.resets) << text;
        EXPECT_EQ(device.model->protocolErrors(), std::vector<std::string>{});
        EXPECT_EQ(countOf(text, "DFU[data]: Claiming interface"), 1u);
        if (c.line != nullptr) {
            EXPECT_THAT(text, HasSubstr(c.line));
        } else {
            EXPECT_THAT(text, Not(HasSubstr("[ERR]")));
        }
        if (c.opened) {
            EXPECT_EQ(device.model->state(), 2);
            // A transfer starts cleanly: the status reported with it is its own.
            const std::vector<std::uint8_t> data = pattern(100);
            EXPECT_TRUE(found->download(100, sourceOf(data), false)) << log.text();
            EXPECT_EQ(device.written, data);
        }
        found->release();
        unplug();
    }
}

TEST_F(DfuInterfaceTest, OpenGivesUpWhereItsCleanUpIsRefusedOrChangesNothing)
{
    struct Case {
        const char* what;
        std::uint8_t initialState;
        int stalledRequest;  // -1: none
        bool shortStatus;
        const char* line;
    };
    const Case cases[] = {
        {"abort refused", 5, dfu::kRequestAbort, false, "[ERR]:DFU[data]: Abort operation failed: LIBUSB_ERROR_PIPE\n"},
        {"clear refused", 10, dfu::kRequestClearStatus, false,
         "[ERR]:DFU[data]: Clearing DFU error status failed: LIBUSB_ERROR_PIPE\n"},
        // A status of 5 bytes tells no state: nothing is guessed from it.
        {"a malformed status", 2, -1, true, "[ERR]:DFU[data]: Malformed DFU status reply: 5 bytes instead of 6\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DfuDeviceModel::Faults faults;
        faults.stallRequest = c.stalledRequest;
        faults.shortStatus = c.shortStatus;
        ScratchDevice device(64, faults, c.initialState);
        DfuInterface* found = plugAndFind(device);
        ASSERT_NE(found, nullptr);
        StderrCapture log;
        EXPECT_FALSE(found->open());
        EXPECT_FALSE(found->claimed());
        const std::string text = log.text();
        EXPECT_THAT(text, HasSubstr(c.line));
        EXPECT_EQ(countOf(text, "DFU[data]: Claiming interface"), 1u);
        EXPECT_EQ(countOf(text, "DFU[data]: Releasing interface"), 1u);
        unplug();
    }
}

TEST_F(DfuInterfaceTest, OpenRefusesADeviceInRunTimeMode)
{
    ScratchDevice device(64, {}, 0);
    DfuInterface* found = plugAndFind(device);
    ASSERT_NE(found, nullptr);
    DfuInterface& interface = *found;
    StderrCapture log;
    EXPECT_FALSE(interface.open());
    EXPECT_FALSE(interface.claimed());
    EXPECT_THAT(log.text(), HasSubstr("[ERR]:DFU[data]: Device still in Run-Time Mode!"));
}

// A status reply of other than 6 bytes is its own error: no state is read
// into it, so a device idle in truth gets no CLRSTATUS (which the DFU 1.1
// state diagram allows in dfuERROR only) and no other request after it.
TEST_F(DfuInterfaceTest, AMalformedStatusIsItsOwnErrorAndNoStateIsGuessedFromIt)
{
    DfuDeviceModel::Faults faults;
    faults.shortStatus = true;
    ScratchDevice device(64, faults);
    DfuInterface* found = plugAndFind(device);
    ASSERT_NE(found, nullptr);
    DfuInterface& interface = *found;
    {
        StderrCapture log;
        EXPECT_FALSE(interface.getStatus(false).valid);
        EXPECT_THAT(log.text(), HasSubstr("[ERR]:DFU[data]: Malformed DFU status reply: 5 bytes instead of 6\n"));
    }
    StderrCapture log;
    EXPECT_FALSE(interface.open());
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("[ERR]:DFU[data]: Malformed DFU status reply: 5 bytes instead of 6\n"));
    EXPECT_THAT(text, Not(HasSubstr("DfuError")));
    EXPECT_THAT(text, Not(HasSubstr("Clearing DFU error status")));
    const auto counters = device.model->counters();
    EXPECT_EQ(counters.clears, 0u);
    EXPECT_EQ(counters.aborts, 0u);
    EXPECT_EQ(counters.resets, 0u);
    EXPECT_TRUE(device.model->protocolErrors().empty());
}

TEST_F(DfuInterfaceTest, VendorErrorAfterTheFinalBlockIsNamed)
{
    DfuDeviceModel::Faults faults;
    faults.finalErrorStatus = 11;
    faults.finalErrorString = 2;
    ScratchDevice device(64, faults);
    DfuInterface* found = plugAndFind(device);
    ASSERT_NE(found, nullptr);
    DfuInterface& interface = *found;
    const std::vector<std::uint8_t> data = pattern(10);
    StderrCapture log;
    ASSERT_TRUE(interface.open());
    EXPECT_FALSE(interface.download(10, sourceOf(data), false));
    interface.release();
    EXPECT_THAT(log.text(), HasSubstr("[ERR]:DFU[data]: Enabling VPP failed"));
    // The next open clears the error state and succeeds.
    EXPECT_TRUE(interface.open());
    EXPECT_EQ(device.model->counters().clears, 1u);
}

TEST_F(DfuInterfaceTest, StalledRequestsFailWithTheLibusbErrorName)
{
    struct Case {
        int request;
        const char* line;
    };
    const Case cases[] = {
        {1, "[ERR]:DFU[data]: Download operation failed: LIBUSB_ERROR_PIPE"},
        {2, "[ERR]:DFU[data]: Upload operation failed: LIBUSB_ERROR_PIPE"},
        {6, "[ERR]:DFU[data]: Abort operation failed: LIBUSB_ERROR_PIPE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        DfuDeviceModel::Faults faults;
        faults.stallRequest = c.request;
        ScratchDevice device(64, faults);
        device.stored = pattern(10);
        DfuInterface* found = plugAndFind(device);
        ASSERT_NE(found, nullptr);
        DfuInterface& interface = *found;
        const std::vector<std::uint8_t> data = pattern(10);
        StderrCapture log;
        ASSERT_TRUE(interface.open());
        if (c.request == 1)
            EXPECT_FALSE(interface.download(10, sourceOf(data), false));
        else if (c.request == 2)
            EXPECT_FALSE(interface.upload(10, [](const std::uint8_t*, std::uint32_t) { return true; }));
        else
            EXPECT_FALSE(interface.abort());
        interface.release();
        EXPECT_THAT(log.text(), HasSubstr(c.line));
        unplug();
    }
}

TEST_F(DfuInterfaceTest, ADataBlockTheDeviceRejectsFailsTheDownload)
{
    ScratchDevice device(64, {});
    DfuInterface* found = plugAndFind(device);
    ASSERT_NE(found, nullptr);
    DfuInterface& interface = *found;
    device.written.assign(1, 0);  // the device now refuses block 0 (offset mismatch)
    const std::vector<std::uint8_t> data = pattern(100);
    StderrCapture log;
    ASSERT_TRUE(interface.open());
    EXPECT_FALSE(interface.download(100, sourceOf(data), false));
    interface.release();
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("DFU[data]: state(10) = DfuError, status(3) = Write operation failed"));
    EXPECT_THAT(text, HasSubstr("[ERR]:DFU[data]: Download failed"));
    EXPECT_EQ(device.model->counters().downloads, 1u);
}

TEST_F(DfuInterfaceTest, StatusPollingFailsAtOnceOnAStateTheDiagramForbidsAndEndsAtTheLimit)
{
    using Reply = ScriptedStatusDevice::Reply;
    constexpr std::uint32_t kHours = 0xFFFFFF;  // the largest bwPollTimeout, 4.6 hours
    struct Case {
        const char* title;
        unsigned afterDownloads;  // 1: from the data block's status on; 2: from the final block's
        std::vector<Reply> script;
        bool repeatLast;
        bool ok;
        const char* line;
        unsigned minReplies;
        unsigned maxReplies;
    };
    const Case cases[] = {
        {"dfuIDLE after a data block: the device's state machine was reset", 1, {{2, 0, 0}}, false, false,
         "[ERR]:DFU[data]: Download failed: state(2) = DfuIdle is not allowed after a data block\n", 1, 1},
        {"a bState above 10", 1, {{11, 0, 0}}, false, false,
         "[ERR]:DFU[data]: Download failed: state(11) = Invalid is not allowed after a data block\n", 1, 1},
        {"dfuUPLOAD-IDLE after a data block", 1, {{9, 0, 0}}, false, false,
         "[ERR]:DFU[data]: Download failed: state(9) = DfuUploadIdle is not allowed after a data block\n", 1, 1},
        {"dfuMANIFEST after a data block", 1, {{7, 0, 0}}, false, false,
         "[ERR]:DFU[data]: Download failed: state(7) = DfuManifest is not allowed after a data block\n", 1, 1},
        {"dfuERROR even with status 0", 1, {{10, 0, 0}}, false, false, "[ERR]:DFU[data]: Download failed\n", 1, 1},
        {"dfuDNLOAD-SYNC and dfuDNBUSY, then dfuDNLOAD-IDLE", 1, {{3, 0, 0}, {4, 0, 20}, {5, 0, 0}}, false, true,
         nullptr, 4, 4},
        {"stuck in dfuDNBUSY", 1, {{4, 0, 20}}, true, false,
         "[ERR]:DFU[data]: Download failed: still in state(4) = DfuDownloadBusy after 0.3 s\n", 2, 1000},
        {"a poll timeout of hours is cut to what is left of the limit", 1, {{3, 0, kHours}}, true, false,
         "[ERR]:DFU[data]: Download failed: still in state(3) = DfuDownloadSync after 0.3 s\n", 1, 1},
        {"manifestation that never ends", 2, {{7, 0, 20}}, true, false,
         "[ERR]:DFU[data]: Download failed: still in state(7) = DfuManifest after 0.3 s\n", 2, 1000},
        {"dfuMANIFEST-SYNC asking for hours", 2, {{6, 0, kHours}}, true, false,
         "[ERR]:DFU[data]: Download failed: still in state(6) = DfuManifestSync after 0.3 s\n", 1, 1},
        {"dfuDNBUSY after the final block", 2, {{4, 0, 0}}, false, false, "[ERR]:DFU[data]: Download failed\n", 1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ScratchDevice device(64, {});
        auto scripted = std::make_shared<ScriptedStatusDevice>(device.model, c.afterDownloads, c.script, c.repeatLast);
        DfuInterface* found = plugAndFind(scripted);
        ASSERT_NE(found, nullptr);
        DfuInterface& interface = *found;
        interface.setStatusPollLimit(kShortPollLimit);
        const std::vector<std::uint8_t> data = pattern(10);
        StderrCapture log;
        ASSERT_TRUE(interface.open());
        EXPECT_EQ(interface.download(10, sourceOf(data), false), c.ok);
        interface.release();
        const std::string text = log.text();
        if (c.line != nullptr) {
            EXPECT_THAT(text, HasSubstr(c.line));
        }
        if (c.ok) {
            EXPECT_THAT(text, Not(HasSubstr("[ERR]")));
        }
        EXPECT_GE(scripted->replies(), c.minReplies);
        EXPECT_LE(scripted->replies(), c.maxReplies);
        unplug();
    }
}

TEST_F(DfuInterfaceTest, UploadLeavesTheDeviceIdleWhateverItsExtraBlockHolds)
{
    struct Case {
        const char* title;
        std::size_t stored;
        unsigned aborts;
    };
    const Case cases[] = {
        {"the device's data ends at the maximum: an empty block", 256, 0},
        {"the device has a little more: a short block ends its upload", 300, 0},
        {"the device has much more: another full block, its upload is aborted", 1000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ScratchDevice device(64, {});
        device.stored = pattern(c.stored);
        DfuInterface* found = plugAndFind(device);
        ASSERT_NE(found, nullptr);
        DfuInterface& interface = *found;
        std::vector<std::uint8_t> received;
        ASSERT_TRUE(interface.open());
        EXPECT_TRUE(interface.upload(256, [&](const std::uint8_t* data, std::uint32_t count) {
            received.insert(received.end(), data, data + count);
            return true;
        }));
        interface.release();
        EXPECT_EQ(received, std::vector<std::uint8_t>(device.stored.begin(), device.stored.begin() + 256));
        EXPECT_EQ(device.model->counters().uploads, 5u);
        EXPECT_EQ(device.model->counters().aborts, c.aborts);
        EXPECT_EQ(device.model->state(), 2);  // dfuIDLE
        StderrCapture log;
        EXPECT_TRUE(interface.open()) << log.text();
        interface.release();
        EXPECT_THAT(log.text(), Not(HasSubstr("Aborting previous incomplete DFU transfer")));
        unplug();
    }
}

TEST_F(DfuInterfaceTest, DownloadFaultsOfTheSimulatedDeviceStopTheHostAsARealDeviceWould)
{
    using Kind = DfuDeviceModel::DownloadFault::Kind;
    struct Case {
        const char* title;
        Kind kind;
        std::uint32_t offset;
        bool ok;
        const char* line;
        std::size_t stored;  // bytes the device kept
    };
    const Case cases[] = {
        {"dfuERROR in the middle", Kind::Error, 100, false, "DFU[data]: state(10) = DfuError, status(6) = Program "
                                                            "operation failed\n[ERR]:DFU[data]: Download failed\n",
         64},
        {"stuck in dfuDNBUSY", Kind::StuckBusy, 100, false,
         "[ERR]:DFU[data]: Download failed: still in state(4) = DfuDownloadBusy after 0.3 s\n", 64},
        {"leaves the bus in the middle", Kind::Vanish, 100, false,
         "[ERR]:DFU[data]: Download operation failed: LIBUSB_ERROR_NO_DEVICE\n", 64},
        {"leaves the bus at the final block", Kind::Vanish, 200, false,
         "[ERR]:DFU[data]: Download operation failed: LIBUSB_ERROR_NO_DEVICE\n", 200},
        {"stores one wrong byte", Kind::CorruptByte, 100, true, nullptr, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        DfuDeviceModel::Faults faults;
        faults.downloadFault.kind = c.kind;
        faults.downloadFault.function = "data";
        faults.downloadFault.offset = c.offset;
        faults.downloadFault.pollMs = 20;
        ScratchDevice device(64, faults);
        DfuInterface* found = plugAndFind(device);
        ASSERT_NE(found, nullptr);
        DfuInterface& interface = *found;
        // Only the stuck device needs the short limit; on a loaded machine
        // the others' 20 ms polls must not run into it.
        if (c.kind == Kind::StuckBusy)
            interface.setStatusPollLimit(kShortPollLimit);
        const std::vector<std::uint8_t> data = pattern(200);
        StderrCapture log;
        ASSERT_TRUE(interface.open());
        EXPECT_EQ(interface.download(200, sourceOf(data), false), c.ok);
        interface.release();
        const std::string text = log.text();
        if (c.line != nullptr) {
            EXPECT_THAT(text, HasSubstr(c.line));
        } else {
            EXPECT_THAT(text, Not(HasSubstr("[ERR]")));
        }
        EXPECT_EQ(device.model->gone(), c.kind == Kind::Vanish);
        if (c.kind == Kind::StuckBusy) {
            // Out of time in a busy state, the host resets the device rather than leave it busy.
            EXPECT_EQ(device.model->counters().resets, 1u);
            EXPECT_EQ(device.model->state(), 2);
        }
        ASSERT_EQ(device.written.size(), c.stored);
        std::vector<std::uint8_t> expected(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.stored));
        if (c.kind == Kind::CorruptByte)
            expected[c.offset] ^= 0x01;
        EXPECT_EQ(device.written, expected);
        unplug();
    }
}

TEST_F(DfuInterfaceTest, DevicesThatEnforceTheirPollTimeoutsOrWaitForAResetSeeNoProtocolError)
{
    struct Case {
        const char* title;
        bool tolerant;
        std::uint32_t pollMs;
        unsigned statusRequests;  // two opens, 4 data blocks and the final one
    };
    const Case cases[] = {
        {"manifestation tolerant, no poll timeout", true, 0, 2 + 4 + 1},
        // dfuDNBUSY before each dfuDNLOAD-IDLE; dfuMANIFEST before dfuMANIFEST-WAIT-RESET.
        {"manifestation tolerant, 15 ms poll timeouts", true, 15, 2 + 8 + 1},
        {"not manifestation tolerant, no poll timeout", false, 0, 2 + 8 + 2},
        {"not manifestation tolerant, 15 ms poll timeouts", false, 15, 2 + 8 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        DfuDeviceModel::Identity identity = ScratchDevice::identityOf(64);
        identity.manifestationTolerant = c.tolerant;
        identity.pollTimeoutMs = c.pollMs;
        ScratchDevice device(identity, {});
        device.stored = pattern(300);
        DfuInterface* found = plugAndFind(device);
        ASSERT_NE(found, nullptr);
        DfuInterface& interface = *found;
        const std::vector<std::uint8_t> data = pattern(200);
        std::vector<std::uint8_t> received;
        StderrCapture log;
        ASSERT_TRUE(interface.open());
        EXPECT_TRUE(interface.download(200, sourceOf(data), false));
        interface.release();
        ASSERT_TRUE(interface.open());
        EXPECT_TRUE(interface.upload(256, [&](const std::uint8_t* bytes, std::uint32_t count) {
            received.insert(received.end(), bytes, bytes + count);
            return true;
        }));
        interface.release();
        const std::string text = log.text();

        EXPECT_EQ(device.written, data);
        EXPECT_EQ(received, std::vector<std::uint8_t>(device.stored.begin(), device.stored.begin() + 256));
        EXPECT_EQ(device.model->protocolErrors(), std::vector<std::string>{});
        EXPECT_EQ(device.model->counters().resets, c.tolerant ? 0u : 1u);
        EXPECT_EQ(device.model->counters().statusRequests, c.statusRequests);
        if (!c.tolerant) {
            EXPECT_THAT(text, HasSubstr("DFU[data]: state(7) = DfuManifest,"));
            EXPECT_THAT(text, HasSubstr("DFU[data]: state(8) = DfuManifestWaitReset"));
            EXPECT_THAT(text, HasSubstr("DFU[data]: Resetting USB to switch back to runtime mode"));
        }
        unplug();
    }
}

}  // namespace
