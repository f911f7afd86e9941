// fwpack as a program: signing firmware files and checking them with
// "info --verify".
#include "tests/support/PtyProcess.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestPki.h"
#include "tools/fwpack/FirmwareSigner.h"
#include "tools/fwpack/FirmwareWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const TestPki& pki()
{
    return TestPki::instance();
}

ProcessResult fwpack(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{buildPath("tools/fwpack/fwpack")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv);
}

std::string at(const std::string& name)
{
    return pki().dir + "/" + name;
}

// A payload file and a firmware file holding it, signed when key is given.
std::string makeFirmware(const std::string& name, const std::string& key = {}, const std::string& cert = {})
{
    TestPki::writeFile(at("payload.bin"), std::string(5000, 'p') + "end");
    std::vector<std::string> args{"firmware", "-o", at(name), "--part", "1:0:" + at("payload.bin")};
    if (!key.empty())
        args.insert(args.end(), {"--sign-key", key, "--sign-cert", cert});
    const ProcessResult r = fwpack(args);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return at(name);
}

const std::string& trustRoot()
{
    static const std::string root = pki().makeTrustRoot("fwpack-trust", pki().caCert, pki().otherCert);
    return root;
}

TEST(FwpackSign, SignedFilesVerifyAgainstTheTrustRoot)
{
    struct Case {
        std::string key, cert, signer;
    };
    const std::vector<Case> cases = {
        {pki().rsaKey, pki().rsaCert, "CN=RSA Signer; O=Miramend Test; C=DE"},
        {pki().ecKey, pki().ecCert, "CN=EC Signer; O=Miramend Test; C=DE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signer);
        const std::string file = makeFirmware("signed.fw", c.key, c.cert);
        const ProcessResult r = fwpack({"info", "--verify", "--trust-root", trustRoot(), file});
        EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
        // The certificate and the signature follow the payload.
        EXPECT_NE(r.out.find("Partition 0: type=1 subtype=0"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Partition 1: type=99 subtype=0"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Partition 2: type=99 subtype=2"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Signed by: " + c.signer +
                             "\nSignature: good\n"
                             "Key certified by: CN=Test Root CA; O=Miramend Test; C=DE\n"
                             "Key certificate: good\n"
                             "Signature check passed\n"),
                  std::string::npos)
            << r.out;
    }
}

// The chain alone says who vouches for a key, not that it may sign
// firmware: the signer certificate's own extensions decide.
TEST(FwpackSign, SignerCertificatesMustBeFitToSignFirmware)
{
    for (const TestPki::PurposeSigner& signer : pki().purposeSigners()) {
        SCOPED_TRACE(signer.what);
        const std::string file = makeFirmware("purpose.fw", signer.key, signer.cert);
        const ProcessResult r = fwpack({"info", "--verify", "--trust-root", trustRoot(), file});
        // Every row chains to the root: only the rule can refuse it.
        EXPECT_NE(r.out.find("Signature: good\nKey certified by: CN=Test Root CA; O=Miramend Test; C=DE\n"),
                  std::string::npos)
            << r.out;
        if (signer.refusal.empty()) {
            EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("Key certificate: good\nSignature check passed\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.err.find("may not sign firmware"), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Key certificate: bad\n\nKey certificate error: Untrusted key certificate.\n"
                             "Signature check failed: Untrusted key certificate.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.err.find("Key certificate may not sign firmware: " + signer.refusal + "\n"), std::string::npos)
            << r.err;
    }
}

// Names are the signer's to choose: none may reach the terminal raw.
TEST(FwpackSign, HostileCertificateNamesArePrintedEscaped)
{
    const std::string root = pki().makeTrustRoot("hostile-trust", pki().hostileNames().caCert, pki().otherCert);
    const std::string file = makeFirmware("hostile.fw", pki().hostileNames().key, pki().hostileNames().cert);
    const ProcessResult r = fwpack({"info", "--verify", "--trust-root", root, file});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Signed by: CN=Signer\\1B]0;owned\\07 back\\\\slash M\\FCller\n"
                         "Signature: good\n"
                         "Key certified by: CN=Root\\1B[1A\\1B[2K; O=Evil\\0ASignature check passed\\0A\n"
                         "Key certificate: good\n"
                         "Signature check passed\n"),
              std::string::npos)
        << r.out;
    for (const char* raw : {"\x1b", "\x07", "\xc3\xbc", "\xfc", "Evil\n"})
        EXPECT_EQ(r.out.find(raw), std::string::npos) << r.out;
}

