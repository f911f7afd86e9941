#include "tools/fwpack/FirmwareSigner.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>

namespace {

std::uint32_t bigEndian(const ByteBuffer& bytes, std::size_t offset)
{
    return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
           (std::uint32_t{bytes[offset + 2]} << 8) | bytes[offset + 3];
}

std::string libraryError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool readWholeFile(const std::string& path, ByteBuffer& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

struct FreeBio {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FreeX509 {
    void operator()(X509* x) const { X509_free(x); }
};
// A certificate is public: one that asks for a pass phrase is not one to put
// into a firmware file, and waiting at a prompt for it helps nobody. The
// callback notes the request and refuses it.
int refuseCertificatePassphrase(char*, int, int, void* asked)
{
    *static_cast<bool*>(asked) = true;
    return -1;
}

struct FreeMdCtx {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

bool FirmwareSigner::load(const std::string& keyPath, const std::string& certificatePath, std::string& error)
{
    ERR_clear_error();
    ByteBuffer keyText;
    if (!readWholeFile(keyPath, keyText)) {
        error = "cannot read " + keyPath;
        return false;
    }
    if (!readWholeFile(certificatePath, certificate_)) {
        error = "cannot read " + certificatePath;
        return false;
    }
    std::unique_ptr<BIO, FreeBio> keyStream(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
    // The developer's own key may be encrypted: OpenSSL asks for its pass phrase.
    key_.reset(PEM_read_bio_PrivateKey(keyStream.get(), nullptr, nullptr, nullptr));
    if (!key_) {
        error = "no private key in " + keyPath + ": " + libraryError();
        return false;
    }
    std::unique_ptr<BIO, FreeBio> certStream(
        BIO_new_mem_buf(certificate_.data(), static_cast<int>(certificate_.size())));
    bool passphraseAsked = false;
    std::unique_ptr<X509, FreeX509> cert(
        PEM_read_bio_X509(certStream.get(), nullptr, refuseCertificatePassphrase, &passphraseAsked));
    if (!cert && passphraseAsked) {
        error = "the certificate in " + certificatePath + " is encrypted; fwpack does not ask for its pass phrase";
        ERR_clear_error();
        return false;
    }
    if (!cert) {
        error = "no certificate in " + certificatePath + ": " + libraryError();
        return false;
    }
    if (X509_check_private_key(cert.get(), key_.get()) != 1) {
        error = "the key in " + keyPath + " does not belong to the certificate in " + certificatePath;
        ERR_clear_error();
        return false;
    }
    return true;
}

bool FirmwareSigner::signedBytes(const ByteBuffer& file, ByteBuffer& covered)
{
    constexpr std::size_t kHeader = FirmwareWriter::kHeaderSize;
    constexpr std::size_t kPartHeader = FirmwareWriter::kPartitionHeaderSize;
    if (file.size() < kHeader)
        return false;
    covered.assign(file.begin() + 16, file.begin() + kHeader);
    std::size_t offset = kHeader;
    while (offset < file.size()) {
        if (file.size() - offset < kPartHeader)
            return false;
        const std::size_t end = bigEndian(file, offset + 20);
        const std::uint32_t type = bigEndian(file, offset + 24);
        if (end < offset + kPartHeader || end > file.size())
            return false;
        if (type != kSignatureType)
            covered.insert(covered.end(), file.begin() + static_cast<std::ptrdiff_t>(offset),
                           file.begin() + static_cast<std::ptrdiff_t>(end));
        offset = end;
    }
    return true;
}

bool FirmwareSigner::sign(const ByteBuffer& file, ByteBuffer& signature, std::string& error) const
{
    if (!key_) {
        error = "no signing key loaded";
        return false;
    }
    ByteBuffer covered;
    if (!signedBytes(file, covered)) {
        error = "the firmware file does not hold together";
        return false;
    }
    ERR_clear_error();
    std::unique_ptr<EVP_MD_CTX, FreeMdCtx> ctx(EVP_MD_CTX_new());
    std::size_t length = 0;
    // RSA keys sign with PKCS #1 v1.5 and EC keys give a DER ECDSA signature:
    // the library's defaults, which is what the reader's check expects.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha512(), nullptr, key_.get()) != 1 ||
        EVP_DigestSignUpdate(ctx.get(), covered.data(), covered.size()) != 1 ||
        EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1) {
        error = "signing failed: " + libraryError();
        return false;
    }
    signature.resize(length);
    if (EVP_DigestSignFinal(ctx.get(), signature.data(), &length) != 1) {
        error = "signing failed: " + libraryError();
        return false;
    }
    signature.resize(length);
    return true;
}

bool FirmwareSigner::signInto(FirmwareWriter& writer, std::string& error) const
{
    ByteBuffer signature;
    if (!sign(writer.build(), signature, error))
        return false;
    writer.addPartition(kSignatureType, kCertificateSubtype, certificate_);
    writer.addPartition(kSignatureType, kSignatureSubtype, std::move(signature));
    return true;
}
