#include "crypto/X509Cert.h"

#include "base/diag_api.h"
#include "crypto/CryptoError.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace {

// No input of ours may ask for a pass phrase: without a callback OpenSSL
// prompts on the terminal for an encrypted block. Refusing makes such a
// block one that does not decode.
int refusePassphrase(char*, int, int, void*)
{
    return -1;
}

}  // namespace

std::optional<X509Cert> X509Cert::readPem(BIO* stream)
{
    ERR_clear_error();
    X509* cert = PEM_read_bio_X509(stream, nullptr, refusePassphrase, nullptr);
    if (cert == nullptr)
        return std::nullopt;
    return X509Cert(cert);
}

ErrorCode X509Cert::readAllPem(BIO* stream, unsigned max, std::vector<X509Cert>& certs)
{
    certs.clear();
    ERR_clear_error();
    for (unsigned number = 1; number <= max; ++number) {
        X509* cert = PEM_read_bio_X509(stream, nullptr, refusePassphrase, nullptr);
        if (cert != nullptr) {
            certs.emplace_back(cert);
            continue;
        }
        // Running out of PEM data after the first certificate is the normal end.
        const unsigned long last = ERR_peek_last_error();
        if (number > 1 && ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
            ERR_clear_error();
            return 0;
        }
        DIAG_AT(kDiagCrypto, kLogError, "Decoding certificate #%u failed:\n%s", number, cryptoErrorText().c_str());
        certs.clear();
        return err::crypto::kCertDecoding;
    }
    return 0;
}

PKey X509Cert::publicKey() const
{
    ERR_clear_error();
    return PKey(X509_get_pubkey(cert_.get()));
}

X509Name X509Cert::subjectName() const
{
    return X509Name(X509_get_subject_name(cert_.get()));
}

X509Name X509Cert::issuerName() const
{
    return X509Name(X509_get_issuer_name(cert_.get()));
}

// The library decodes the extensions once, on the first of these calls.
bool X509Cert::hasInvalidExtensions() const
{
    return (X509_get_extension_flags(cert_.get()) & EXFLAG_INVALID) != 0;
}

bool X509Cert::isCa() const
{
    return (X509_get_extension_flags(cert_.get()) & EXFLAG_CA) != 0;
}

std::optional<std::uint32_t> X509Cert::keyUsage() const
{
    if ((X509_get_extension_flags(cert_.get()) & EXFLAG_KUSAGE) == 0)
        return std::nullopt;
    return X509_get_key_usage(cert_.get());
}

std::optional<std::uint32_t> X509Cert::extendedKeyUsage() const
{
    if ((X509_get_extension_flags(cert_.get()) & EXFLAG_XKUSAGE) == 0)
        return std::nullopt;
    return X509_get_extended_key_usage(cert_.get());
}
