#include "crypto/PKey.h"

#include <openssl/evp.h>

void PKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

PKey::PKey(EVP_PKEY* key) : key_(key) {}

bool PKey::isValid() const { return key_ && EVP_PKEY_get_bits(key_.get()) != 0; }

void PKey::reset(EVP_PKEY* key) { key_.reset(key); }
