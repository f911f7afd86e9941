// One verification run of the crypto library (X509_STORE_CTX): owned when
// the wrapper made it, borrowed when the library hands it to a callback.
#pragma once

#include "crypto/X509Cert.h"

#include <openssl/x509_vfy.h>

#include <optional>
#include <string>

class X509StoreCtx {
public:
    // A new context, owned and freed by the wrapper; init() prepares it.
    X509StoreCtx();
    // The library's context, left alone at destruction.
    explicit X509StoreCtx(X509_STORE_CTX* borrowed);
    ~X509StoreCtx();
    // The context's data slot points at the wrapper, so it stays in place.
    X509StoreCtx(const X509StoreCtx&) = delete;
    X509StoreCtx& operator=(const X509StoreCtx&) = delete;

    // Sets the context up to verify cert against store, with no extra
    // untrusted certificates.
    bool init(X509_STORE* store, X509* cert);

    // The wrapper whose data slot ctx carries, or none.
    static X509StoreCtx* fromContext(X509_STORE_CTX* ctx);

    // A new reference to the certificate being checked.
    std::optional<X509Cert> currentCert() const;
    int error() const;
    // Depth of the current certificate in the chain; 0 is the one verified.
    int errorDepth() const;
    std::string errorString() const;

    X509_STORE_CTX* get() const { return ctx_; }
    bool valid() const { return ctx_ != nullptr; }

private:
    X509_STORE_CTX* ctx_;
    bool owned_;
    // A borrowed context may already point at the wrapper that owns it.
    void* previousSlot_ = nullptr;
};
