#include "firmware/FirmwareSignature.h"

#include "base/FileIdentity.h"
#include "base/diag_api.h"
#include "crypto/X509Name.h"
#include "crypto/X509Store.h"
#include "firmware/SignerPurpose.h"
#include "firmware/TrustRootWarning.h"
#include "firmware/TrustFileHint.h"

#include <openssl/x509_vfy.h>

#include <cstring>
#include <iterator>
#include <new>

#ifndef MIRAMEND_TRUST_ROOT
#error "MIRAMEND_TRUST_ROOT must name the installation root of the trust files"
#endif

namespace {

// Components in reverse order, "; " between them; control characters and
// bytes outside printable ASCII escaped, as every printed name is.
constexpr std::uint32_t kReportNameFlags = XN_FLAG_SEP_SPLUS_SPC | XN_FLAG_DN_REV | X509Name::kEscapeFlags;
static_assert(kReportNameFlags == 0x130006);

BioPtr newMemoryStream()
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        throw std::bad_alloc();
    return bio;
}

bool streamEmpty(BIO* bio)
{
    return BIO_ctrl_pending(bio) == 0;
}

}  // namespace

FirmwareSignature::FirmwareSignature(std::string trustRoot)
    : trustRoot_(trustRoot.empty() ? std::string(defaultTrustRoot()) : std::move(trustRoot)),
      signedDigest_(DigestAlgorithm::SHA512),
      certificate_(newMemoryStream())
{
}

const char* FirmwareSignature::defaultTrustRoot()
{
    return MIRAMEND_TRUST_ROOT;
}

bool FirmwareSignature::isAbsoluteTrustRoot(const std::string& root)
{
#ifdef _WIN32
    const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return root.size() >= 3 && isLetter(root[0]) && root[1] == ':' && (root[2] == '/' || root[2] == '\\');
#else
    return !root.empty() && root.front() == '/';
#endif
}

std::string FirmwareSignature::trustFilePath(const char* relative) const
{
    std::string path = trustRoot_;
#ifdef _WIN32
    // A folder named on the command line may end in either separator.
    const bool separated = !path.empty() && (path.back() == '/' || path.back() == '\\');
#else
    const bool separated = !path.empty() && path.back() == '/';
#endif
    if (!separated)
        path += '/';
    return path + relative;
}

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
    if (certificateRemaining_ == 0 && streamEmpty(certificate_.get())) {
        // One signer per file: its key verifies the signature and it is the
        // certificate checked against the trust files. Type-99 partitions
        // are outside the signed digest, so anyone could append another.
        if (signer_) {
            DIAG_AT(kDiagFirmware, kLogError, "Firmware file has more than one signer certificate");
            return err::firmware::kInvalidCertificate;
        }
        if (partitionLength > kMaxCertificateSize)
            return err::kInvalidArgument;
        certificateRemaining_ = partitionLength;
    }
    if (count == 0 || count > certificateRemaining_)
        return err::kSuccess;
    if (BIO_write(certificate_.get(), piece, static_cast<int>(count)) != static_cast<int>(count))
        throw std::bad_alloc();
    certificateRemaining_ -= static_cast<std::uint32_t>(count);
    if (certificateRemaining_ > 0)
        return err::kSuccess;

    std::optional<X509Cert> cert = X509Cert::readPem(certificate_.get());
    // Whatever follows the certificate in its partition is of no use; an
    // empty buffer lets a further certificate partition show as one.
    certificate_ = newMemoryStream();
    if (!cert)
        return err::firmware::kInvalidCertificate;
    signer_ = std::move(cert);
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
    if (!signer_ || key_.isValid())
        return err::kSuccess;
    key_ = signer_->publicKey();
    if (!key_.isValid())
        return err::firmware::kCannotExtractKey;
    return err::kSuccess;
}

ErrorCode FirmwareSignature::check(FirmwareFlags flags, std::ostream& output)
{
    const bool verbose = (flags & FirmwareFlag::Verbose) != 0;
    const bool acceptUnsigned = (flags & FirmwareFlag::AcceptUnsigned) != 0;
    if (signature_.empty() || !key_.isValid()) {
        if (verbose)
            output << "Signature: none\n";
        return acceptUnsigned ? err::kSuccess : err::firmware::kNoSignature;
    }
    if (signedDigest_.verify(signature_.data(), signature_.size(), key_) != err::kSuccess) {
        if (verbose)
            output << "Signature: bad\n";
        return err::firmware::kBadSignature;
    }
    if (verbose) {
        // A key is only ever taken from a signer certificate.
        output << "Signed by: " << signer_->subjectName().toString(kReportNameFlags) << "\n";
        output << "Signature: good\n";
    }

    const ErrorCode certificate = verifyKeyCertificate();
    if (verbose) {
        output << "Key certified by: " << signer_->issuerName().toString(kReportNameFlags) << "\n";
        output << "Key certificate: " << (certificate == err::kSuccess ? "good" : "bad") << "\n";
        if (certificate != err::kSuccess)
            output << "\nKey certificate error: " << errorText(certificate) << "\n";
    }
    return acceptUnsigned ? err::kSuccess : certificate;
}

ErrorCode FirmwareSignature::verifyKeyCertificate()
{
    if (!signer_)
        return err::firmware::kCannotVerifyCertificate;
    if (!isAbsoluteTrustRoot(trustRoot_)) {
        DIAG_AT(kDiagFirmware, kLogError, "Trust root %s is not an absolute path", trustRoot_.c_str());
        return err::firmware::kCannotVerifyCertificate;
    }

    warnIfTrustRootWritable(trustRoot_, kTrustFiles, std::size(kTrustFiles));
    X509Store store;
    // Firmware stays installable after its signer's certificate has run out.
    store.setFlags(X509_V_FLAG_NO_CHECK_TIME);
    for (const char* relative : kTrustFiles) {
        const std::string path = trustFilePath(relative);
        // The library's error queue tells nobody what to put where.
        if (pathKind(path) == PathKind::Missing) {
            DIAG_AT(kDiagFirmware, kLogError, "%s", missingTrustFileLine(path, relative).c_str());
            return err::firmware::kCannotVerifyCertificate;
        }
        if (const ErrorCode result = store.loadFile(path)) {
            DIAG_AT_ERR(kDiagFirmware, kLogError, result, "Error loading file %s", path.c_str());
            return err::firmware::kCannotVerifyCertificate;
        }
    }

    const ErrorCode result = store.verify(*signer_, [](int verdict, X509StoreCtx& ctx) {
        if (diagEnabled(kDiagFirmware, kLogDebug)) {
            if (std::optional<X509Cert> current = ctx.currentCert())
                DIAG_AT(kDiagFirmware, kLogDebug, "Certificate subject: %s",
                        current->subjectName().toString().c_str());
        }
        if (verdict == 0)
            DIAG_AT(kDiagFirmware, kLogInfo, "Certificate verification error %d at depth %d: %s", ctx.error(),
                    ctx.errorDepth(), ctx.errorString().c_str());
        return verdict;
    });
    if (result != err::kSuccess) {
        DIAG_AT_ERR(kDiagFirmware, kLogInfo, result, "Certificate verification failed");
        return err::firmware::kUntrustedCertificate;
    }
    // Trusted, but not necessarily for signing firmware.
    return checkSignerPurpose(*signer_);
}
