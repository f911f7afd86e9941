#include "base/Diag.h"
#include "crypto/Bio.h"
#include "crypto/X509Cert.h"
#include "crypto/X509Name.h"
#include "crypto/X509Store.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TestPki.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace {

const TestPki& pki()
{
    return TestPki::instance();
}

X509Cert loadCert(const std::string& path)
{
    BioPtr file(BIO_new_file(path.c_str(), "r"));
    EXPECT_TRUE(file) << path;
    std::optional<X509Cert> cert = X509Cert::readPem(file.get());
    EXPECT_TRUE(cert.has_value()) << path;
    return std::move(*cert);
}

// Reads text in place, so text must outlive the stream.
BioPtr memoryStream(const std::string& text)
{
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

int storedCertificates(const X509Store& store)
{
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get()));
}

// One step as the verification callback saw it.
struct Step {
    int verdict;
    int depth;
    int error;
    std::string subject;
};

X509Store::VerifyCallback recorder(std::vector<Step>& steps, int answer = -1)
{
    return [&steps, answer](int verdict, X509StoreCtx& ctx) {
        std::optional<X509Cert> current = ctx.currentCert();
        steps.push_back({verdict, ctx.errorDepth(), ctx.error(),
                         current ? current->subjectName().toString() : std::string()});
        return answer < 0 ? verdict : answer;
    };
}

class X509Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        diagSetVerboseFlags(0, 0xFFFFFFFFu);
        diagSetAllLevels(kLogInfo);
        diagSetConsoleLevel(kLogInfo);
    }
};

TEST_F(X509Test, ReadPemReadsOneCertificateAndNothingFromOtherText)
{
    const std::string text = TestPki::readFile(pki().rsaCert);
    BioPtr stream = memoryStream(text);
    std::optional<X509Cert> cert = X509Cert::readPem(stream.get());
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(cert->subjectName().toString(), "C = DE, O = Miramend Test, CN = RSA Signer");
    EXPECT_EQ(cert->issuerName().toString(), "C = DE, O = Miramend Test, CN = Test Root CA");

    for (const std::string& other : {std::string(), std::string("not a certificate\n"),
                                     TestPki::readFile(pki().keyOnly), text.substr(0, text.size() / 2)}) {
        BioPtr s = memoryStream(other);
        EXPECT_FALSE(X509Cert::readPem(s.get()).has_value()) << other;
    }
}

TEST_F(X509Test, PublicKeyOfRsaAndEcCertificates)
{
    PKey rsa = loadCert(pki().rsaCert).publicKey();
    ASSERT_TRUE(rsa.isValid());
    EXPECT_EQ(EVP_PKEY_get_base_id(rsa.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(rsa.get()), 2048);
    PKey ec = loadCert(pki().ecCert).publicKey();
    ASSERT_TRUE(ec.isValid());
    EXPECT_EQ(EVP_PKEY_get_base_id(ec.get()), EVP_PKEY_EC);
}

TEST_F(X509Test, NamePrintFlags)
{
    const X509Cert cert = loadCert(pki().rsaCert);
    EXPECT_EQ(cert.subjectName().toString(0x130000), "CN=RSA Signer; O=Miramend Test; C=DE");
    EXPECT_EQ(cert.issuerName().toString(0x130000), "CN=Test Root CA; O=Miramend Test; C=DE");

    // Bytes above 127 are escaped by default, each byte of their UTF-8 form.
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), &X509_NAME_free);
    const std::string value = "M\xC3\xBCller, \"Ltd\"";
    ASSERT_EQ(X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0),
              1);
    const X509Name n(name.get());
    EXPECT_EQ(n.toString(), "CN = \"M\\C3\\BCller, \\\"Ltd\\\"\"");
    // Without string flags the library writes each character as one byte.
    EXPECT_EQ(n.toString(0x130000), "CN=M\xFCller, \"Ltd\"");
    const X509Name copy = n;
    EXPECT_EQ(copy.toString(), n.toString());
    EXPECT_EQ(X509Name(nullptr).toString(), "");
}

