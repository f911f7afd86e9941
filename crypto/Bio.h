// Owner of a stream of the crypto library (memory or file BIO).
#pragma once

#include <openssl/bio.h>

#include <memory>

struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
