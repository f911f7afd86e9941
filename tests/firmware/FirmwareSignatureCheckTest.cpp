// The signature check of the Signature and Full passes on files signed with
// keys and certificates made at test time.
#include "FirmwareTestSupport.h"

#include "crypto/Bio.h"
#include "firmware/Firmware.h"
#include "firmware/FirmwareImage.h"
#include "firmware/FirmwareSignature.h"
#include "firmware/FirmwareStream.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TestPki.h"
#include "tools/fwpack/FirmwareSigner.h"
#include "tools/fwpack/FirmwareWriter.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <unistd.h>

namespace {

const TestPki& pki()
{
    return TestPki::instance();
}

ByteBuffer bytesOf(const std::string& text)
{
    return ByteBuffer(text.begin(), text.end());
}

ByteBuffer fileBytes(const std::string& path)
{
    return bytesOf(TestPki::readFile(path));
}

// Firmware content; variant changes one byte of the second partition.
FirmwareWriter contentWriter(std::uint8_t variant = 0)
{
    FirmwareWriter writer;
    writer.addPartition(1, 0, pattern(3000, 1));
    ByteBuffer second = pattern(700, 2);
    second[350] ^= variant;
    writer.addPartition(5, 3, std::move(second));
    return writer;
}

FirmwareSigner signerFor(const std::string& key, const std::string& cert)
{
    FirmwareSigner signer;
    std::string problem;
    EXPECT_TRUE(signer.load(key, cert, problem)) << problem;
    return signer;
}

ByteBuffer signatureOver(const FirmwareWriter& writer, const FirmwareSigner& signer)
{
    ByteBuffer signature;
    std::string problem;
    EXPECT_TRUE(signer.sign(writer.build(), signature, problem)) << problem;
    return signature;
}

ByteBuffer signedFile(const std::string& key, const std::string& cert)
{
    FirmwareWriter writer = contentWriter();
    std::string problem;
    EXPECT_TRUE(signerFor(key, cert).signInto(writer, problem)) << problem;
    return writer.build();
}

// The EC signer's certificate with its curve changed to one nobody knows:
// it still decodes, but yields no public key.
ByteBuffer certificateWithoutUsableKey()
{
    const std::string pem = TestPki::readFile(pki().ecCert);
    BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    EXPECT_EQ(PEM_read_bio(in.get(), &name, &header, &der, &length), 1);
    std::string body(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    const std::string prime256v1("\x06\x08\x2A\x86\x48\xCE\x3D\x03\x01\x07", 10);
    const std::size_t at = body.find(prime256v1);
    EXPECT_NE(at, std::string::npos);
    body[at + 9] = 0x7F;
    BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio(out.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(body.data()),
                  static_cast<long>(body.size()));
    char* text = nullptr;
    const long size = BIO_get_mem_data(out.get(), &text);
    return ByteBuffer(text, text + size);
}

// A trust root holding the test root in the first trust file.
const std::string& trustedRoot()
{
    static const std::string root = pki().makeTrustRoot("trusted", pki().caCert, pki().otherCert);
    return root;
}

ErrorCode signaturePass(const ByteBuffer& file, FirmwareFlags flags, std::ostream& out,
                        const std::string& root = trustedRoot())
{
    Firmware reader(out);
    reader.setTrustRoot(root);
    return reader.process(ReadPass::Signature, flags, file.data(), file.size(), {});
}

// The streamed pass, fed in random chunks of 1 to maxChunk bytes.
ErrorCode fullPassInChunks(const ByteBuffer& file, FirmwareFlags flags, std::mt19937& random, std::size_t maxChunk,
                           std::ostream& out, const std::string& root = trustedRoot())
{
    Firmware reader(out);
    reader.setTrustRoot(root);
    std::uniform_int_distribution<std::size_t> chunk(1, maxChunk);
    for (std::size_t at = 0; at < file.size();) {
        const std::size_t n = std::min(chunk(random), file.size() - at);
        if (const ErrorCode result = reader.process(ReadPass::Full, flags, file.data() + at, n, {}))
            return result;
        at += n;
    }
    return reader.process(ReadPass::Full, flags, nullptr, 0, {});
}

struct VerdictCase {
    const char* what;
    ByteBuffer file;
    ErrorCode strict;    // flags 0
    ErrorCode lenient;   // AcceptUnsigned
};

std::vector<VerdictCase> verdictCases()
{
    std::vector<VerdictCase> cases;
    cases.push_back({"RSA signer", signedFile(pki().rsaKey, pki().rsaCert), 0, 0});
    cases.push_back({"EC signer", signedFile(pki().ecKey, pki().ecCert), 0, 0});
    cases.push_back({"expired signer", signedFile(pki().expiredKey, pki().expiredCert), 0, 0});
    cases.push_back({"untrusted signer", signedFile(pki().rogueKey, pki().rogueCert),
                     err::firmware::kUntrustedCertificate, 0});
    {
        // Signed over content that differs from the file's in one byte.
        const FirmwareSigner signer = signerFor(pki().rsaKey, pki().rsaCert);
        FirmwareWriter other = contentWriter(0x20);
        other.addPartition(99, 0, signer.certificate());
        other.addPartition(99, 2, signatureOver(contentWriter(), signer));
        cases.push_back({"covered byte changed", other.build(), err::firmware::kBadSignature,
                         err::firmware::kBadSignature});
    }
    {
        // Type-99 partitions are outside the signed digest: another one with
        // any content, and a changed byte in one's header, change nothing.
        FirmwareWriter writer = contentWriter();
        std::string problem;
        EXPECT_TRUE(signerFor(pki().ecKey, pki().ecCert).signInto(writer, problem));
        writer.addPartition(99, 1, pattern(100, 9));
        ByteBuffer file = writer.build();
        const std::size_t certificateHeader = 256 + 64 + 3000 + 64 + 700;
        EXPECT_EQ(file[certificateHeader + 27], 99) << "type field of the certificate partition";
        file[certificateHeader + 50] ^= 0x5A;
        refreshFileDigest(file);
        cases.push_back({"type-99 bytes changed", file, 0, 0});
    }
    // A signature made with any key, and a trusted certificate appended
    // after the signer's (type-99 partitions are outside the signed digest,
    // and the writer refreshes the file digest as an attacker would): one
    // signer certificate per file, whatever the flags.
    for (const auto& [what, appended] : std::vector<std::pair<const char*, std::string>>{
             {"rogue signer, then a trusted signer's certificate", pki().rsaCert},
             {"rogue signer, then the trusted root's certificate", pki().caCert},
             {"rogue signer, then its own certificate again", pki().rogueCert}}) {
        FirmwareWriter writer = contentWriter();
        std::string problem;
        EXPECT_TRUE(signerFor(pki().rogueKey, pki().rogueCert).signInto(writer, problem)) << problem;
        writer.addPartition(99, 0, fileBytes(appended));
        cases.push_back({what, writer.build(), err::firmware::kInvalidCertificate, err::firmware::kInvalidCertificate});
    }
    {
        // The trusted certificate first, the rogue signer's after it.
        const FirmwareSigner rogue = signerFor(pki().rogueKey, pki().rogueCert);
        FirmwareWriter writer = contentWriter();
        writer.addPartition(99, 0, fileBytes(pki().rsaCert));
        writer.addPartition(99, 0, rogue.certificate());
        writer.addPartition(99, 2, signatureOver(contentWriter(), rogue));
        cases.push_back({"trusted signer's certificate, then the rogue signer's", writer.build(),
                         err::firmware::kInvalidCertificate, err::firmware::kInvalidCertificate});
    }
    {
        // Two certificates in one partition: the first is the signer.
        const FirmwareSigner rogue = signerFor(pki().rogueKey, pki().rogueCert);
        FirmwareWriter writer = contentWriter();
        writer.addPartition(99, 0, bytesOf(TestPki::readFile(pki().rogueCert) + TestPki::readFile(pki().rsaCert)));
        writer.addPartition(99, 2, signatureOver(contentWriter(), rogue));
        cases.push_back({"rogue and trusted certificate in one partition", writer.build(),
                         err::firmware::kUntrustedCertificate, 0});
    }
    {
        // A certificate partition without data before the signer's adds no
        // certificate.
        FirmwareWriter writer = contentWriter();
        writer.addPartition(99, 0, {});
        std::string problem;
        EXPECT_TRUE(signerFor(pki().rsaKey, pki().rsaCert).signInto(writer, problem)) << problem;
        cases.push_back({"empty certificate partition, then the signer's", writer.build(), 0, 0});
    }
    cases.push_back({"unsigned", contentWriter().build(), err::firmware::kNoSignature, 0});
    {
        FirmwareWriter writer = contentWriter();
        writer.addPartition(99, 0, fileBytes(pki().rsaCert));
        cases.push_back({"certificate without signature", writer.build(), err::firmware::kNoSignature, 0});
    }
    {
        const FirmwareSigner signer = signerFor(pki().rsaKey, pki().rsaCert);
        FirmwareWriter writer = contentWriter();
        writer.addPartition(99, 2, signatureOver(contentWriter(), signer));
        cases.push_back({"signature without certificate", writer.build(), err::firmware::kNoSignature, 0});
    }
    {
        // Signature first, certificate after it.
        const FirmwareSigner signer = signerFor(pki().rsaKey, pki().rsaCert);
        FirmwareWriter writer = contentWriter();
        writer.addPartition(99, 2, signatureOver(contentWriter(), signer));
        writer.addPartition(99, 0, signer.certificate());
        cases.push_back({"signature before certificate", writer.build(), 0, 0});
    }
    {
        // Only the first signature partition counts.
        const FirmwareSigner signer = signerFor(pki().rsaKey, pki().rsaCert);
        const ByteBuffer good = signatureOver(contentWriter(), signer);
        const ByteBuffer wrong = signatureOver(contentWriter(1), signer);
        FirmwareWriter first = contentWriter();
        first.addPartition(99, 0, signer.certificate());
        first.addPartition(99, 2, good);
        first.addPartition(99, 2, wrong);
        cases.push_back({"good signature, then another", first.build(), 0, 0});
        FirmwareWriter second = contentWriter();
        second.addPartition(99, 0, signer.certificate());
        second.addPartition(99, 2, wrong);
        second.addPartition(99, 2, good);
        cases.push_back({"wrong signature, then a good one", second.build(), err::firmware::kBadSignature,
                         err::firmware::kBadSignature});
    }
    {
        // An RSA signature checked with the EC signer's key.
        FirmwareWriter writer = contentWriter();
        writer.addPartition(99, 0, fileBytes(pki().ecCert));
        writer.addPartition(99, 2, signatureOver(contentWriter(), signerFor(pki().rsaKey, pki().rsaCert)));
        cases.push_back({"key of another signer", writer.build(), err::firmware::kBadSignature,
                         err::firmware::kBadSignature});
    }
    {
        FirmwareWriter writer = contentWriter();
        writer.addPartition(99, 0, pattern(1200, 4));
        cases.push_back({"certificate partition without PEM", writer.build(), err::firmware::kInvalidCertificate,
                         err::firmware::kInvalidCertificate});
    }
    {
        FirmwareWriter writer = contentWriter();
        writer.addPartition(99, 0, certificateWithoutUsableKey());
        cases.push_back({"certificate without usable key", writer.build(), err::firmware::kCannotExtractKey,
                         err::firmware::kCannotExtractKey});
    }
    {
        FirmwareWriter writer = contentWriter();
        writer.addPartition(99, 2, pattern(1025, 5));
        cases.push_back({"signature partition of 1025 bytes", writer.build(), err::kInvalidArgument,
                         err::kInvalidArgument});
    }
    // Certificate partitions at the limit and one byte over it: the PEM
    // reader skips the text in front of the certificate.
    for (const std::size_t size : {std::size_t{16384}, std::size_t{16385}}) {
        const FirmwareSigner signer = signerFor(pki().rsaKey, pki().rsaCert);
        ByteBuffer certificate = signer.certificate();
        ByteBuffer padded(size - certificate.size(), '#');
        padded.back() = '\n';
        padded.insert(padded.end(), certificate.begin(), certificate.end());
        FirmwareWriter writer = contentWriter();
        writer.addPartition(99, 0, padded);
        writer.addPartition(99, 2, signatureOver(contentWriter(), signer));
        const ErrorCode code = size == 16384 ? 0 : err::kInvalidArgument;
        cases.push_back({size == 16384 ? "certificate partition of 16384 bytes" : "certificate partition of 16385 bytes",
                         writer.build(), code, code});
    }
    return cases;
}

class SignatureCheck : public ::testing::Test {
protected:
    void SetUp() override { diagSetVerboseFlags(0, 0xFFFFFFFFu); }
    LogCapture log;
};

TEST_F(SignatureCheck, VerdictsOfTheInPlaceAndTheStreamedPass)
{
    std::mt19937 random(20261213);
    for (const VerdictCase& c : verdictCases()) {
        SCOPED_TRACE(c.what);
        std::ostringstream out;
        EXPECT_EQ(signaturePass(c.file, 0, out), c.strict) << log.all();
        EXPECT_EQ(signaturePass(c.file, FirmwareFlag::AcceptUnsigned, out), c.lenient) << log.all();
        // The streamed pass also checks every digest, which these files keep
        // intact, so it must come to the same verdicts.
        for (const std::size_t maxChunk : {std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{5000}}) {
            SCOPED_TRACE(testing::Message() << "chunks up to " << maxChunk);
            EXPECT_EQ(fullPassInChunks(c.file, 0, random, maxChunk, out), c.strict) << log.all();
            EXPECT_EQ(fullPassInChunks(c.file, FirmwareFlag::AcceptUnsigned, random, maxChunk, out), c.lenient);
        }
    }
}

TEST_F(SignatureCheck, FirmwareStreamReachesTheSameVerdict)
{
    // FirmwareStream uses the installation root, where no trust files are
    // expected on a test machine; AcceptUnsigned lets the signature decide.
    const ByteBuffer good = signedFile(pki().rsaKey, pki().rsaCert);
    FirmwareWriter bad = contentWriter(3);
    bad.addPartition(99, 0, fileBytes(pki().rsaCert));
    bad.addPartition(99, 2, signatureOver(contentWriter(), signerFor(pki().rsaKey, pki().rsaCert)));
    for (const auto& [file, code] : {std::pair{good, err::kSuccess}, std::pair{bad.build(), err::firmware::kBadSignature}}) {
        std::ostringstream out;
        FirmwareStream stream(FirmwareFlag::AcceptUnsigned, out);
        ErrorCode result = 0;
        for (std::size_t at = 0; at < file.size() && result == 0; at += 333)
            result = stream.feed(file.data() + at, std::min<std::size_t>(333, file.size() - at), {});
        if (result == 0)
            result = stream.feed(nullptr, 0, {});
        EXPECT_EQ(result, code);
        EXPECT_EQ(FirmwareImage(file.data(), file.size()).checkSignature(FirmwareFlag::AcceptUnsigned), code);
    }
}

TEST_F(SignatureCheck, VerboseReportOfAGoodSignature)
{
    std::ostringstream out;
    EXPECT_EQ(signaturePass(signedFile(pki().rsaKey, pki().rsaCert), FirmwareFlag::Verbose, out), 0u);
    EXPECT_EQ(out.str(),
              "Signed by: CN=RSA Signer; O=Miramend Test; C=DE\n"
              "Signature: good\n"
              "Key certified by: CN=Test Root CA; O=Miramend Test; C=DE\n"
              "Key certificate: good\n");
}

TEST_F(SignatureCheck, VerboseReportOfAnUntrustedSigner)
{
    const ByteBuffer file = signedFile(pki().rogueKey, pki().rogueCert);
    std::ostringstream out;
    EXPECT_EQ(signaturePass(file, FirmwareFlag::Verbose | FirmwareFlag::AcceptUnsigned, out), 0u);
    EXPECT_EQ(out.str(),
              "Signed by: CN=Rogue Signer; O=Elsewhere\n"
              "Signature: good\n"
              "Key certified by: CN=Rogue Root; O=Elsewhere\n"
              "Key certificate: bad\n"
              "\nKey certificate error: Untrusted key certificate.\n");
    EXPECT_TRUE(log.has("[INF]:Certificate verification error 20 at depth 0: unable to get local issuer certificate"))
        << log.all();
    EXPECT_TRUE(log.has("[INF]:Certificate verification failed: Certificate verification failed.")) << log.all();
}

TEST_F(SignatureCheck, VerboseReportOfBadAndMissingSignatures)
{
    const FirmwareSigner signer = signerFor(pki().rsaKey, pki().rsaCert);
    FirmwareWriter writer = contentWriter(1);
    writer.addPartition(99, 0, signer.certificate());
    writer.addPartition(99, 2, signatureOver(contentWriter(), signer));
    std::ostringstream bad;
    EXPECT_EQ(signaturePass(writer.build(), FirmwareFlag::Verbose | FirmwareFlag::AcceptUnsigned, bad),
              err::firmware::kBadSignature);
    EXPECT_EQ(bad.str(), "Signature: bad\n");
    std::ostringstream none;
    EXPECT_EQ(signaturePass(contentWriter().build(), FirmwareFlag::Verbose, none), err::firmware::kNoSignature);
    EXPECT_EQ(none.str(), "Signature: none\n");
}

TEST_F(SignatureCheck, TrustFilesAreBothLoadedAndBothRequired)
{
    const ByteBuffer file = signedFile(pki().ecKey, pki().ecCert);
    struct Case {
        const char* what;
        std::string root;
        ErrorCode code;
        std::string line;  // the error line that names the trust file at fault
    };
    const std::string secondOnly = pki().makeTrustRoot("second-only", pki().otherCert, pki().caCert);
    const std::string none = pki().makeTrustRoot("none", "", "");
    const std::string firstOnly = pki().makeTrustRoot("first-only", pki().caCert, "");
    const std::string emptyFirst = pki().makeTrustRoot("empty-first", pki().emptyFile, pki().caCert);
    const std::string noFolder = pki().dir + "/no-such-folder";
    const std::string signingCa = "/etc/pki/fw-signing/fw_signing_cert_2030.pem";
    const std::string rootCa = "/etc/pki/ca_cert_default.pem";
    const std::vector<Case> cases = {
        {"root in the second file", secondOnly, 0, ""},
        {"no trust files", none, err::firmware::kCannotVerifyCertificate,
         "Trust file " + none + signingCa +
             " is missing: it must hold the PEM certificate of the authority that certifies firmware signing keys, "
             "as your firmware supplier gives it."},
        {"no second file", firstOnly, err::firmware::kCannotVerifyCertificate,
         "Trust file " + firstOnly + rootCa +
             " is missing: it must hold the PEM certificate of the root authority above it, as your firmware "
             "supplier gives it."},
        {"no trust root folder", noFolder, err::firmware::kCannotVerifyCertificate,
         "Trust file " + noFolder + signingCa + " is missing: it must hold the PEM certificate of the authority"},
        // A file that is there but holds no certificate is the library's to judge.
        {"first file empty", emptyFirst, err::firmware::kCannotVerifyCertificate,
         "Error loading file " + emptyFirst + signingCa + ": " + errorText(err::crypto::kCertDecoding)},
        {"root given with a trailing slash", trustedRoot() + "/", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        std::ostringstream out;
        EXPECT_EQ(signaturePass(file, 0, out, c.root), c.code);
        if (c.line.empty())
            continue;
        EXPECT_TRUE(log.has("[ERR]:" + c.line)) << log.all();
        // One line for a missing file: no error queue of the library beside it.
        if (c.line.rfind("Trust file ", 0) == 0) {
            EXPECT_FALSE(log.has("Error loading file")) << log.all();
            EXPECT_FALSE(log.has("for reading failed")) << log.all();
        }
        std::ostringstream report;
        EXPECT_EQ(signaturePass(file, FirmwareFlag::Verbose | FirmwareFlag::AcceptUnsigned, report, c.root), 0u);
        EXPECT_NE(report.str().find("Key certificate: bad\n\nKey certificate error: Cannot verify key certificate.\n"),
                  std::string::npos)
            << report.str();
    }
}

// A relative root is read wherever the run started: refused even where it
// holds good trust files.
TEST_F(SignatureCheck, RelativeTrustRootIsRefused)
{
    const ByteBuffer file = signedFile(pki().rsaKey, pki().rsaCert);
    trustedRoot();  // made under the PKI folder as "trusted"
    const std::filesystem::path started = std::filesystem::current_path();
    std::filesystem::current_path(pki().dir);
    const std::string folder = std::filesystem::path(pki().dir).filename().string();
    for (const std::string& root : {std::string("trusted"), std::string("./trusted/"), "../" + folder + "/trusted"}) {
        SCOPED_TRACE(root);
        log.clear();
        std::ostringstream report;
        EXPECT_EQ(signaturePass(file, FirmwareFlag::Verbose, report, root), err::firmware::kCannotVerifyCertificate);
        EXPECT_TRUE(log.has("[ERR]:Trust root " + root + " is not an absolute path")) << log.all();
        EXPECT_NE(report.str().find("Key certificate: bad\n\nKey certificate error: Cannot verify key certificate.\n"),
                  std::string::npos)
            << report.str();
    }
    std::filesystem::current_path(started);
    // The same folder named absolutely passes.
    std::ostringstream out;
    EXPECT_EQ(signaturePass(file, 0, out, pki().dir + "/trusted"), 0u);
}

// Trust files others could have put there are no root of trust: one
// warning line names the first place others can write; the verdict stays.
TEST_F(SignatureCheck, TrustRootWritableByOthersIsWarnedAbout)
{
    namespace fs = std::filesystem;
    const ByteBuffer file = signedFile(pki().rsaKey, pki().rsaCert);
    const std::string root = pki().makeTrustRoot("permissions", pki().caCert, pki().otherCert);
    const std::string signing = root + "/etc/pki/fw-signing";
    const std::string first = signing + "/fw_signing_cert_2030.pem";
    const std::string second = root + "/etc/pki/ca_cert_default.pem";
    struct Case {
        const char* what;
        std::string path;     // given mode, the rest as made
        fs::perms mode;
        std::string warned;   // the path the warning names; empty: none
    };
    const fs::perms folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
    const fs::perms plain = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read;
    const std::vector<Case> cases = {
        {"as installed", root, folder, ""},
        {"root writable by everyone", root, folder | fs::perms::others_write, root},
        {"root writable by its group", root, folder | fs::perms::group_write, root},
        {"a folder on the way writable by everyone", signing, folder | fs::perms::others_write, signing},
        {"first trust file writable by its group", first, plain | fs::perms::group_write, first},
        {"second trust file writable by everyone", second, plain | fs::perms::others_write, second},
        {"root given with a trailing slash, writable", root + "/", folder | fs::perms::others_write, root},
    };
    // Group 0 is the administrators': a group that may write must be another.
    if (::getegid() == 0) {
        for (const std::string& path : {root, signing, first, second})
            ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), 100), 0) << path;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::permissions(c.path, c.mode);
        log.clear();
        std::ostringstream out;
        EXPECT_EQ(signaturePass(file, 0, out, c.path.back() == '/' ? c.path : root), 0u) << log.all();
        const std::string line = "Trust root " + (c.path.back() == '/' ? c.path : root) +
                                 " is no root of trust: " + c.warned +
                                 " can be written by users other than its owner";
        EXPECT_EQ(log.has("Trust root "), !c.warned.empty()) << log.all();
        if (!c.warned.empty()) {
            EXPECT_TRUE(log.has("[WRN]:" + line)) << log.all();
        }
        fs::permissions(c.path, c.path == first || c.path == second ? plain : folder);
    }
}

