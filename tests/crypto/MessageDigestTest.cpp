#include "base/Diag.h"
#include "base/StringHelpers.h"
#include "crypto/MessageDigest.h"
#include "crypto/PKey.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string>& capturedLines()
{
    static std::vector<std::string> lines;
    return lines;
}

void captureLine(LogLevel, const char* line) { capturedLines().emplace_back(line); }

class MessageDigestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        capturedLines().clear();
        diagSetAllLevels(kLogInfo);
        diagSetConsoleLevel(0);
        diagSetEventLogHook(&captureLine);
    }
    void TearDown() override { diagSetEventLogHook(nullptr); }
};

std::string hexFinal(MessageDigest& digest)
{
    std::uint8_t out[MessageDigest::kMaxSize];
    digest.final(out);
    return toHex(out, digest.size());
}

void add(MessageDigest& digest, std::string_view text) { digest.update(text.data(), text.size()); }

constexpr const char* kMd5Empty = "d41d8cd98f00b204e9800998ecf8427e";
constexpr const char* kMd5Abc = "900150983cd24fb0d6963f7d28e17f72";

struct KnownDigest {
    DigestAlgorithm algorithm;
    const char* input;
    const char* hex;
};

const KnownDigest kKnownDigests[] = {
    {DigestAlgorithm::MD5, "", kMd5Empty},
    {DigestAlgorithm::MD5, "abc", kMd5Abc},
    {DigestAlgorithm::SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {DigestAlgorithm::SHA224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {DigestAlgorithm::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {DigestAlgorithm::SHA384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {DigestAlgorithm::SHA512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a8"
     "1a538327af927da3e"},
    {DigestAlgorithm::SHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
     "2a9ac94fa54ca49f"},
};

TEST_F(MessageDigestTest, KnownDigestsIncludingFinalRightAfterConstruction)
{
    for (const auto& known : kKnownDigests) {
        MessageDigest digest(known.algorithm);
        add(digest, known.input);
        EXPECT_EQ(hexFinal(digest), known.hex) << digestAlgorithmName(known.algorithm) << " of '" << known.input << "'";
    }
    MessageDigest fresh(DigestAlgorithm::MD5);
    EXPECT_EQ(hexFinal(fresh), kMd5Empty);
}

TEST_F(MessageDigestTest, FinishedDigestRestartsOnTheNextOperation)
{
    MessageDigest digest(DigestAlgorithm::MD5);
    add(digest, "xyz");
    hexFinal(digest);
    add(digest, "abc");
    EXPECT_EQ(hexFinal(digest), kMd5Abc) << "bytes before final() must not count";
    EXPECT_EQ(hexFinal(digest), kMd5Empty) << "a second final() is the digest of no bytes";

    add(digest, "ab");
    digest.reset();
    add(digest, "abc");
    EXPECT_EQ(hexFinal(digest), kMd5Abc);
}

TEST_F(MessageDigestTest, PiecesGiveTheSameDigestAsOneUpdate)
{
    MessageDigest digest(DigestAlgorithm::MD5);
    add(digest, "a");
    add(digest, "");
    add(digest, "bc");
    EXPECT_EQ(hexFinal(digest), kMd5Abc);
}

TEST_F(MessageDigestTest, CopyContinuesIndependentlyFromTheRunningState)
{
    MessageDigest original(DigestAlgorithm::MD5);
    add(original, "ab");
    MessageDigest copy(original);
    add(original, "c");
    add(copy, "c");
    EXPECT_EQ(hexFinal(original), kMd5Abc);
    EXPECT_EQ(hexFinal(copy), kMd5Abc);

    MessageDigest assigned(DigestAlgorithm::SHA512);
    add(assigned, "junk");
    MessageDigest fresh(DigestAlgorithm::MD5);
    assigned = fresh;  // a source without context gives a copy without one
    EXPECT_EQ(assigned.algorithm(), DigestAlgorithm::MD5);
    add(assigned, "abc");
    EXPECT_EQ(hexFinal(assigned), kMd5Abc);

    MessageDigest finished(DigestAlgorithm::MD5);
    add(finished, "xyz");
    hexFinal(finished);
    MessageDigest copyOfFinished(finished);
    add(copyOfFinished, "abc");
    EXPECT_EQ(hexFinal(copyOfFinished), kMd5Abc) << "the finished flag travels with the copy";
}


PKey makeEcKey()
{
    return PKey(EVP_EC_gen("P-256"));
}

std::vector<std::uint8_t> sign(const PKey& key, std::string_view text)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<std::uint8_t> signature(EVP_PKEY_get_size(key.get()));
    unsigned length = 0;
    const bool ok = EVP_SignInit_ex(ctx, EVP_sha512(), nullptr) == 1 &&
                    EVP_SignUpdate(ctx, text.data(), text.size()) == 1 &&
                    EVP_SignFinal(ctx, signature.data(), &length, key.get()) == 1;
    EVP_MD_CTX_free(ctx);
    EXPECT_TRUE(ok);
    signature.resize(length);
    return signature;
}

TEST_F(MessageDigestTest, VerifyAcceptsTheRightSignatureAndRejectsOthers)
{
    const PKey key = makeEcKey();
    ASSERT_TRUE(key.isValid());
    const auto signature = sign(key, "signed bytes");

    MessageDigest good(DigestAlgorithm::SHA512);
    add(good, "signed ");
    add(good, "bytes");
    EXPECT_EQ(good.verify(signature.data(), signature.size(), key), 0u);

    MessageDigest other(DigestAlgorithm::SHA512);
    add(other, "signed bytez");
    EXPECT_EQ(other.verify(signature.data(), signature.size(), key), err::crypto::kBadSignature);
    // The verification finished the digest: the next one starts from nothing.
    add(other, "abc");
    EXPECT_EQ(hexFinal(other),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d44"
              "23643ce80e2a9ac94fa54ca49f");
    EXPECT_TRUE(capturedLines().empty());
}

TEST_F(MessageDigestTest, LibraryFailureInVerifyIsReportedNotFatal)
{
    // A key without key material makes the library fail rather than say "no".
    const PKey empty(EVP_PKEY_new());
    const std::uint8_t signature[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    MessageDigest digest(DigestAlgorithm::SHA512);
    add(digest, "abc");
    EXPECT_EQ(digest.verify(signature, sizeof signature, empty), err::crypto::kDigestError);
    ASSERT_EQ(capturedLines().size(), 1u);
    EXPECT_NE(capturedLines()[0].find("EVP_VerifyFinal(SHA512) failed:\n"), std::string::npos) << capturedLines()[0];
    // The context was dropped; the digest starts again.
    add(digest, "abc");
    EXPECT_EQ(hexFinal(digest).substr(0, 8), "ddaf35a1");
}

TEST(PKeyTest, ValidOnlyWithAKeyOfSomeBits)
{
    EXPECT_FALSE(PKey().isValid());
    EXPECT_FALSE(PKey(EVP_PKEY_new()).isValid());
    PKey key = makeEcKey();
    EXPECT_TRUE(key.isValid());
    PKey moved(std::move(key));
    EXPECT_TRUE(moved.isValid());
    moved.reset();
    EXPECT_FALSE(moved.isValid());
}

TEST(MessageDigestDeathTest, LibraryFailureWhileDigestingLogsAndAborts)
{
    EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", "fips=no");
    if (md4 != nullptr) {
        EVP_MD_free(md4);
        GTEST_SKIP() << "MD4 is available here (legacy provider loaded)";
    }
    EXPECT_DEATH(
        {
            diagSetAllLevels(kLogError);
            diagSetConsoleLevel(kLogError);
            MessageDigest digest(DigestAlgorithm::MD4);
            digest.update("x", 1);
        },
        "EVP_MD_fetch\\(MD4\\) failed:");
}

TEST(MessageDigestDeathTest, AlgorithmOutsideTheTableIsAProgrammingError)
{
    EXPECT_DEATH(MessageDigest(static_cast<DigestAlgorithm>(7)), "invalid digest algorithm 7");
}

}  // namespace
