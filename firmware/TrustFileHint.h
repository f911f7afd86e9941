// What a technician reads when a trust file of the signature check is not
// there: its path and what belongs in it, instead of the crypto library's
// error queue.
#pragma once

#include <string>

// The line for the trust file at path (relative: its name under the trust
// root, one of FirmwareSignature::kTrustFiles).
std::string missingTrustFileLine(const std::string& path, const std::string& relative);
