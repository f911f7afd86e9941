#include "firmware/SignerPurpose.h"

#include "base/diag_api.h"

#include <openssl/x509v3.h>

namespace {

ErrorCode refuse(const char* rule)
{
    DIAG_AT(kDiagFirmware, kLogError, "Key certificate may not sign firmware: %s", rule);
    return err::firmware::kUntrustedCertificate;
}

}  // namespace

ErrorCode checkSignerPurpose(const X509Cert& signer)
{
    // Extensions that do not decode leave their bits unknown.
    if (signer.hasInvalidExtensions())
        return refuse("its extensions do not decode");
    if (signer.isCa())
        return refuse("it is a CA certificate (basicConstraints CA:TRUE)");
    if (const std::optional<std::uint32_t> usage = signer.keyUsage(); usage && (*usage & KU_DIGITAL_SIGNATURE) == 0)
        return refuse("its keyUsage lacks digitalSignature");
    if (const std::optional<std::uint32_t> extended = signer.extendedKeyUsage();
        extended && (*extended & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0)
        return refuse("its extendedKeyUsage lacks codeSigning");
    return err::kSuccess;
}
