#include "base/StringHelpers.h"
#include "dfu/DfuUtils.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TextSearch.h"
#include "tests/support/UsbWorld.h"
#include "tools/unitsim/DfuDeviceModel.h"

#include <gmock/gmock.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::shared_ptr<DfuDeviceModel> deviceWith(std::vector<std::string> names, DfuDeviceModel::Identity identity = {})
{
    std::vector<DfuDeviceModel::Function> functions;
    for (std::string& name : names) {
        DfuDeviceModel::Function function;
        function.name = std::move(name);
        functions.push_back(std::move(function));
    }
    return std::make_shared<DfuDeviceModel>(identity, std::move(functions), DfuDeviceModel::Faults{});
}

std::vector<std::string> namesOf(const DfuInterfaceMap& map)
{
    std::vector<std::string> names;
    for (const auto& entry : map)
        names.push_back(entry.first);
    return names;
}

using DfuUtilsTest = UsbWorld;

TEST_F(DfuUtilsTest, TheBootRomYieldsItsNamedInterfacesWithTheFunctionalDescriptor)
{
    Am62UnitOptions options;
    Am62Unit* unit = addUnit(options);
    ASSERT_NE(unit, nullptr);
    const DfuDeviceList list = listDfuDevices(context(), false);
    ASSERT_TRUE(list.ok);
    ASSERT_EQ(list.devices.size(), 1u);
    const auto& [key, map] = *list.devices.begin();
    EXPECT_EQ(key.vendorId, 0x0451);
    EXPECT_EQ(key.productId, 0x6165);
    EXPECT_EQ(key.busNumber, 1);
    EXPECT_THAT(namesOf(map), ElementsAre("SocId", "bootloader"));
    for (const auto& [name, interface] : map) {
        // Copies: the descriptor is packed, its fields cannot be bound to references.
        const DfuFunctionalDescriptor descriptor = interface->functionalDescriptor();
        const unsigned type = descriptor.bDescriptorType;
        const unsigned transferSize = descriptor.wTransferSize;
        EXPECT_EQ(type, 0x21u);
        EXPECT_EQ(transferSize, 512u);
        EXPECT_EQ(interface->transferSize(), 512u);
        EXPECT_TRUE(interface->identity().selectAlternateSetting);
        EXPECT_FALSE(interface->claimed());
    }
    EXPECT_EQ(map.at("bootloader")->identity().alternateSetting, 1);
}

TEST_F(DfuUtilsTest, DevicesAreOrderedByBusThenAddressAndOthersAreLeftOut)
{
    DfuDeviceModel::Identity otherProduct;
    otherProduct.productId = 0x6166;
    DfuDeviceModel::Identity noFunctional;
    noFunctional.functional = DfuDeviceModel::FunctionalPlacement::None;

    const int busTwo = bus_->plug(deviceWith({"b2"}), {2, 1, false});
    const int busOneFirst = bus_->plug(deviceWith({"b1-first"}), {1, 1, false});
    const int busOneSecond = bus_->plug(deviceWith({"b1-second"}), {1, 2, false});
    bus_->plug(deviceWith({"other"}, otherProduct), {1, 3, false});
    bus_->plug(deviceWith({"nofunc"}, noFunctional), {1, 4, false});

    StderrCapture log;
    const DfuDeviceList list = listDfuDevices(context(), false);
    ASSERT_TRUE(list.ok);
    std::vector<std::string> order;
    std::vector<std::pair<int, int>> keys;
    for (const auto& [key, map] : list.devices) {
        ASSERT_FALSE(map.empty()) << "a device without interfaces was listed";
        order.push_back(namesOf(map).front());
        keys.emplace_back(key.busNumber, key.deviceAddress);
    }
    EXPECT_THAT(order, ElementsAre("b1-first", "b1-second", "b2"));
    EXPECT_THAT(keys, ElementsAre(std::make_pair(1, bus_->address(busOneFirst)),
                                  std::make_pair(1, bus_->address(busOneSecond)),
                                  std::make_pair(2, bus_->address(busTwo))));
    // The device of another product and the one without functional descriptor: no message.
    EXPECT_THAT(log.text(), Not(HasSubstr("[ERR]")));
}

TEST_F(DfuUtilsTest, ADeviceThatCannotBeOpenedFailsTheListEvenWhenQuiet)
{
    bus_->plug(deviceWith({"first"}), {1, 1, false});
    const int unopenable = bus_->plug(deviceWith({"broken"}), {1, 2, true});
    bus_->plug(deviceWith({"after"}), {1, 3, false});
    const std::string line =
        format("Cannot open DFU device 0451:6165 found on devnum %i (", bus_->address(unopenable));
    for (const bool quiet : {true, false}) {
        SCOPED_TRACE(quiet ? "quiet" : "loud");
        // libusb forgets a device it failed to open; a fresh context sees it again.
        context_.reset();
        StderrCapture log;
        const DfuDeviceList list = listDfuDevices(context(), quiet);
        const std::string text = log.text();
        EXPECT_FALSE(list.ok) << text;
        EXPECT_LT(list.devices.size(), 3u);  // the enumeration stopped at the broken device
        EXPECT_THAT(text, HasSubstr((quiet ? "[DBG]:" : "[ERR]:") + line));
        EXPECT_THAT(text, Not(HasSubstr(quiet ? "[ERR]:" : "[DBG]:Cannot open")));
    }
}

struct DescriptorCase {
    const char* title;
    std::vector<std::uint8_t> extra;
    bool found;
    const char* error;  // nullptr: no message
};

TEST(DfuFunctionalDescriptorTest, SearchWalksTheChainAndChecksTheDescriptor)
{
    plainDiagnostics(kLogDebug);
    const DescriptorCase cases[] = {
        {"functional descriptor first", {9, 0x21, 0x07, 0xFF, 0, 0x00, 0x10, 0x10, 0x01}, true, nullptr},
        {"after another descriptor", {5, 0x24, 0, 1, 2, 9, 0x21, 0x07, 0xFF, 0, 0x00, 0x02, 0x10, 0x01}, true,
         nullptr},
        {"8 bytes are too few to search", {8, 0x21, 0, 0, 0, 0, 0, 0}, false, nullptr},
        {"zero length byte", {5, 0x24, 0, 1, 2, 0, 0x21, 0, 0, 0}, false, "Invalid descriptor data"},
        {"wrong length", {7, 0x21, 0, 0, 0, 0, 0, 1, 2, 3}, false, "Invalid DFU interface descriptor"},
        {"truncated", {5, 0x24, 0, 1, 2, 9, 0x21, 0x07, 0xFF}, false, "Invalid DFU interface descriptor"},
        {"other descriptors only", {5, 0x24, 0, 1, 2, 5, 0x24, 1, 0, 1}, false, nullptr},
    };
    for (const DescriptorCase& c : cases) {
        SCOPED_TRACE(c.title);
        DfuFunctionalDescriptor descriptor{};
        StderrCapture log;
        EXPECT_EQ(findDfuFunctionalDescriptor(c.extra.data(), c.extra.size(), descriptor), c.found);
        if (c.found) {
            const unsigned length = descriptor.bLength;
            const unsigned version = descriptor.bcdDFUVersion;
            EXPECT_EQ(length, 9u);
            EXPECT_EQ(version, 0x0110u);
        }
        if (c.error != nullptr)
            EXPECT_THAT(log.text(), HasSubstr(std::string("[ERR]:") + c.error));
        else
            EXPECT_EQ(log.text(), "");
    }
}

}  // namespace
