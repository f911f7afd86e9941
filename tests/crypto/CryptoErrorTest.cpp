#include "crypto/CryptoError.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

TEST(CryptoErrorText, JoinsEveryQueuedEntryOldestFirstAndEmptiesTheQueue)
{
    ERR_clear_error();
    ERR_raise(ERR_LIB_SYS, ENOENT);
    ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    ERR_raise(120, 77);  // a library and reason the crypto library has no text for
    const std::string expected = std::string("system library:") + std::strerror(ENOENT) + "\n" +
                                 "digital envelope routines:unsupported algorithm\n" + "lib(120):reason(77)";
    EXPECT_EQ(cryptoErrorText(), expected);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(cryptoErrorText(), "");
}

TEST(CryptoErrorText, KnownLibraryWithUnknownReasonShowsTheNumber)
{
    ERR_clear_error();
    ERR_raise(ERR_LIB_EVP, 4000);
    EXPECT_EQ(cryptoErrorText(), "digital envelope routines:reason(4000)");
}
