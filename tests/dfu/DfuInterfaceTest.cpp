#include "dfu/DfuInterface.h"
#include "dfu/DfuUtils.h"
#include "tests/dfu/UsbWorld.h"
#include "tools/unitsim/DfuDeviceModel.h"

#include <gmock/gmock.h>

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
    {
        DfuDeviceModel::Identity identity;
        identity.transferSize = transferSize;
        identity.initialState = initialState;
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

class DfuInterfaceTest : public UsbWorld {
protected:
    DfuInterface& plugAndFind(ScratchDevice& device)
    {
        slot_ = bus_->plug(device.model, {});
        EXPECT_NE(slot_, 0);
        list_ = listDfuDevices(context(), false);
        EXPECT_TRUE(list_.ok);
        EXPECT_EQ(list_.devices.size(), 1u);
        auto& map = list_.devices.begin()->second;
        EXPECT_EQ(map.count("data"), 1u);
        return *map.at("data");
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
        DfuInterface& interface = plugAndFind(device);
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
    DfuInterface& interface = plugAndFind(device);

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
    DfuInterface& interface = plugAndFind(device);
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
        DfuInterface& interface = plugAndFind(device);
        const std::vector<std::uint8_t> data = pattern(100);
        LogCapture log;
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

TEST_F(DfuInterfaceTest, OpenAbortsATransferLeftInDownloadIdleThenSucceeds)
{
    ScratchDevice device(64, {}, 5);
    DfuInterface& interface = plugAndFind(device);
    LogCapture log;
    EXPECT_FALSE(interface.open());
    EXPECT_FALSE(interface.claimed());
    EXPECT_EQ(device.model->counters().aborts, 1u);
    EXPECT_TRUE(interface.open());
    EXPECT_TRUE(interface.claimed());
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("DFU[data]: state(5) = DfuDownloadIdle, status(0) = No error"));
    EXPECT_THAT(text, HasSubstr("DFU[data]: Aborting previous incomplete DFU transfer"));
    EXPECT_EQ(countOf(text, "DFU[data]: Releasing interface"), 1u);
}

TEST_F(DfuInterfaceTest, OpenRefusesADeviceInRunTimeMode)
{
    ScratchDevice device(64, {}, 0);
    DfuInterface& interface = plugAndFind(device);
    LogCapture log;
    EXPECT_FALSE(interface.open());
    EXPECT_FALSE(interface.claimed());
    EXPECT_THAT(log.text(), HasSubstr("[ERR]:DFU[data]: Device still in Run-Time Mode!"));
}

TEST_F(DfuInterfaceTest, AFiveByteStatusReadsAsUnknownErrorInDfuError)
{
    DfuDeviceModel::Faults faults;
    faults.shortStatus = true;
    ScratchDevice device(64, faults);
    DfuInterface& interface = plugAndFind(device);
    const DfuStatus status = interface.getStatus(false);
    EXPECT_TRUE(status.valid);
    EXPECT_EQ(status.status, 14);
    EXPECT_EQ(status.state, 10);
    LogCapture log;
    EXPECT_FALSE(interface.open());
    EXPECT_THAT(log.text(), HasSubstr("DFU[data]: state(10) = DfuError, status(14) = Unknown error"));
}

TEST_F(DfuInterfaceTest, VendorErrorAfterTheFinalBlockIsNamed)
{
    DfuDeviceModel::Faults faults;
    faults.finalErrorStatus = 11;
    faults.finalErrorString = 2;
    ScratchDevice device(64, faults);
    DfuInterface& interface = plugAndFind(device);
    const std::vector<std::uint8_t> data = pattern(10);
    LogCapture log;
    ASSERT_TRUE(interface.open());
    EXPECT_FALSE(interface.download(10, sourceOf(data), false));
    interface.release();
    EXPECT_THAT(log.text(), HasSubstr("[ERR]:DFU[data]: Enabling VPP failed"));
    // The next open clears the error state and succeeds.
    EXPECT_FALSE(interface.open());
    EXPECT_TRUE(interface.open());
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
        DfuInterface& interface = plugAndFind(device);
        const std::vector<std::uint8_t> data = pattern(10);
        LogCapture log;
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
    DfuInterface& interface = plugAndFind(device);
    device.written.assign(1, 0);  // the device now refuses block 0 (offset mismatch)
    const std::vector<std::uint8_t> data = pattern(100);
    LogCapture log;
    ASSERT_TRUE(interface.open());
    EXPECT_FALSE(interface.download(100, sourceOf(data), false));
    interface.release();
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("DFU[data]: state(10) = DfuError, status(3) = Write operation failed"));
    EXPECT_THAT(text, HasSubstr("[ERR]:DFU[data]: Download failed"));
    EXPECT_EQ(device.model->counters().downloads, 1u);
}

}  // namespace
