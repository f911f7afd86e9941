// --require-signature and --trust-root: the signature check with fwpack's
// verdict texts. A file named on the command line is read and checked before
// the unit is looked for, so a refused one ends the run with nothing sent to
// the unit; a file named at the prompt is checked between loading it and
// showing its details.
#include "tests/e2e/E2eFixture.h"
#include "tests/support/TestPki.h"
#include "tests/support/TextSearch.h"
#include "tools/fwpack/FirmwareSigner.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint8_t kUnitId = 0x18;  // SAMA5D3 board, platform "vesta"

const TestPki& pki()
{
    return TestPki::instance();
}

ByteBuffer bytesOf(const std::string& path)
{
    const std::string text = TestPki::readFile(path);
    return ByteBuffer(text.begin(), text.end());
}

FirmwareSigner signer(const std::string& key, const std::string& cert)
{
    FirmwareSigner s;
    std::string problem;
    EXPECT_TRUE(s.load(key, cert, problem)) << problem;
    return s;
}

class SignatureRun : public E2eTest {
protected:
    // The unit's firmware; variant changes one byte of the root partition.
    FirmwareWriter content(std::uint8_t variant = 0, std::size_t rootSize = 200000)
    {
        return vestaWriter(staged_, rootSize, variant);
    }

    FirmwareWriter signedBy(const std::string& key, const std::string& cert, std::size_t rootSize = 200000)
    {
        FirmwareWriter writer = content(0, rootSize);
        std::string problem;
        EXPECT_TRUE(signer(key, cert).signInto(writer, problem)) << problem;
        return writer;
    }

    // With atPrompt the file's name is typed at the prompt before input.
    ProcessResult run(const ByteBuffer& file, const std::vector<std::string>& options,
                      const std::string& input = "y\n\n", bool atPrompt = false)
    {
        prepareFlash(32u << 20);
        const std::string port = startAt91({"--controller", "sama5d3", "--hardware-id", "0x18", "--stats"});
        EXPECT_FALSE(port.empty()) << simulatorLog();
        std::vector<std::string> args = options;
        args.push_back(port);
        const std::string fw = writeFile("fw.bin", file);
        if (!atPrompt)
            args.push_back(fw);
        const ProcessResult r = runMiramend(args, atPrompt ? fw + "\n" + input : input);
        simulator_.reset();
        return r;
    }

    // Nothing at all went to the unit: no byte on its line, no applet run.
    void expectNothingSentToTheAt91Unit() const
    {
        const std::string log = simulatorLog();
        EXPECT_EQ(simulatorStatistic(log, "line bytes from host"), 0u) << log;
        EXPECT_EQ(simulatorStatistic(log, "applet calls"), 0u) << log;
        expectFlashUntouched();
    }

    std::map<std::string, ByteBuffer> staged_;
};

const std::string& trustRoot()
{
    static const std::string root = pki().makeTrustRoot("e2e-trust", pki().caCert, pki().otherCert);
    return root;
}

