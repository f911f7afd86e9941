// --verify and --backup-config on simulated units of both kinds: what a
// clean unit gives, and a unit that silently stores a wrong byte or cannot
// be read.
#include "tests/e2e/E2eFixture.h"
#include "tests/support/TextSearch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

enum class Kind { SamBa, Am62 };

struct UnitCase {
    const char* name;
    Kind kind;
    std::uint8_t hardwareId;
};

const UnitCase kUnits[] = {
    {"SAMA5D3", Kind::SamBa, 0x18},
    {"Am62HsFs", Kind::Am62, 0x25},
};

const std::string kFullVerifyBar = "\rVerifying data      [" + std::string(50, '#') + "] [100%]\n";

class VerifyAndBackup : public E2eTest, public ::testing::WithParamInterface<UnitCase> {
protected:
    void SetUp() override
    {
        if (GetParam().kind == Kind::Am62 && !emulatedMachineAvailable())
            GTEST_SKIP() << "umockdev's preload library is not installed: no emulated USB bus";
        E2eTest::SetUp();
        layout_ = boardLayout(GetParam().hardwareId);
        prepareFlash(32u << 20);
    }

    // The unit's firmware with a root and a u-boot (and, on the AM62, its
    // boot loader); staged_ gets what the flash must hold afterwards.
    std::string firmware()
    {
        staged_ = {{"root", patternBytes(300000, 21)}, {"u-boot", patternBytes(70000, 22)}};
        FirmwareFileHeader header;
        header.platform = GetParam().kind == Kind::SamBa ? "vesta" : "quill_64";
        FirmwareWriter writer(header);
        writer.addPartition(0, 0, staged_["root"]);
        if (GetParam().kind == Kind::SamBa) {
            writer.addPartition(16, 2, staged_["u-boot"]);
        } else {
            staged_["tiboot3"] = patternBytes(50000, 23);
            writer.addPartition(23, 2, staged_["u-boot"]);
            writer.addPartition(25, 4, staged_["tiboot3"]);
        }
        return writeFile("fw.bin", writer.build());
    }

    // A simulator option that makes the unit store the byte at offset of
    // the slot with its lowest bit flipped, and nobody told.
    std::vector<std::string> corruptByte(const std::string& slot, std::uint32_t offset) const
    {
        if (GetParam().kind == Kind::SamBa)
            return {"--corrupt-byte", std::to_string(slotNamed(layout_, slot).offset + offset)};
        return {"--am62-corrupt-at", slot + ":" + std::to_string(offset)};
    }

    // A simulator option that makes the unit's flash fail to be read.
    std::vector<std::string> failedRead() const
    {
        if (GetParam().kind == Kind::SamBa)
            return {"--fail-read", "2"};
        // UPLOAD stalls from the fourth on: after the probe's reads of INFO.
        return {"--am62-stall", "2:3"};
    }

    // Options, then the SAM-BA unit's port, then the firmware file if any.
    ProcessResult run(const std::vector<std::string>& unitArgs, std::vector<std::string> args,
                      const std::string& fw = "")
    {
        if (!fw.empty())
            args.push_back(fw);
        if (GetParam().kind == Kind::Am62) {
            std::vector<std::string> unit = {"--am62-hardware-id", "0x25", "--am62-boot-delay-ms", "100"};
            unit.insert(unit.end(), unitArgs.begin(), unitArgs.end());
            return runMiramendWithAm62(unit, args, "y\n\n");
        }
        std::vector<std::string> unit = {"--controller", "sama5d3", "--hardware-id", "0x18"};
        unit.insert(unit.end(), unitArgs.begin(), unitArgs.end());
        const std::string port = startAt91(unit);
        if (port.empty())
            return ProcessResult{};
        args.insert(fw.empty() ? args.end() : args.end() - 1, port);
        const ProcessResult r = runMiramend(args, "y\n\n");
        simulator_.reset();
        return r;
    }

    ByteBuffer slotBytes(const ByteBuffer& flash, const std::string& name) const
    {
        const LayoutSlot& slot = slotNamed(layout_, name);
        return ByteBuffer(flash.begin() + slot.offset, flash.begin() + slot.offset + slot.size);
    }

    std::uint32_t sectorSize() const { return GetParam().kind == Kind::Am62 ? 4096 : 0; }

    std::vector<LayoutSlot> layout_;
    std::map<std::string, ByteBuffer> staged_;
};

