#include "crypto/MessageDigest.h"

#include "base/diag_api.h"
#include "crypto/CryptoError.h"
#include "crypto/PKey.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct AlgorithmInfo {
    const char* name;
    std::size_t size;
};

constexpr AlgorithmInfo kAlgorithms[] = {
    {"MD4", 16}, {"MD5", 16}, {"SHA1", 20}, {"SHA224", 28}, {"SHA256", 32}, {"SHA384", 48}, {"SHA512", 64},
};

const AlgorithmInfo& info(DigestAlgorithm algorithm)
{
    const auto index = static_cast<unsigned>(algorithm);
    if (index >= std::size(kAlgorithms)) {
        // Always on, also in release builds: a bad value is a programming error.
        std::fprintf(stderr, "MessageDigest: assertion failed: invalid digest algorithm %u\n", index);
        std::abort();
    }
    return kAlgorithms[index];
}

[[noreturn]] void fatal(const char* step, DigestAlgorithm algorithm)
{
    const std::string reason = cryptoErrorText();
    DIAG_AT(kDiagCrypto, kLogError, "%s(%s) failed:\n%s", step, digestAlgorithmName(algorithm), reason.c_str());
    std::abort();
}

}  // namespace

const char* digestAlgorithmName(DigestAlgorithm algorithm) { return info(algorithm).name; }

std::size_t digestSize(DigestAlgorithm algorithm) { return info(algorithm).size; }

void MessageDigest::FreeContext::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

MessageDigest::MessageDigest(DigestAlgorithm algorithm) : algorithm_(algorithm)
{
    info(algorithm);
}

MessageDigest::~MessageDigest() = default;
MessageDigest::MessageDigest(MessageDigest&&) noexcept = default;
MessageDigest& MessageDigest::operator=(MessageDigest&&) noexcept = default;

MessageDigest::MessageDigest(const MessageDigest& other) : algorithm_(other.algorithm_) { copyFrom(other); }

MessageDigest& MessageDigest::operator=(const MessageDigest& other)
{
    if (this != &other) {
        algorithm_ = other.algorithm_;
        copyFrom(other);
    }
    return *this;
}

void MessageDigest::copyFrom(const MessageDigest& other)
{
    finished_ = other.finished_;
    context_.reset();
    if (!other.context_)
        return;
    ERR_clear_error();
    std::unique_ptr<EVP_MD_CTX, FreeContext> copy(EVP_MD_CTX_new());
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), other.context_.get()) != 1) {
        const std::string reason = cryptoErrorText();
        DIAG_AT(kDiagCrypto, kLogError, "EVP_MD_CTX_copy_ex() failed:\n%s", reason.c_str());
        return;
    }
    context_ = std::move(copy);
}

void MessageDigest::reset()
{
    ERR_clear_error();
    if (context_) {
        EVP_MD_CTX_reset(context_.get());
    } else {
        context_.reset(EVP_MD_CTX_new());
        if (!context_)
            fatal("EVP_MD_CTX_new", algorithm_);
    }
    EVP_MD* md = EVP_MD_fetch(nullptr, digestAlgorithmName(algorithm_), "fips=no");
    if (md == nullptr)
        fatal("EVP_MD_fetch", algorithm_);
    const int ok = EVP_DigestInit_ex(context_.get(), md, nullptr);
    // The context keeps its own reference to the algorithm.
    EVP_MD_free(md);
    if (ok != 1)
        fatal("EVP_DigestInit_ex", algorithm_);
    finished_ = false;
}

void MessageDigest::update(const void* bytes, std::size_t length)
{
    if (finished_ || !context_)
        reset();
    if (length == 0)
        return;
    ERR_clear_error();
    if (EVP_DigestUpdate(context_.get(), bytes, length) != 1) {
        context_.reset();
        fatal("EVP_DigestUpdate", algorithm_);
    }
}

void MessageDigest::final(std::uint8_t* out)
{
    if (finished_ || !context_)
        reset();
    ERR_clear_error();
    if (EVP_DigestFinal_ex(context_.get(), out, nullptr) != 1)
        fatal("EVP_DigestFinal_ex", algorithm_);
    finished_ = true;
}

ErrorCode MessageDigest::verify(const std::uint8_t* signature, std::size_t length, const PKey& key)
{
    if (finished_ || !context_)
        reset();
    ERR_clear_error();
    const int result = EVP_VerifyFinal_ex(context_.get(), signature, static_cast<unsigned>(length), key.get(),
                                          nullptr, nullptr);
    if (result < 0) {
        const std::string reason = cryptoErrorText();
        DIAG_AT(kDiagCrypto, kLogError, "EVP_VerifyFinal(%s) failed:\n%s", digestAlgorithmName(algorithm_),
                reason.c_str());
        context_.reset();
        return err::crypto::kDigestError;
    }
    finished_ = true;
    return result == 1 ? err::kSuccess : err::crypto::kBadSignature;
}
