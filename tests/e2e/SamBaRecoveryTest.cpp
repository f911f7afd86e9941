// Whole recoveries of simulated AT91 units through a pseudo-terminal.
#include "tests/e2e/E2eFixture.h"
#include "tools/fwpack/BundleWriter.h"

#include <gtest/gtest.h>

namespace {

struct Partition {
    std::uint32_t type;
    std::uint32_t subtype;
    ByteBuffer data;
};

ByteBuffer firmwareFile(const std::string& platform, const std::vector<Partition>& partitions)
{
    FirmwareFileHeader header;
    header.platform = platform;
    FirmwareWriter writer(header);
    for (const Partition& p : partitions)
        writer.addPartition(p.type, p.subtype, p.data);
    return writer.build();
}

struct UnitCase {
    const char* name;
    std::vector<std::string> simulatorArgs;
    std::uint8_t hardwareId;
    const char* platform;
    std::uint32_t ubootType;
    std::int32_t bootstrapType;  // -1: the layout has no at91bootstrap slot
};

const UnitCase kUnits[] = {
    {"SAM9G20", {"--controller", "sam9g20", "--hardware-id", "0x15", "--flash-size", "16777216"}, 0x15, "mira", 16, -1},
    {"SAMA5D3", {"--controller", "sama5d3", "--hardware-id", "0x18"}, 0x18, "vesta", 16, -1},
    {"SAMA5D2", {"--controller", "sama5d2", "--hardware-id", "0x1A"}, 0x1A, "quill", 17, 18},
    {"SecureSAMA5D2v16", {"--controller", "sama5d2-secure", "--secure-rom", "new"}, 0x1A, "quill", 17, 20},
    {"SecureSAMA5D2v15", {"--controller", "sama5d2-secure", "--secure-rom", "old"}, 0x1A, "quill", 17, 19},
};

class SamBaRecovery : public E2eTest, public ::testing::WithParamInterface<UnitCase> {};

TEST_P(SamBaRecovery, FirmwareIsWrittenIntoItsSlots)
{
    const UnitCase& unit = GetParam();
    const std::vector<LayoutSlot> layout = boardLayout(unit.hardwareId);
    prepareFlash(unit.hardwareId == 0x15 ? 16u << 20 : 32u << 20);

    std::map<std::string, ByteBuffer> staged;
    staged["root"] = patternBytes(300000, 1);
    staged["u-boot"] = patternBytes(70000, 2);
    std::vector<Partition> partitions = {
        {0, 0, staged["root"]},
        {unit.ubootType - 1, 2, patternBytes(5000, 3)},  // a build for other boards
        {unit.ubootType, 2, staged["u-boot"]},
    };
    if (unit.bootstrapType >= 0) {
        staged["at91bootstrap"] = patternBytes(12345, 4);
        partitions.push_back({static_cast<std::uint32_t>(unit.bootstrapType), 4, staged["at91bootstrap"]});
    }
    const std::string fw = writeFile("fw.bin", firmwareFile(unit.platform, partitions));

    const std::string port = startAt91(unit.simulatorArgs);
    ASSERT_FALSE(port.empty()) << simulatorLog();
    const ProcessResult r = runMiramend({port, fw}, "y\n\n");
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Supported device detected.\n\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Loading firmware file specified on command line: " + fw + "\n"), std::string::npos);
    EXPECT_NE(r.out.find(std::string("Firmware Details:\n  Product:  socmend\n  Platform: ") + unit.platform +
                         "\n  Version:  4.4.1.1-53217\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("The firmware is compatible with this device.\n\n"), std::string::npos);
    EXPECT_NE(r.out.find("Do you want to start the recovery procedure [y/n]? \n"), std::string::npos);
    EXPECT_NE(r.out.find("[100%]\n"), std::string::npos);
    EXPECT_NE(r.out.find(kSuccessText), std::string::npos) << r.out;
    simulator_.reset();
    expectFlash(layout, staged);
}

INSTANTIATE_TEST_SUITE_P(Units, SamBaRecovery, ::testing::ValuesIn(kUnits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2eTest, EraseConfigWipesOnlyTheFlashdisk)
{
    const std::vector<LayoutSlot> layout = boardLayout(0x18);
    prepareFlash(32u << 20);
    const std::string port = startAt91({"--controller", "sama5d3", "--hardware-id", "0x18"});
    ASSERT_FALSE(port.empty()) << simulatorLog();
    const ProcessResult r = runMiramend({"--erase-config", port, path("never-opened.bin")}, "y\n\n");
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Do you really want to erase all user data [y/n]? "), std::string::npos);
    EXPECT_NE(r.out.find("Erasing config data"), std::string::npos);
    EXPECT_EQ(r.out.find("Loading firmware file"), std::string::npos);
    EXPECT_NE(r.out.find(kSuccessText), std::string::npos) << r.out;
    simulator_.reset();
    expectFlash(layout, {{"flashdisk", {}}});
}

}  // namespace
