#include "crypto/X509Store.h"

#include "base/FileOpen.h"
#include "base/diag_api.h"
#include "crypto/Bio.h"
#include "crypto/CryptoError.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr unsigned kMaxCertificatesPerFile = 10;

// Empties the store's callable however verify() returns.
struct CallbackReset {
    X509Store::VerifyCallback& callback;
    ~CallbackReset() { callback = nullptr; }
};

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The file's bytes; 0, or the errno value of the failure.
int readWholeFile(const std::string& path, std::string& text)
{
    errno = 0;
    const std::unique_ptr<std::FILE, FileCloser> file(openFile(path, "rb"));
    if (!file)
        return errno != 0 ? errno : ENOENT;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0)
        text.append(chunk, got);
    return std::ferror(file.get()) != 0 ? EIO : 0;
}

}  // namespace

// Function-local statics: their initialisation runs once even when first
// calls race.
int X509Store::exIndex()
{
    static const int index = [] {
        const int i = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        if (i < 0) {
            DIAG_AT(kDiagCrypto, kLogError, "X509_STORE_get_ex_new_index() failed");
            std::abort();
        }
        return i;
    }();
    return index;
}

int X509Store::ctxExIndex()
{
    static const int index = [] {
        const int i = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        if (i < 0) {
            DIAG_AT(kDiagCrypto, kLogError, "X509_STORE_CTX_get_ex_new_index() failed");
            std::abort();
        }
        return i;
    }();
    return index;
}

X509Store::X509Store() : store_(X509_STORE_new())
{
    if (!store_)
        throw std::bad_alloc();
    X509_STORE_set_verify_cb(store_.get(), &X509Store::dispatch);
    X509_STORE_set_ex_data(store_.get(), exIndex(), this);
}

X509Store::~X509Store()
{
    X509_STORE_set_verify_cb(store_.get(), nullptr);
    X509_STORE_set_ex_data(store_.get(), exIndex(), nullptr);
}

int X509Store::dispatch(int verdict, X509_STORE_CTX* ctx)
{
    X509StoreCtx wrapper(ctx);
    X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
    auto* self = store != nullptr ? static_cast<X509Store*>(X509_STORE_get_ex_data(store, exIndex())) : nullptr;
    if (self == nullptr || !self->callback_)
        return verdict;
    // Nothing may unwind through the library: a failing callable rejects the step.
    try {
        return self->callback_(verdict, wrapper);
    } catch (...) {
        return 0;
    }
}

X509_VERIFY_PARAM* X509Store::verifyParams() const
{
    return X509_STORE_get0_param(store_.get());
}

void X509Store::setFlags(unsigned long flags)
{
    X509_VERIFY_PARAM_set_flags(verifyParams(), flags);
}

ErrorCode X509Store::loadFile(const std::string& path)
{
    ERR_clear_error();
    // Read here rather than by the library, so that any name opens on
    // Windows (wide API, long paths).
    std::string text;
    if (const int failure = readWholeFile(path, text)) {
        DIAG_AT(kDiagCrypto, kLogError, "Opening '%s' for reading failed:\n%s", path.c_str(),
                errorText(err::fromErrno(failure)));
        return err::crypto::kLoadingChainFailed;
    }
    BioPtr file(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!file)
        throw std::bad_alloc();
    std::vector<X509Cert> certs;
    if (const ErrorCode result = X509Cert::readAllPem(file.get(), kMaxCertificatesPerFile, certs))
        return result;
    // A certificate already present is refused by the library; that is harmless.
    for (const X509Cert& cert : certs)
        X509_STORE_add_cert(store_.get(), cert.get());
    ERR_clear_error();
    return 0;
}

ErrorCode X509Store::verify(const X509Cert& cert, VerifyCallback callback)
{
    callback_ = std::move(callback);
    const CallbackReset reset{callback_};
    ERR_clear_error();
    X509StoreCtx ctx;
    if (!ctx.init(store_.get(), cert.get())) {
        DIAG_AT(kDiagCrypto, kLogError, "X509_STORE_CTX_init() failed:\n%s", cryptoErrorText().c_str());
        return err::crypto::kVerificationFailed;
    }
    if (X509_verify_cert(ctx.get()) > 0)
        return 0;
    DIAG_AT(kDiagCrypto, kLogInfo, "Certificate verification failed: %s", ctx.errorString().c_str());
    return err::crypto::kVerificationFailed;
}