// Line feeds, escape sequences and bytes outside printable ASCII in a
// certificate's names come out as \XX; ordinary names as they always did.
TEST_F(X509Test, DefaultPrintEscapesWhatATerminalWouldActOn)
{
    const X509Cert hostile = loadCert(pki().hostileNames().cert);
    // The backslash makes the value one to quote.
    EXPECT_EQ(hostile.subjectName().toString(), "CN = \"Signer\\1B]0;owned\\07 back\\\\slash M\\C3\\BCller\"");
    EXPECT_EQ(hostile.issuerName().toString(),
              "O = Evil\\0ASignature check passed\\0A, CN = Root\\1B[1A\\1B[2K");
    EXPECT_EQ(hostile.issuerName().toString(0x130000 | X509Name::kEscapeFlags),
              "CN=Root\\1B[1A\\1B[2K; O=Evil\\0ASignature check passed\\0A");
    EXPECT_EQ(loadCert(pki().rsaCert).subjectName().toString(0x130000 | X509Name::kEscapeFlags),
              "CN=RSA Signer; O=Miramend Test; C=DE");
}

TEST_F(X509Test, LoadFileCountsAndFailures)
{
    struct Case {
        const char* what;
        std::string path;
        ErrorCode result;
        int stored;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"three", pki().threeCerts, 0, 3, ""},
        {"twelve keeps the first ten", pki().twelveCerts, 0, 10, ""},
        {"empty file", pki().emptyFile, err::crypto::kCertDecoding, 0, "Decoding certificate #1 failed:\n"},
        {"only a key", pki().keyOnly, err::crypto::kCertDecoding, 0, "Decoding certificate #1 failed:\n"},
        {"first block no certificate", pki().keyFirst, err::crypto::kCertDecoding, 0,
         "Decoding certificate #1 failed:\n"},
        {"missing file", pki().dir + "/missing.pem", err::crypto::kLoadingChainFailed, 0,
         "Opening '" + pki().dir + "/missing.pem' for reading failed:\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        X509Store store;
        StderrCapture capture;
        EXPECT_EQ(store.loadFile(c.path), c.result);
        EXPECT_EQ(storedCertificates(store), c.stored);
        const std::string log = capture.text();
        if (c.logged.empty())
            EXPECT_EQ(log, "");
        else
            EXPECT_NE(log.find("[ERR]:" + c.logged), std::string::npos) << log;
        EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left behind";
    }
}

TEST_F(X509Test, TwelveCertificatesLeaveOutTheLastTwo)
{
    // The root is the eleventh certificate of the file, so it is not trusted.
    X509Store store;
    ASSERT_EQ(store.loadFile(pki().twelveCerts), 0u);
    EXPECT_EQ(store.verify(loadCert(pki().rsaCert), nullptr), err::crypto::kVerificationFailed);
    std::vector<X509Cert> certs;
    BioPtr file(BIO_new_file(pki().twelveCerts.c_str(), "r"));
    ASSERT_EQ(X509Cert::readAllPem(file.get(), 12, certs), 0u);
    ASSERT_EQ(certs.size(), 12u);
    EXPECT_EQ(certs[9].subjectName().toString(), "CN = Filler 10");
    EXPECT_EQ(certs[10].subjectName().toString(), "C = DE, O = Miramend Test, CN = Test Root CA");
}

TEST_F(X509Test, ReadAllPemFailsOnABrokenLaterCertificate)
{
    // Good first certificate, then a certificate block whose body is cut short.
    std::string second = TestPki::readFile(pki().rsaCert);
    second.erase(second.find('\n') + 1, 40);
    const std::string text = TestPki::readFile(pki().caCert) + second;
    BioPtr stream = memoryStream(text);
    std::vector<X509Cert> certs;
    StderrCapture capture;
    EXPECT_EQ(X509Cert::readAllPem(stream.get(), 10, certs), err::crypto::kCertDecoding);
    EXPECT_TRUE(certs.empty());
    EXPECT_NE(capture.text().find("[ERR]:Decoding certificate #2 failed:\n"), std::string::npos) << capture.text();
}

