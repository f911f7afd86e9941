// A distinguished name of a certificate and its text form.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>

class X509Name {
public:
    // Names come from certificates anyone can make: control characters and
    // bytes outside printable ASCII are written as \XX, so that no name can
    // move the cursor or draw text of its own on a terminal
    // (ASN1_STRFLGS_ESC_CTRL | ASN1_STRFLGS_ESC_MSB). A backslash in a name
    // is then written doubled.
    static constexpr std::uint32_t kEscapeFlags = 0x6;
    // One line, ", " between components, " = " between type and value,
    // escaped as above (XN_FLAG_ONELINE).
    static constexpr std::uint32_t kDefaultFlags = 0x82031F;

    // Keeps a copy of name; a null name gives an empty one.
    explicit X509Name(const X509_NAME* name);
    X509Name(const X509Name& other);
    X509Name& operator=(const X509Name& other);
    X509Name(X509Name&&) noexcept = default;
    X509Name& operator=(X509Name&&) noexcept = default;

    // The name printed with X509_NAME_print_ex flags; empty when printing fails.
    std::string toString(std::uint32_t flags = kDefaultFlags) const;

    const X509_NAME* get() const { return name_.get(); }

private:
    struct Free {
        void operator()(X509_NAME* n) const { X509_NAME_free(n); }
    };
    std::unique_ptr<X509_NAME, Free> name_;
};
