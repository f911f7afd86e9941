// Keys and certificates made by the openssl command line in a temporary
// folder, for the certificate and signature tests: made by the first process
// of a test program and copied by the later ones (see PkiCache).
#pragma once

#include <mutex>
#include <string>
#include <vector>

class TestPki {
public:
    // The process's set, made on first use; the folder goes away at exit.
    static const TestPki& instance();

    std::string dir;          // the temporary folder
    std::string caCert;       // self-signed root, "Test Root CA"
    std::string caKey;
    std::string rsaCert;      // RSA 2048 signer issued by the root
    std::string rsaKey;
    std::string ecCert;       // P-256 signer issued by the root
    std::string ecKey;
    std::string expiredCert;  // RSA signer issued by the root, valid 2020 only
    std::string expiredKey;
    std::string rogueCaCert;  // a second self-signed root nobody trusts
    std::string rogueCert;    // EC signer issued by the untrusted root
    std::string rogueKey;
    std::string otherCert;    // a self-signed certificate that issued nothing here
    std::string threeCerts;   // root, RSA signer, EC signer
    std::string twelveCerts;  // ten unrelated self-signed certificates, then the root, then the RSA signer
    std::string keyFirst;     // a certificate block whose body is a private key, then the root
    std::string keyOnly;      // only a private key
    std::string encryptedCert;  // a CERTIFICATE block with "Proc-Type: 4,ENCRYPTED" headers (pass phrase "secret")
    std::string emptyFile;

    // Signers issued by the root whose extensions say different things
    // about what their key is for; refusal is the rule an error line names,
    // empty where the key may sign firmware. Made on first use.
    struct PurposeSigner {
        std::string what;
        std::string cert;
        std::string key;
        std::string refusal;
    };
    const std::vector<PurposeSigner>& purposeSigners() const;

    // A root and a signer issued by it whose names carry line feeds,
    // terminal escape sequences, a backslash and UTF-8; the root's name
    // draws a false verdict on a terminal that is not told otherwise.
    // Made on first use.
    struct HostileNames {
        std::string caCert;
        std::string cert;
        std::string key;
    };
    const HostileNames& hostileNames() const;

    // Runs the openssl command line with these arguments in the folder;
    // throws with its output when it fails.
    void openssl(const std::string& args) const;
    // Makes a trust tree under dir/name: etc/pki/fw-signing/fw_signing_cert_2030.pem
    // holding firstFile's content and etc/pki/ca_cert_default.pem holding
    // secondFile's; an empty name leaves that file out. Returns the root.
    std::string makeTrustRoot(const std::string& name, const std::string& firstFile,
                              const std::string& secondFile) const;

    static std::string readFile(const std::string& path);
    static void writeFile(const std::string& path, const std::string& content);

    ~TestPki();

private:
    TestPki();
    // Makes the set named above in dir.
    void make() const;
    // Issues name.pem (key name.key, new) for subject by the CA ca.pem with
    // the extensions section of the CA configuration.
    void issue(const std::string& name, const std::string& keyAlgo, const std::string& subject,
               const std::string& ca, const std::string& validity, const std::string& extensions = "leaf") const;

    mutable std::once_flag purposeOnce_;
    mutable std::vector<PurposeSigner> purposeSigners_;
    mutable std::once_flag hostileOnce_;
    mutable HostileNames hostile_;
};
