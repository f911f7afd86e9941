// Signature material of one firmware file: the signed digest (SHA-512 over
// everything but the type-99 partitions), the signer certificate and its key
// and the signature bytes gathered from the type-99 partitions, and the check
// at the end of the file. The reader feeds it in the Signature and Full passes.
#pragma once

#include "base/ErrorCode.h"
#include "base/Types.h"
#include "crypto/Bio.h"
#include "crypto/MessageDigest.h"
#include "crypto/PKey.h"
#include "crypto/X509Cert.h"
#include "firmware/FirmwareFormat.h"
#include "firmware/FirmwareTypes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

class FirmwareSignature {
public:
    static constexpr std::uint32_t kMaxCertificateSize = 16384;
    static constexpr std::uint32_t kMaxSignatureSize = 1024;
    static constexpr std::uint32_t kCertificateSubtype = 0;
    static constexpr std::uint32_t kSignatureSubtype = 2;

    // Trust files, in the order they are loaded, relative to the trust root.
    static constexpr const char* kTrustFiles[] = {
        "etc/pki/fw-signing/fw_signing_cert_2030.pem",
        "etc/pki/ca_cert_default.pem",
    };

    // trustRoot: the folder the trust files' paths are relative to; empty
    // means the installation root fixed at build time.
    explicit FirmwareSignature(std::string trustRoot = {});

    // The installation root fixed at build time.
    static const char* defaultTrustRoot();
    // Whether root names one folder wherever the program runs: on Windows a
    // drive letter, a colon and a separator ("C:/", "C:\\"), elsewhere a
    // leading "/". A relative root (and on Windows one without a drive, or
    // on the current folder of a drive) is found where the run starts, where
    // anyone may have put trust files of their own.
    static bool isAbsoluteTrustRoot(const std::string& root);

    // Bytes covered by the signature, in file order.
    void addSigned(const std::uint8_t* bytes, std::size_t count);
    // One piece of a type-99 partition whose data is partitionLength bytes long.
    ErrorCode gather(const PartitionHeader& header, std::uint32_t partitionLength, const std::uint8_t* piece,
                     std::size_t count);
    // Run once the whole file has been read; the result is the pass's result.
    ErrorCode check(FirmwareFlags flags, std::ostream& output);
    // The signer certificate against the trust files.
    ErrorCode verifyKeyCertificate();

private:
    ErrorCode gatherCertificate(std::uint32_t partitionLength, const std::uint8_t* piece, std::size_t count);
    ErrorCode gatherSignature(std::uint32_t partitionLength, const std::uint8_t* piece, std::size_t count);
    ErrorCode takeKey();
    std::string trustFilePath(const char* relative) const;

    std::string trustRoot_;
    MessageDigest signedDigest_;
    std::optional<X509Cert> signer_;  // the only one a file may carry
    BioPtr certificate_;
    std::uint32_t certificateRemaining_ = 0;
    PKey key_;
    ByteBuffer signature_;
    std::uint32_t signatureRemaining_ = 0;
};
