// Signature material of one firmware file: the signed digest (SHA-512 over
// everything but the type-99 partitions), the signer's key and the signature
// bytes gathered from the type-99 partitions, and the check at the end of the
// file. The reader feeds it in the Signature and Full passes.
#pragma once

#include "base/ErrorCode.h"
#include "base/Types.h"
#include "crypto/MessageDigest.h"
#include "crypto/PKey.h"
#include "firmware/FirmwareFormat.h"
#include "firmware/FirmwareTypes.h"

#include <cstddef>
#include <cstdint>
#include <ostream>

class FirmwareSignature {
public:
    static constexpr std::uint32_t kMaxCertificateSize = 16384;
    static constexpr std::uint32_t kMaxSignatureSize = 1024;
    static constexpr std::uint32_t kCertificateSubtype = 0;
    static constexpr std::uint32_t kSignatureSubtype = 2;

    FirmwareSignature();

    // Bytes covered by the signature, in file order.
    void addSigned(const std::uint8_t* bytes, std::size_t count);
    // One piece of a type-99 partition whose data is partitionLength bytes long.
    ErrorCode gather(const PartitionHeader& header, std::uint32_t partitionLength, const std::uint8_t* piece,
                     std::size_t count);
    // Run once the whole file has been read; the result is the pass's result.
    ErrorCode check(FirmwareFlags flags, std::ostream& output);

private:
    ErrorCode gatherCertificate(std::uint32_t partitionLength, const std::uint8_t* piece, std::size_t count);
    ErrorCode gatherSignature(std::uint32_t partitionLength, const std::uint8_t* piece, std::size_t count);
    ErrorCode takeKey();

    MessageDigest signedDigest_;
    ByteBuffer certificate_;
    std::uint32_t certificateRemaining_ = 0;
    PKey key_;
    ByteBuffer signature_;
    std::uint32_t signatureRemaining_ = 0;
};
