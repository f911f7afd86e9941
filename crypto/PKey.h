// Owner of one key of the crypto library.
#pragma once

#include <memory>

typedef struct evp_pkey_st EVP_PKEY;

class PKey {
public:
    PKey() = default;
    // Takes ownership of key (may be null).
    explicit PKey(EVP_PKEY* key);

    PKey(PKey&&) noexcept = default;
    PKey& operator=(PKey&&) noexcept = default;
    PKey(const PKey&) = delete;
    PKey& operator=(const PKey&) = delete;

    // Holds a key whose size in bits is not 0.
    bool isValid() const;
    EVP_PKEY* get() const { return key_.get(); }
    // Replaces the held key, taking ownership of the new one.
    void reset(EVP_PKEY* key = nullptr);

private:
    struct Free {
        void operator()(EVP_PKEY* key) const;
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
};