TEST_F(SignatureRun, FilesWithoutAGoodTrustedSignatureAreRefusedBeforeTheUnitIsLookedFor)
{
    struct Case {
        const char* what;
        ByteBuffer file;
        std::vector<std::string> options;
        std::string report;  // the end of the verdict on standard output
        std::string reason;  // the error line's reason
    };
    const std::vector<std::string> required = {"--require-signature", "--trust-root", trustRoot()};
    std::vector<Case> cases;
    cases.push_back({"unsigned", content().build(), required,
                     "Signature: none\nSignature check failed: Firmware has no signature.\n",
                     "Firmware has no signature."});
    {
        // Signed over other content.
        const FirmwareSigner rsa = signer(pki().rsaKey, pki().rsaCert);
        ByteBuffer signature;
        std::string problem;
        EXPECT_TRUE(rsa.sign(content(1).build(), signature, problem)) << problem;
        FirmwareWriter writer = content();
        writer.addPartition(99, 0, rsa.certificate());
        writer.addPartition(99, 2, signature);
        cases.push_back({"badly signed", writer.build(), required,
                         "Signature: bad\nSignature check failed: Firmware has a bad signature.\n",
                         "Firmware has a bad signature."});
    }
    cases.push_back({"untrusted signer", signedBy(pki().rogueKey, pki().rogueCert).build(), {"--trust-root", trustRoot()},
                     "Key certificate: bad\n\nKey certificate error: Untrusted key certificate.\n"
                     "Signature check failed: Untrusted key certificate.\n",
                     "Untrusted key certificate."});
    for (const auto& [what, appended] : std::vector<std::pair<const char*, std::string>>{
             {"forged: trusted signer's certificate appended", pki().rsaCert},
             {"forged: trusted root's certificate appended", pki().caCert}}) {
        FirmwareWriter writer = signedBy(pki().rogueKey, pki().rogueCert);
        writer.addPartition(99, 0, bytesOf(appended));
        cases.push_back({what, writer.build(), required, "Signature check failed: Invalid certificate.\n",
                         "Invalid certificate."});
    }
    {
        FirmwareWriter writer = content();
        writer.addPartition(99, 0, bytesOf(pki().encryptedCert));
        writer.addPartition(99, 2, ByteBuffer(256, 0x5A));
        cases.push_back({"encrypted certificate", writer.build(), required,
                         "Signature check failed: Invalid certificate.\n", "Invalid certificate."});
    }
    cases.push_back({"no trust files under the root", signedBy(pki().rsaKey, pki().rsaCert).build(),
                     {"--require-signature", "--trust-root", pki().dir + "/nowhere"},
                     "Key certificate: bad\n\nKey certificate error: Cannot verify key certificate.\n"
                     "Signature check failed: Cannot verify key certificate.\n",
                     "Cannot verify key certificate."});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult r = run(c.file, c.options);
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Loading firmware file specified on command line: " + path("fw.bin") + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Supported device detected."), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Please use an USB A-B cable"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("[ERR]:A firmware file signed by a trusted key is required: " + c.reason + "\n"
                             "Error while loading firmware file.\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("Firmware Details:"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("[y/n]"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n--- Press Enter ---\n"), std::string::npos) << r.out;
        expectNothingSentToTheAt91Unit();
    }
}