TEST_F(SignatureCheck, InstallationRootIsTheDefault)
{
    const ByteBuffer file = signedFile(pki().rsaKey, pki().rsaCert);
    std::ostringstream out;
    Firmware reader(out);
    const ErrorCode result = reader.process(ReadPass::Signature, 0, file.data(), file.size(), {});
    // The package's root is "/", whose files are /etc/pki/..., not //etc/pki/...
    std::string root = FirmwareSignature::defaultTrustRoot();
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    const std::string first = root + "/" + FirmwareSignature::kTrustFiles[0];
    if (result == err::firmware::kCannotVerifyCertificate)
        EXPECT_TRUE(log.has("Trust file " + first + " is missing") || log.has("Error loading file " + first))
            << log.all();
    else
        EXPECT_EQ(result, err::firmware::kUntrustedCertificate) << "the test root is trusted nowhere else";
}

TEST_F(SignatureCheck, VerificationStepsAreLoggedAtDebugLevel)
{
    diagSetVerboseFlags(0, 0xFFFFFFFFu);
    diagSetAllLevels(kLogDebug);
    diagSetConsoleLevel(kLogDebug);
    std::string text;
    {
        StderrCapture capture;
        std::ostringstream out;
        EXPECT_EQ(signaturePass(signedFile(pki().rsaKey, pki().rsaCert), 0, out), 0u);
        text = capture.text();
    }
    diagSetConsoleLevel(0);
    EXPECT_NE(text.find("[DBG]:Certificate subject: C = DE, O = Miramend Test, CN = Test Root CA\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[DBG]:Certificate subject: C = DE, O = Miramend Test, CN = RSA Signer\n"), std::string::npos);
}

}  // namespace
