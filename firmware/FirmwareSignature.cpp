#include "firmware/FirmwareSignature.h"

#include <cstring>

FirmwareSignature::FirmwareSignature() : signedDigest_(DigestAlgorithm::SHA512) {}

void FirmwareSignature::addSigned(const std::uint8_t* bytes, std::size_t count) { signedDigest_.update(bytes, count); }

ErrorCode FirmwareSignature::gather(const PartitionHeader& header, std::uint32_t partitionLength,
                                    const std::uint8_t* piece, std::size_t count)
{
    ErrorCode result = err::kSuccess;
    switch (header.subtype()) {
    case kCertificateSubtype:
        result = gatherCertificate(partitionLength, piece, count);
        break;
    case kSignatureSubtype:
        result = gatherSignature(partitionLength, piece, count);
        break;
    default:
        break;
    }
    if (result != err::kSuccess)
        return result;
    return takeKey();
}

ErrorCode FirmwareSignature::gatherCertificate(std::uint32_t partitionLength, const std::uint8_t* piece,
                                               std::size_t count)
{
    if (certificateRemaining_ == 0 && certificate_.empty()) {
        if (partitionLength > kMaxCertificateSize)
            return err::kInvalidArgument;
        certificateRemaining_ = partitionLength;
    }
    if (count == 0 || count > certificateRemaining_)
        return err::kSuccess;
    certificate_.insert(certificate_.end(), piece, piece + count);
    certificateRemaining_ -= static_cast<std::uint32_t>(count);
    // The complete PEM text in certificate_ becomes the signer certificate
    // once the X.509 layer reads it; until then no key can be taken from it.
    return err::kSuccess;
}

ErrorCode FirmwareSignature::gatherSignature(std::uint32_t partitionLength, const std::uint8_t* piece,
                                             std::size_t count)
{
    if (signature_.empty()) {
        if (partitionLength > kMaxSignatureSize)
            return err::kInvalidArgument;
        signature_.resize(partitionLength);
        signatureRemaining_ = partitionLength;
    }
    // Only the first signature partition of a file counts.
    if (count > signatureRemaining_)
        return err::kSuccess;
    if (count > 0)
        std::memcpy(signature_.data() + (signature_.size() - signatureRemaining_), piece, count);
    signatureRemaining_ -= static_cast<std::uint32_t>(count);
    return err::kSuccess;
}

ErrorCode FirmwareSignature::takeKey()
{
    // Without a signer certificate there is no key to take yet.
    return err::kSuccess;
}

ErrorCode FirmwareSignature::check(FirmwareFlags flags, std::ostream& output)
{
    if (signature_.empty() || !key_.isValid()) {
        if (flags & FirmwareFlag::Verbose)
            output << "Signature: none\n";
        return (flags & FirmwareFlag::AcceptUnsigned) ? err::kSuccess : err::firmware::kNoSignature;
    }
    if (signedDigest_.verify(signature_.data(), signature_.size(), key_) != err::kSuccess) {
        if (flags & FirmwareFlag::Verbose)
            output << "Signature: bad\n";
        return err::firmware::kBadSignature;
    }
    if (flags & FirmwareFlag::Verbose)
        output << "Signature: good\n";
    return err::kSuccess;
}
