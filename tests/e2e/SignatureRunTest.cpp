// --require-signature and --trust-root: the signature check between loading
// the file and showing its details, with fwpack's verdict texts; a refused
// file ends the run before the prompt with the flash as it was.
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

    ProcessResult run(const ByteBuffer& file, const std::vector<std::string>& options,
                      const std::string& input = "y\n\n")
    {
        prepareFlash(32u << 20);
        const std::string port = startAt91({"--controller", "sama5d3", "--hardware-id", "0x18"});
        EXPECT_FALSE(port.empty()) << simulatorLog();
        std::vector<std::string> args = options;
        args.push_back(port);
        args.push_back(writeFile("fw.bin", file));
        const ProcessResult r = runMiramend(args, input);
        simulator_.reset();
        return r;
    }

    std::map<std::string, ByteBuffer> staged_;
};

const std::string& trustRoot()
{
    static const std::string root = pki().makeTrustRoot("e2e-trust", pki().caCert, pki().otherCert);
    return root;
}

TEST_F(SignatureRun, FilesWithoutAGoodTrustedSignatureAreRefusedBeforeThePrompt)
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
        EXPECT_NE(r.out.find("Supported device detected.\n\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("[ERR]:A firmware file signed by a trusted key is required: " + c.reason + "\n"
                             "Error while loading firmware file.\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("Firmware Details:"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("[y/n]"), std::string::npos) << r.out;
        expectFlashUntouched();
    }
}

TEST_F(SignatureRun, TrustedSignerRecoversTheUnit)
{
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--require-signature", "--trust-root", trustRoot()},
          std::vector<std::string>{"--trust-root", trustRoot() + "/"}}) {
        SCOPED_TRACE(options.front());
        const ProcessResult r = run(signedBy(pki().rsaKey, pki().rsaCert).build(), options);
        EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
        // The verdict comes between loading the file and its details.
        EXPECT_NE(r.out.find("Loading firmware file specified on command line: " + path("fw.bin") + "\n"
                             "Signed by: CN=RSA Signer; O=Miramend Test; C=DE\n"
                             "Signature: good\n"
                             "Key certified by: CN=Test Root CA; O=Miramend Test; C=DE\n"
                             "Key certificate: good\n"
                             "Signature check passed\n"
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
