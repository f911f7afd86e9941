// A set of trusted certificates and chain verification against it, with a
// callable that watches every step of a verification.
#pragma once

#include "base/ErrorCode.h"
#include "crypto/X509Cert.h"
#include "crypto/X509StoreCtx.h"

#include <openssl/x509_vfy.h>

#include <functional>
#include <memory>
#include <string>

class X509Store {
public:
    // (the library's verdict for the step, 1 good or 0 bad; the run) -> verdict to use
    using VerifyCallback = std::function<int(int verdict, X509StoreCtx& ctx)>;

    X509Store();
    ~X509Store();
    // The store's data slot points at the wrapper, so it stays in place.
    X509Store(const X509Store&) = delete;
    X509Store& operator=(const X509Store&) = delete;

    // Borrowed from the store.
    X509_VERIFY_PARAM* verifyParams() const;
    // Adds verification flags (X509_V_FLAG_...).
    void setFlags(unsigned long flags);

    // Adds the first ten PEM certificates of the file.
    ErrorCode loadFile(const std::string& path);
    ErrorCode verify(const X509Cert& cert, VerifyCallback callback);

    X509_STORE* get() const { return store_.get(); }

    // The library's extra-data indices of this system, obtained once per
    // process; the process ends when the library has none to give.
    static int exIndex();
    static int ctxExIndex();

private:
    static int dispatch(int verdict, X509_STORE_CTX* ctx);

    struct Free {
        void operator()(X509_STORE* s) const { X509_STORE_free(s); }
    };
    std::unique_ptr<X509_STORE, Free> store_;
    VerifyCallback callback_;
};
