#include "crypto/X509Name.h"

#include <openssl/bio.h>

static_assert(X509Name::kEscapeFlags == (ASN1_STRFLGS_ESC_CTRL | ASN1_STRFLGS_ESC_MSB));
static_assert(X509Name::kDefaultFlags == XN_FLAG_ONELINE);
static_assert((X509Name::kDefaultFlags & X509Name::kEscapeFlags) == X509Name::kEscapeFlags);

namespace {

X509_NAME* copyName(const X509_NAME* name)
{
    return name != nullptr ? X509_NAME_dup(name) : nullptr;
}

}  // namespace

X509Name::X509Name(const X509_NAME* name) : name_(copyName(name)) {}

X509Name::X509Name(const X509Name& other) : name_(copyName(other.name_.get())) {}

X509Name& X509Name::operator=(const X509Name& other)
{
    if (this != &other)
        name_.reset(copyName(other.name_.get()));
    return *this;
}

std::string X509Name::toString(std::uint32_t flags) const
{
    if (!name_)
        return {};
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (!out || X509_NAME_print_ex(out.get(), name_.get(), 0, flags) < 0)
        return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    if (length <= 0 || data == nullptr)
        return {};
    return std::string(data, static_cast<std::size_t>(length));
}