TEST_F(SignatureRun, FileNamedAtThePromptIsCheckedAfterTheUnitIsFound)
{
    const std::vector<std::string> required = {"--require-signature", "--trust-root", trustRoot()};
    const ProcessResult refused = run(content().build(), required, "y\n\n", true);
    EXPECT_EQ(refused.exitStatus, 1) << refused.out << refused.err;
    const std::size_t found = refused.out.find("Supported device detected.\n\nEnter the name of a firmware file: ");
    ASSERT_NE(found, std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("Signature: none\nSignature check failed: Firmware has no signature.\n", found),
              std::string::npos)
        << refused.out;
    EXPECT_NE(refused.err.find("[ERR]:A firmware file signed by a trusted key is required: Firmware has no "
                               "signature.\nError while loading firmware file.\n"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out.find("Firmware Details:"), std::string::npos) << refused.out;
    expectFlashUntouched();

    const ProcessResult good = run(signedBy(pki().rsaKey, pki().rsaCert).build(), required, "y\n\n", true);
    EXPECT_EQ(good.exitStatus, 0) << good.out << good.err;
    EXPECT_NE(good.out.find("Supported device detected.\n\nEnter the name of a firmware file: \n"
                            "Signed by: CN=RSA Signer; O=Miramend Test; C=DE\n"),
              std::string::npos)
        << good.out;
    EXPECT_NE(good.out.find("Signature check passed\nFirmware Details:\n"), std::string::npos) << good.out;
    EXPECT_NE(good.out.find(kSuccessText), std::string::npos) << good.out;
    expectFlash(boardLayout(kUnitId), staged_);
}

TEST_F(SignatureRun, TrustedSignerRecoversTheUnit)
{
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--require-signature", "--trust-root", trustRoot()},
          std::vector<std::string>{"--trust-root", trustRoot() + "/"}}) {
        SCOPED_TRACE(options.front());
        const ProcessResult r = run(signedBy(pki().rsaKey, pki().rsaCert).build(), options);
        EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
        // The verdict comes right after the banner, before the unit is
        // looked for; the details follow once the unit is found.
        EXPECT_NE(r.out.find("\n\nLoading firmware file specified on command line: " + path("fw.bin") + "\n"
                             "Signed by: CN=RSA Signer; O=Miramend Test; C=DE\n"
                             "Signature: good\n"
                             "Key certified by: CN=Test Root CA; O=Miramend Test; C=DE\n"
                             "Key certificate: good\n"
                             "Signature check passed\n"
                             "\n"
                             "Supported device detected.\n\n"
                             "Firmware Details:\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(kSuccessText), std::string::npos) << r.out;
        expectFlash(boardLayout(kUnitId), staged_);
    }
}

// Every signer chains to the trusted root; the signer certificate's own
// extensions decide whether its key may sign firmware, with the verdict of
// fwpack's "info --verify". An accepted file gets to the question, which is
// answered "n": what follows a passed check, TrustedSignerRecoversTheUnit
// shows.
TEST_F(SignatureRun, SignerCertificatesMustBeFitToSignFirmware)
{
    for (const TestPki::PurposeSigner& signer : pki().purposeSigners()) {
        SCOPED_TRACE(signer.what);
        const ProcessResult r = run(signedBy(signer.key, signer.cert).build(),
                                    {"--require-signature", "--trust-root", trustRoot()}, "n\n\n");
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Signature: good\nKey certified by: CN=Test Root CA; O=Miramend Test; C=DE\n"),
                  std::string::npos)
            << r.out;
        if (signer.refusal.empty()) {
            EXPECT_NE(r.out.find("Key certificate: good\nSignature check passed\nFirmware Details:\n"),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("Do you want to start the recovery procedure [y/n]? "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Exiting on user request.\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find("may not sign firmware"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.out.find("Key certificate: bad\n\nKey certificate error: Untrusted key certificate.\n"
                                 "Signature check failed: Untrusted key certificate.\n"),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.err.find("[ERR]:Key certificate may not sign firmware: " + signer.refusal + "\n"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("[ERR]:A firmware file signed by a trusted key is required: "
                                 "Untrusted key certificate.\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.out.find("[y/n]"), std::string::npos) << r.out;
        }
        expectFlashUntouched();
    }
}

// A factory reset writes no firmware file, so there is no signature to
// check: the options say so once instead of seeming to guard the run.
TEST_F(SignatureRun, SignatureOptionsWithEraseConfigWarnThatTheyDoNothing)
{
    struct Case {
        std::vector<std::string> options;
        std::string warning;  // empty: none
    };
    const std::string tail = " has no effect with --erase-config: no firmware file is written, so no signature is "
                             "checked\n";
    const std::vector<Case> cases = {
        {{"--erase-config"}, ""},
        {{"--erase-config", "--require-signature"}, "[WRN]:--require-signature" + tail},
        {{"--trust-root", trustRoot(), "--erase-config"}, "[WRN]:--trust-root" + tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.back());
        const ProcessResult r = run(content().build(), c.options);
        EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(kSuccessText), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Signature"), std::string::npos) << r.out;
        const std::size_t warnings = countOf(r.err, "has no effect");
        EXPECT_EQ(warnings, c.warning.empty() ? 0u : 1u) << r.err;
        if (!c.warning.empty()) {
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        }
    }
}

// Bringing these units up changes them (the SAMA5D2's boot fuse, the secure
// monitor's applets, the AM62 bootloader): a refused file must end the run
// before any of it.
TEST_F(SignatureRun, RefusedFileNamedOnTheCommandLineLeavesEveryKindOfUnitUntouched)
{
    struct Unit {
        const char* name;
        std::vector<std::string> simulator;
        const char* platform;
        bool am62;
    };
    const Unit units[] = {
        {"SAMA5D2 without the boot bit in its fuses",
         {"--controller", "sama5d2", "--hardware-id", "0x1A", "--fuses", "0", "--stats"}, "quill", false},
        {"secure SAMA5D2", {"--controller", "sama5d2-secure", "--stats"}, "quill", false},
        {"AM62", {"--am62-hardware-id", "0x25", "--stats"}, "quill_64", true},
    };
    bool am62Skipped = false;
    for (const Unit& unit : units) {
        SCOPED_TRACE(unit.name);
        if (unit.am62 && !emulatedMachineAvailable()) {
            am62Skipped = true;
            continue;
        }
        const auto writer = [&](std::uint8_t variant) {
            FirmwareFileHeader header;
            header.platform = unit.platform;
            FirmwareWriter w(header);
            ByteBuffer root = patternBytes(100000, 31);
            root[500] ^= variant;
            w.addPartition(0, 0, std::move(root));
            return w;
        };
        struct File {
            const char* what;
            ByteBuffer bytes;
            std::string reason;
        };
        std::vector<File> files;
        files.push_back({"unsigned", writer(0).build(), "Firmware has no signature."});
        {
            FirmwareWriter w = writer(0);
            std::string problem;
            EXPECT_TRUE(signer(pki().rogueKey, pki().rogueCert).signInto(w, problem)) << problem;
            files.push_back({"untrusted", w.build(), "Untrusted key certificate."});
        }
        {
            // Signed over other content.
            const FirmwareSigner rsa = signer(pki().rsaKey, pki().rsaCert);
            ByteBuffer signature;
            std::string problem;
            EXPECT_TRUE(rsa.sign(writer(1).build(), signature, problem)) << problem;
            FirmwareWriter w = writer(0);
            w.addPartition(99, 0, rsa.certificate());
            w.addPartition(99, 2, signature);
            files.push_back({"badly signed", w.build(), "Firmware has a bad signature."});
        }
        for (const File& file : files) {
            SCOPED_TRACE(file.what);
            prepareFlash(32u << 20);
            const std::string fw = writeFile("fw.bin", file.bytes);
            const std::vector<std::string> args = {"--require-signature", "--trust-root", trustRoot()};
            ProcessResult r;
            std::string unitLog;
            if (unit.am62) {
                std::vector<std::string> withFile = args;
                withFile.push_back(fw);
                r = runMiramendWithAm62(unit.simulator, withFile, "y\n\n");
                unitLog = r.err;
                EXPECT_EQ(simulatorStatistic(unitLog, "line bytes from host and to host"), 0u) << unitLog;
                EXPECT_EQ(unitLog.find("the ROM booted"), std::string::npos) << unitLog;
            } else {
                std::remove(path("unitsim.log").c_str());
                const std::string port = startAt91(unit.simulator);
                ASSERT_FALSE(port.empty()) << simulatorLog();
                std::vector<std::string> withFile = args;
                withFile.push_back(port);
                withFile.push_back(fw);
                r = runMiramend(withFile, "y\n\n");
                simulator_.reset();
                unitLog = simulatorLog();
                EXPECT_EQ(simulatorStatistic(unitLog, "line bytes from host"), 0u) << unitLog;
                EXPECT_EQ(simulatorStatistic(unitLog, "applet calls"), 0u) << unitLog;
            }
            EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("[ERR]:A firmware file signed by a trusted key is required: " + file.reason +
                                 "\nError while loading firmware file.\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.out.find("Supported device detected."), std::string::npos) << r.out;
            expectFlashUntouched();
        }
    }
    if (am62Skipped)
        GTEST_SKIP() << "AM62 row not run: umockdev's preload library is not installed (no emulated USB bus)";
}

TEST_F(SignatureRun, WithoutTheOptionsTheSignatureIsNotLookedAt)
{
    FirmwareWriter writer = signedBy(pki().rogueKey, pki().rogueCert);
    writer.addPartition(99, 0, bytesOf(pki().caCert));
    const ProcessResult r = run(writer.build(), {});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Signature"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(kSuccessText), std::string::npos) << r.out;
    expectFlash(boardLayout(kUnitId), staged_);
}

}  // namespace