TEST(FwpackSign, VerifyReportsWhatFails)
{
    const std::string unsignedFile = makeFirmware("unsigned.fw");
    const std::string rogueFile = makeFirmware("rogue.fw", pki().rogueKey, pki().rogueCert);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no signature", {"info", "--verify", "--trust-root", trustRoot(), unsignedFile},
         "Signature: none\nSignature check failed: Firmware has no signature.\n"},
        {"untrusted signer", {"info", "--verify", "--trust-root", trustRoot(), rogueFile},
         "Key certificate: bad\n\nKey certificate error: Untrusted key certificate.\n"
         "Signature check failed: Untrusted key certificate.\n"},
        {"no trust files", {"info", "--verify", "--trust-root", pki().dir + "/nowhere", rogueFile},
         "Key certificate error: Cannot verify key certificate.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult r = fwpack(c.args);
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    }
    // Without --verify the signature is not looked at.
    EXPECT_EQ(fwpack({"info", unsignedFile}).exitStatus, 0);
}

ByteBuffer bytesOf(const std::string& path)
{
    const std::string text = TestPki::readFile(path);
    return ByteBuffer(text.begin(), text.end());
}

// A payload signed by key and cert, then the extra certificate partitions.
std::string firmwareWithCertificates(const std::string& name, const std::string& key, const std::string& cert,
                                     const std::vector<std::string>& appended)
{
    FirmwareWriter writer;
    writer.addPartition(1, 0, ByteBuffer(5000, 'p'));
    FirmwareSigner signer;
    std::string problem;
    EXPECT_TRUE(signer.load(key, cert, problem)) << problem;
    EXPECT_TRUE(signer.signInto(writer, problem)) << problem;
    for (const std::string& extra : appended)
        writer.addPartition(99, 0, bytesOf(extra));
    const ByteBuffer file = writer.build();
    TestPki::writeFile(at(name), std::string(file.begin(), file.end()));
    return at(name);
}

TEST(FwpackSign, AppendedCertificatesDoNotLendTheirTrust)
{
    struct Case {
        const char* what;
        std::string key, cert;
        std::vector<std::string> appended;
    };
    const std::vector<Case> cases = {
        {"rogue signer, then the trusted signer's certificate", pki().rogueKey, pki().rogueCert, {pki().rsaCert}},
        {"rogue signer, then the trusted root's certificate", pki().rogueKey, pki().rogueCert, {pki().caCert}},
        {"trusted signer, then the rogue signer's certificate", pki().rsaKey, pki().rsaCert, {pki().rogueCert}},
        {"trusted signer, then its own certificate again", pki().rsaKey, pki().rsaCert, {pki().rsaCert}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = firmwareWithCertificates("appended.fw", c.key, c.cert, c.appended);
        const ProcessResult r = fwpack({"info", "--verify", "--trust-root", trustRoot(), file});
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Partition 3: type=99 subtype=0"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Signature check failed: Invalid certificate.\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Signed by:"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("Firmware file has more than one signer certificate"), std::string::npos) << r.err;
    }
    // The trusted signer alone passes, as before.
    const std::string alone = firmwareWithCertificates("alone.fw", pki().rsaKey, pki().rsaCert, {});
    const ProcessResult r = fwpack({"info", "--verify", "--trust-root", trustRoot(), alone});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Key certificate: good\nSignature check passed\n"), std::string::npos) << r.out;
}

