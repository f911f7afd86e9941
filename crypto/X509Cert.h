// One X.509 certificate of the crypto library, owned.
#pragma once

#include "base/ErrorCode.h"
#include "crypto/PKey.h"
#include "crypto/X509Name.h"

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class X509Cert {
public:
    // Takes over one reference to cert.
    explicit X509Cert(X509* cert) : cert_(cert) {}
    X509Cert(X509Cert&&) noexcept = default;
    X509Cert& operator=(X509Cert&&) noexcept = default;

    // One PEM certificate from the stream; empty when none could be read.
    // Neither read ever asks for a pass phrase: an encrypted block does not
    // decode.
    static std::optional<X509Cert> readPem(BIO* stream);
    // Up to max PEM certificates, one after another. The first must decode;
    // the list ends quietly where the PEM data ends. On failure certs is
    // left empty.
    static ErrorCode readAllPem(BIO* stream, unsigned max, std::vector<X509Cert>& certs);

    // The certificate's public key; empty when the library gives none.
    PKey publicKey() const;
    X509Name subjectName() const;
    X509Name issuerName() const;

    // What the certificate's extensions allow its key (RFC 5280 4.2.1.3,
    // 4.2.1.9, 4.2.1.12). Absent extensions give false and empty values.
    // An extension that does not decode.
    bool hasInvalidExtensions() const;
    // basicConstraints with CA:TRUE.
    bool isCa() const;
    // The keyUsage bits (KU_* of the library); empty without the extension.
    std::optional<std::uint32_t> keyUsage() const;
    // The extendedKeyUsage bits (XKU_* of the library); empty without the extension.
    std::optional<std::uint32_t> extendedKeyUsage() const;

    X509* get() const { return cert_.get(); }

private:
    struct Free {
        void operator()(X509* x) const { X509_free(x); }
    };
    std::unique_ptr<X509, Free> cert_;
};
