// Incremental message digest over the crypto library. After final() or
// verify() the next operation starts a new digest.
#pragma once

#include "base/ErrorCode.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class PKey;
typedef struct evp_md_ctx_st EVP_MD_CTX;

enum class DigestAlgorithm : int {
    MD4 = 0,
    MD5 = 1,
    SHA1 = 2,
    SHA224 = 3,
    SHA256 = 4,
    SHA384 = 5,
    SHA512 = 6,
};

// The library's name of the algorithm ("MD5", "SHA512", ...); asserts on a
// value outside the table.
const char* digestAlgorithmName(DigestAlgorithm algorithm);
// Bytes written by MessageDigest::final for the algorithm.
std::size_t digestSize(DigestAlgorithm algorithm);

class MessageDigest {
public:
    static constexpr std::size_t kMaxSize = 64;

    explicit MessageDigest(DigestAlgorithm algorithm);
    ~MessageDigest();
    MessageDigest(const MessageDigest& other);
    MessageDigest& operator=(const MessageDigest& other);
    MessageDigest(MessageDigest&&) noexcept;
    MessageDigest& operator=(MessageDigest&&) noexcept;

    DigestAlgorithm algorithm() const { return algorithm_; }
    std::size_t size() const { return digestSize(algorithm_); }

    // Library failures in these three cannot be reported: they log and abort.
    void reset();
    void update(const void* bytes, std::size_t length);
    // out must hold size() bytes.
    void final(std::uint8_t* out);

    // Checks signature against the digest so far: 0, err::crypto::kBadSignature,
    // or err::crypto::kDigestError when the library fails.
    ErrorCode verify(const std::uint8_t* signature, std::size_t length, const PKey& key);

private:
    struct FreeContext {
        void operator()(EVP_MD_CTX* context) const;
    };
    void copyFrom(const MessageDigest& other);

    DigestAlgorithm algorithm_;
    bool finished_ = false;
    std::unique_ptr<EVP_MD_CTX, FreeContext> context_;
};
