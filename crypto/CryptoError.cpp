#include "crypto/CryptoError.h"

#include "base/StringHelpers.h"

#include <openssl/err.h>

#include <cstring>

namespace {

std::string reasonText(unsigned long entry)
{
    const int reason = ERR_GET_REASON(entry);
    if (ERR_SYSTEM_ERROR(entry)) {
        char buffer[128];
        // GNU strerror_r may return a static text instead of filling the buffer.
        const char* text = strerror_r(reason, buffer, sizeof buffer);
        if (text != nullptr && *text != '\0')
            return text;
        return format("reason(%d)", reason);
    }
    if (const char* text = ERR_reason_error_string(entry))
        return text;
    return format("reason(%d)", reason);
}

}  // namespace

std::string cryptoErrorText()
{
    std::string text;
    for (unsigned long entry = ERR_get_error(); entry != 0; entry = ERR_get_error()) {
        if (!text.empty())
            text += '\n';
        if (const char* library = ERR_lib_error_string(entry))
            text += library;
        else
            appendFormat(text, "lib(%d)", ERR_GET_LIB(entry));
        text += ':';
        text += reasonText(entry);
    }
    return text;
}
