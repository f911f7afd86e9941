// Signs firmware files for tests and demonstrations: a private key and its
// certificate give the two type-99 partitions, the certificate (PEM) and a
// signature over the file's signed digest (SHA-512 of bytes 16 on, leaving
// out the headers and data of type-99 partitions). Like FirmwareWriter it
// walks the file by offsets of its own, apart from the reader.
#pragma once

#include "base/Types.h"
#include "tools/fwpack/FirmwareWriter.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

class FirmwareSigner {
public:
    static constexpr std::uint32_t kSignatureType = 99;
    static constexpr std::uint32_t kCertificateSubtype = 0;
    static constexpr std::uint32_t kSignatureSubtype = 2;

    // Reads the PEM private key and the PEM certificate; false, with the
    // reason in error, when either cannot be read or they do not belong together.
    bool load(const std::string& keyPath, const std::string& certificatePath, std::string& error);

    // The certificate file's bytes, as they go into the subtype-0 partition.
    const ByteBuffer& certificate() const { return certificate_; }
    // Signature over the signed digest of a complete firmware file.
    bool sign(const ByteBuffer& file, ByteBuffer& signature, std::string& error) const;
    // Builds the writer's file, signs it and appends the certificate and
    // signature partitions to the writer.
    bool signInto(FirmwareWriter& writer, std::string& error) const;

    // The bytes the signed digest covers, in file order; false when the file
    // does not hold together.
    static bool signedBytes(const ByteBuffer& file, ByteBuffer& covered);

private:
    struct FreeKey {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, FreeKey> key_;
    ByteBuffer certificate_;
};