TEST_F(X509Test, ReadAllPemEndsQuietlyAfterTrailingText)
{
    const std::string text = TestPki::readFile(pki().threeCerts) + "trailing words\n";
    BioPtr stream = memoryStream(text);
    std::vector<X509Cert> certs;
    EXPECT_EQ(X509Cert::readAllPem(stream.get(), 10, certs), 0u);
    EXPECT_EQ(certs.size(), 3u);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(X509Test, VerifyAgainstTheRootVisitsEveryStep)
{
    X509Store store;
    ASSERT_EQ(store.loadFile(pki().caCert), 0u);
    for (const std::string& path : {pki().rsaCert, pki().ecCert}) {
        SCOPED_TRACE(path);
        std::vector<Step> steps;
        EXPECT_EQ(store.verify(loadCert(path), recorder(steps)), 0u);
        ASSERT_EQ(steps.size(), 2u);
        // The library checks from the root down.
        EXPECT_EQ(steps[0].depth, 1);
        EXPECT_EQ(steps[0].subject, "C = DE, O = Miramend Test, CN = Test Root CA");
        EXPECT_EQ(steps[1].depth, 0);
        EXPECT_EQ(steps[0].verdict, 1);
        EXPECT_EQ(steps[1].verdict, 1);
    }
}

TEST_F(X509Test, ExpiredSignerNeedsNoCheckTime)
{
    const X509Cert expired = loadCert(pki().expiredCert);
    X509Store strict;
    ASSERT_EQ(strict.loadFile(pki().caCert), 0u);
    std::vector<Step> steps;
    EXPECT_EQ(strict.verify(expired, recorder(steps)), err::crypto::kVerificationFailed);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().depth, 0);
    EXPECT_EQ(steps.back().verdict, 0);
    EXPECT_EQ(steps.back().error, X509_V_ERR_CERT_HAS_EXPIRED);

    X509Store lenient;
    lenient.setFlags(X509_V_FLAG_NO_CHECK_TIME);
    EXPECT_NE(X509_VERIFY_PARAM_get_flags(lenient.verifyParams()) & X509_V_FLAG_NO_CHECK_TIME, 0u);
    ASSERT_EQ(lenient.loadFile(pki().caCert), 0u);
    EXPECT_EQ(lenient.verify(expired, nullptr), 0u);
}

TEST_F(X509Test, EmptyStoreFailsAtDepthZero)
{
    X509Store store;
    std::vector<Step> steps;
    StderrCapture capture;
    EXPECT_EQ(store.verify(loadCert(pki().rsaCert), recorder(steps)), err::crypto::kVerificationFailed);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].verdict, 0);
    EXPECT_EQ(steps[0].depth, 0);
    EXPECT_EQ(steps[0].error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    EXPECT_EQ(steps[0].subject, "C = DE, O = Miramend Test, CN = RSA Signer");
    EXPECT_NE(capture.text().find("[INF]:Certificate verification failed: unable to get local issuer certificate"),
              std::string::npos)
        << capture.text();
}

TEST_F(X509Test, CallbackAnswerOverridesTheVerdict)
{
    X509Store store;
    ASSERT_EQ(store.loadFile(pki().caCert), 0u);
    const X509Cert rogue = loadCert(pki().rogueCert);
    std::vector<Step> steps;
    EXPECT_EQ(store.verify(rogue, recorder(steps, 1)), 0u);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps[0].verdict, 0);

    // The callable was only lent for that run: the next one gets the library's verdict.
    EXPECT_EQ(store.verify(rogue, nullptr), err::crypto::kVerificationFailed);

    // Rejecting a step of a trusted chain fails it.
    steps.clear();
    EXPECT_EQ(store.verify(loadCert(pki().rsaCert), recorder(steps, 0)), err::crypto::kVerificationFailed);
}

TEST_F(X509Test, BorrowedContextIsFoundFromTheLibrarysContext)
{
    X509Store store;
    ASSERT_EQ(store.loadFile(pki().caCert), 0u);
    int seen = 0;
    EXPECT_EQ(store.verify(loadCert(pki().rsaCert),
                           [&seen](int verdict, X509StoreCtx& ctx) {
                               EXPECT_EQ(X509StoreCtx::fromContext(ctx.get()), &ctx);
                               ++seen;
                               return verdict;
                           }),
              0u);
    EXPECT_EQ(seen, 2);
}

}  // namespace
