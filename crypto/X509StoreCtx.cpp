#include "crypto/X509StoreCtx.h"

#include "crypto/X509Store.h"

X509StoreCtx::X509StoreCtx() : ctx_(X509_STORE_CTX_new()), owned_(true) {}

bool X509StoreCtx::init(X509_STORE* store, X509* cert)
{
    if (ctx_ == nullptr || X509_STORE_CTX_init(ctx_, store, cert, nullptr) != 1)
        return false;
    // Initialisation starts the context's extra data afresh, so the slot is
    // set only now.
    X509_STORE_CTX_set_ex_data(ctx_, X509Store::ctxExIndex(), this);
    return true;
}

X509StoreCtx::X509StoreCtx(X509_STORE_CTX* borrowed) : ctx_(borrowed), owned_(false)
{
    if (ctx_ != nullptr) {
        previousSlot_ = X509_STORE_CTX_get_ex_data(ctx_, X509Store::ctxExIndex());
        X509_STORE_CTX_set_ex_data(ctx_, X509Store::ctxExIndex(), this);
    }
}

X509StoreCtx::~X509StoreCtx()
{
    if (ctx_ == nullptr)
        return;
    if (owned_) {
        X509_STORE_CTX_free(ctx_);
    } else {
        X509_STORE_CTX_set_ex_data(ctx_, X509Store::ctxExIndex(), previousSlot_);
    }
}

X509StoreCtx* X509StoreCtx::fromContext(X509_STORE_CTX* ctx)
{
    if (ctx == nullptr)
        return nullptr;
    return static_cast<X509StoreCtx*>(X509_STORE_CTX_get_ex_data(ctx, X509Store::ctxExIndex()));
}

std::optional<X509Cert> X509StoreCtx::currentCert() const
{
    X509* cert = X509_STORE_CTX_get_current_cert(ctx_);
    if (cert == nullptr || X509_up_ref(cert) != 1)
        return std::nullopt;
    return X509Cert(cert);
}

int X509StoreCtx::error() const
{
    return X509_STORE_CTX_get_error(ctx_);
}

int X509StoreCtx::errorDepth() const
{
    return X509_STORE_CTX_get_error_depth(ctx_);
}

std::string X509StoreCtx::errorString() const
{
    const char* text = X509_verify_cert_error_string(error());
    return text != nullptr ? text : "";
}