TEST_P(VerifyAndBackup, CleanRecoveryIsVerifiedAfterTheWrite)
{
    const ProcessResult r = run({}, {"--verify"}, firmware());
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    const std::size_t written = r.out.find("] [100%]\n");
    const std::size_t verified = r.out.find(kFullVerifyBar);
    ASSERT_NE(verified, std::string::npos) << r.out;
    EXPECT_LT(written, verified) << r.out;
    EXPECT_NE(r.out.find(kSuccessText, verified), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("[ERR]"), std::string::npos) << r.err;
    expectFlash(layout_, staged_, sectorSize());
}

TEST_P(VerifyAndBackup, OneWrongByteStoredSilentlyFailsTheVerify)
{
    const std::string fw = firmware();
    // Without --verify nothing is read back, and the damage goes unnoticed.
    const ProcessResult unverified = run(corruptByte("root", 0x2345), {}, fw);
    EXPECT_EQ(unverified.exitStatus, 0) << unverified.out << unverified.err;
    EXPECT_EQ(unverified.out.find("Verifying data"), std::string::npos) << unverified.out;

    const ProcessResult r = run(corruptByte("root", 0x2345), {"--verify"}, fw);
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_EQ(countOf(r.err, "Verification failed"), 1u) << r.err;
    EXPECT_NE(r.err.find("[ERR]:Verification failed: 'root' differs at offset 0x00002345\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("The recovery procedure was successful"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Verifying data"), std::string::npos) << r.out;
}

TEST_P(VerifyAndBackup, EraseConfigIsVerifiedToReadAllOnes)
{
    const ProcessResult r = run({}, {"--erase-config", "--verify"});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    const std::size_t erased = r.out.find("\rErasing config data [" + std::string(50, '#') + "] [100%]\n");
    ASSERT_NE(erased, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kFullVerifyBar, erased), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kSuccessText), std::string::npos) << r.out;
    expectFlash(layout_, {{"flashdisk", {}}});

    // The AM62 unit erases by writing 0xFF, so it can store a wrong one.
    if (GetParam().kind != Kind::Am62)
        return;
    const ProcessResult wrong = run(corruptByte("flashdisk", 0x100), {"--erase-config", "--verify"});
    EXPECT_EQ(wrong.exitStatus, 1) << wrong.out << wrong.err;
    EXPECT_EQ(countOf(wrong.err, "Verification failed"), 1u) << wrong.err;
    EXPECT_NE(wrong.err.find("[ERR]:Verification failed: 'flashdisk' differs at offset 0x00000100\n"),
              std::string::npos)
        << wrong.err;
    EXPECT_EQ(wrong.out.find("The recovery procedure was successful"), std::string::npos) << wrong.out;
}

TEST_P(VerifyAndBackup, BackupHoldsTheConfigSlotExactlyBeforeItIsErased)
{
    const std::string backup = path("config backup.bin");
    const ProcessResult r = run({}, {"--erase-config", "--backup-config", backup});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_TRUE(fileBytes(backup) == slotBytes(original_, "flashdisk")) << "the backup is not the slot";
    const std::string saved = "\rSaving config data  [" + std::string(50, '#') + "] [100%]\n"
                              "The config data has been saved to " + backup + "\n\n";
    const std::size_t savedAt = r.out.find(saved);
    ASSERT_NE(savedAt, std::string::npos) << r.out;
    EXPECT_GT(r.out.find("Erasing config data"), savedAt) << r.out;
    EXPECT_NE(r.out.find(kSuccessText), std::string::npos) << r.out;
    expectFlash(layout_, {{"flashdisk", {}}});
}

TEST_P(VerifyAndBackup, BackupThatCannotBeReadLeavesTheUnitUntouched)
{
    const std::string backup = path("cfg.bin");
    const ProcessResult r = run(failedRead(), {"--erase-config", "--backup-config", backup});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("[ERR]:Backup failed, nothing has been erased: cannot read 'flashdisk' from the unit\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("Erasing config data"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("has been saved"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(backup)) << "a partial backup was left";
    expectFlashUntouched();
}

TEST_P(VerifyAndBackup, ExistingBackupFileIsRefusedBeforeTheUnitIsTouched)
{
    const std::string backup = writeFile("taken.bin", patternBytes(100, 5));
    const ProcessResult r = run({}, {"--erase-config", "--backup-config", backup});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Cannot create backup file " + backup + ": File exists\n"), std::string::npos) << r.err;
    EXPECT_TRUE(fileBytes(backup) == patternBytes(100, 5));
    expectFlashUntouched();
}

INSTANTIATE_TEST_SUITE_P(Units, VerifyAndBackup, ::testing::ValuesIn(kUnits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
