#include "dfu/DfuDeviceScan.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/UsbWorld.h"
#include "tools/unitsim/DfuDeviceModel.h"

#include <gmock/gmock.h>

namespace {

std::shared_ptr<DfuDeviceModel> deviceWith(int functionCount, DfuDeviceModel::Identity identity = {})
{
    std::vector<DfuDeviceModel::Function> functions(static_cast<std::size_t>(functionCount));
    for (int i = 0; i < functionCount; ++i)
        functions[static_cast<std::size_t>(i)].name = std::string("f").append(std::to_string(i));
    return std::make_shared<DfuDeviceModel>(identity, std::move(functions), DfuDeviceModel::Faults{});
}

using DfuDeviceScanTest = UsbWorld;

TEST_F(DfuDeviceScanTest, StagesFromTheDescriptorsWithoutATransferOrAnOpen)
{
    DfuDeviceModel::Identity otherProduct;
    otherProduct.productId = 0x6166;
    DfuDeviceModel::Identity noFunctional;
    noFunctional.functional = DfuDeviceModel::FunctionalPlacement::None;
    // Plugged out of order; the scan orders by bus, then address. The
    // bootloader-like device has no device node: opening it would fail.
    const int bootloader = bus_->plug(deviceWith(6), {2, 1, true});
    const int rom = bus_->plug(deviceWith(2), {1, 1, false});
    const int odd = bus_->plug(deviceWith(1), {1, 2, false});
    bus_->plug(deviceWith(2, otherProduct), {1, 3, false});
    bus_->plug(deviceWith(2, noFunctional), {1, 4, false});  // the enumeration would leave it out too

    StderrCapture log;
    const std::vector<DfuDeviceSummary> found = scanDfuDevices(context());
    struct Expected {
        int slot;
        std::uint8_t bus;
        DfuDeviceSummary::Stage stage;
    };
    const Expected expected[] = {
        {rom, 1, DfuDeviceSummary::Stage::BootRom},
        {odd, 1, DfuDeviceSummary::Stage::Unknown},
        {bootloader, 2, DfuDeviceSummary::Stage::Bootloader},
    };
    ASSERT_EQ(found.size(), std::size(expected)) << log.text();
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].busNumber, expected[i].bus) << i;
        EXPECT_EQ(found[i].deviceAddress, bus_->address(expected[i].slot)) << i;
        EXPECT_EQ(found[i].vendorId, 0x0451) << i;
        EXPECT_EQ(found[i].productId, 0x6165) << i;
        EXPECT_EQ(found[i].stage, expected[i].stage) << i;
    }
    EXPECT_EQ(bus_->bytesCarried(), 0u) << "the scan sent a request";
    EXPECT_EQ(log.text(), "");
}

TEST(DfuDeviceStage, FromTheNumberOfDfuSettings)
{
    const std::pair<int, DfuDeviceSummary::Stage> cases[] = {
        {0, DfuDeviceSummary::Stage::Unknown},    {1, DfuDeviceSummary::Stage::Unknown},
        {2, DfuDeviceSummary::Stage::BootRom},    {3, DfuDeviceSummary::Stage::Bootloader},
        {12, DfuDeviceSummary::Stage::Bootloader},
    };
    for (const auto& [settings, stage] : cases)
        EXPECT_EQ(dfuStageFromSettingCount(settings), stage) << settings;
}

}  // namespace
