#include "crypto/CryptoError.h"

#include "base/StringHelpers.h"
#include "base/SystemErrorText.h"

#include <openssl/err.h>

#include <cstring>

namespace {

std::string reasonText(unsigned long entry)
{
    const int reason = ERR_GET_REASON(entry);
    if (ERR_SYSTEM_ERROR(entry)) {
        char buffer[128];
        crtErrorText(reason, buffer, sizeof buffer);
        return buffer;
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
