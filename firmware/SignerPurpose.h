// Whether a certificate's key may sign firmware at all. A chain to the trust
// files says who vouches for the key; a CA that also certifies TLS servers
// or other CAs vouches for keys that were never meant to sign firmware. The
// extensions of the signer certificate say what its key is for.
#pragma once

#include "base/ErrorCode.h"
#include "crypto/X509Cert.h"

// 0 when signer may sign firmware: no CA (basicConstraints CA:TRUE), a
// keyUsage, where present, with digitalSignature, an extendedKeyUsage, where
// present, with codeSigning or anyExtendedKeyUsage. A certificate without
// these extensions may sign. Otherwise one error line names the rule that
// failed and the result is err::firmware::kUntrustedCertificate.
ErrorCode checkSignerPurpose(const X509Cert& signer);
