#include "firmware/TrustFileHint.h"

#include "base/StringHelpers.h"

namespace {

struct TrustFileRole {
    const char* relative;
    const char* contents;
};

// In the order of FirmwareSignature::kTrustFiles.
constexpr TrustFileRole kRoles[] = {
    {"etc/pki/fw-signing/fw_signing_cert_2030.pem",
     "the PEM certificate of the authority that certifies firmware signing keys"},
    {"etc/pki/ca_cert_default.pem", "the PEM certificate of the root authority above it"},
};

}  // namespace

std::string missingTrustFileLine(const std::string& path, const std::string& relative)
{
    const char* contents = "PEM certificates of the firmware signing authorities";
    for (const TrustFileRole& role : kRoles) {
        if (relative == role.relative)
            contents = role.contents;
    }
    return format("Trust file %s is missing: it must hold %s, as your firmware supplier gives it.", path.c_str(),
                  contents);
}