// No PEM read may ask for a pass phrase: on a terminal OpenSSL's default
// prompt would wait for the operator (here: until the time limit).
TEST(FwpackSign, EncryptedPemBlocksAreRefusedWithoutAPrompt)
{
    const std::string encrypted = TestPki::readFile(pki().encryptedCert);
    TestPki::writeFile(at("root-then-encrypted.pem"), TestPki::readFile(pki().caCert) + encrypted);
    const std::string signedFile = makeFirmware("signed-for-pty.fw", pki().rsaKey, pki().rsaCert);
    const std::string encryptedPartition = at("encrypted-partition.fw");
    {
        // A certificate partition holding the encrypted block.
        FirmwareWriter writer;
        writer.addPartition(1, 0, ByteBuffer(5000, 'p'));
        writer.addPartition(99, 0, bytesOf(pki().encryptedCert));
        writer.addPartition(99, 2, ByteBuffer(256, 0x5A));
        const ByteBuffer file = writer.build();
        TestPki::writeFile(encryptedPartition, std::string(file.begin(), file.end()));
    }
    const std::string fwpackPath = buildPath("tools/fwpack/fwpack");
    const auto verify = [&](const std::string& root, const std::string& file) {
        return std::vector<std::string>{fwpackPath, "info", "--verify", "--trust-root", root, file};
    };
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::string verdict;
    };
    const std::vector<Case> cases = {
        {"encrypted certificate partition", verify(trustRoot(), encryptedPartition),
         "Signature check failed: Invalid certificate.\n"},
        {"encrypted first block of a trust file",
         verify(pki().makeTrustRoot("encrypted-first", pki().encryptedCert, pki().otherCert), signedFile),
         "Signature check failed: Cannot verify key certificate.\n"},
        {"encrypted block after the root in a trust file",
         verify(pki().makeTrustRoot("encrypted-second", at("root-then-encrypted.pem"), pki().otherCert),
                signedFile),
         "Signature check failed: Cannot verify key certificate.\n"},
        // Only the developer's own private key may ask.
        {"encrypted certificate given to --sign-cert",
         {fwpackPath, "firmware", "-o", at("encrypted-signer.fw"), "--part", "1:0:" + at("payload.bin"),
          "--sign-key", pki().ecKey, "--sign-cert", pki().encryptedCert},
         "fwpack: the certificate in " + pki().encryptedCert +
             " is encrypted; fwpack does not ask for its pass phrase\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PtyResult r = runOnPty(c.argv, 30);
        std::string output = r.output;
        std::erase(output, '\r');  // the terminal ends lines with CR LF
        EXPECT_FALSE(r.timedOut) << "waited for input:\n" << output;
        EXPECT_EQ(r.exitStatus, 1) << output;
        EXPECT_EQ(output.find("pass phrase:"), std::string::npos) << output;
        EXPECT_EQ(output.find("PEM pass phrase"), std::string::npos) << output;
        EXPECT_NE(output.find(c.verdict), std::string::npos) << output;
    }
    EXPECT_FALSE(std::filesystem::exists(at("encrypted-signer.fw")));
}

TEST(FwpackSign, RefusesKeysThatDoNotFitTheCertificate)
{
    const ProcessResult mismatch = fwpack({"firmware", "-o", at("mismatch.fw"), "--sign-key", pki().ecKey,
                                           "--sign-cert", pki().rsaCert});
    EXPECT_EQ(mismatch.exitStatus, 1);
    EXPECT_NE(mismatch.err.find("does not belong to the certificate"), std::string::npos) << mismatch.err;

    const ProcessResult noKey = fwpack({"firmware", "-o", at("nokey.fw"), "--sign-key", pki().caCert,
                                        "--sign-cert", pki().caCert});
    EXPECT_EQ(noKey.exitStatus, 1);
    EXPECT_NE(noKey.err.find("no private key in"), std::string::npos) << noKey.err;

    const ProcessResult half = fwpack({"firmware", "-o", at("half.fw"), "--sign-key", pki().rsaKey});
    EXPECT_EQ(half.exitStatus, 2);
    EXPECT_NE(half.err.find("signing needs both --sign-key and --sign-cert"), std::string::npos) << half.err;
}

}  // namespace
