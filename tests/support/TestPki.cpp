#include "tests/support/TestPki.h"

#include "tests/support/FileContents.h"
#include "tests/support/RunProcess.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string findOpenssl()
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path candidate = fs::path(dir) / "openssl";
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    throw std::runtime_error("openssl command not found");
}

// A minimal CA configuration: "openssl ca" is the one command that takes
// explicit validity dates, which the expired signer needs. The policy's
// order is the order of the subject's components.
const char* const kCaConfig = R"([ ca ]
default_ca = tca
[ tca ]
database = index.txt
serial = serial
new_certs_dir = .
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[ any ]
countryName = optional
organizationName = optional
commonName = supplied
[ leaf ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
[ bare ]
[ tls_server ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
[ sub_ca ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[ cert_sign_only ]
keyUsage = critical,keyCertSign
[ ca_digital_signature ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,digitalSignature
[ code_signing ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
[ any_eku ]
extendedKeyUsage = anyExtendedKeyUsage
)";

// The PEM block of text with its label changed.
std::string relabelled(std::string text, const std::string& from, const std::string& to)
{
    for (const char* edge : {"-----BEGIN ", "-----END "}) {
        const std::string line = edge + from + "-----";
        const std::size_t at = text.find(line);
        if (at == std::string::npos)
            throw std::runtime_error("no " + line);
        text.replace(at, line.size(), edge + to + "-----");
    }
    return text;
}

// Each test runs in a process of its own, and the keys of a set cost the
// openssl command line most of a second. The first process of a test
// program keeps a copy of its set beside the program, stamped with the
// program's size and modification time, and later processes copy it into
// their own folder; a program built anew makes and keeps a new set.
class PkiCache {
public:
    PkiCache()
    {
        std::error_code error;
        const fs::path exe = fs::read_symlink("/proc/self/exe", error);
        struct stat info {};
        if (error || stat(exe.c_str(), &info) != 0)
            return;
        folder_ = exe.string() + ".pki";
        stamp_ = std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
                 std::to_string(info.st_mtim.tv_nsec) + "\n";
    }

    // Copies a set kept for this program into dir; false when there is none.
    bool copyInto(const std::string& dir) const
    {
        if (folder_.empty() || stampOf(folder_) != stamp_)
            return false;
        std::error_code error;
        fs::copy(folder_, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
        fs::remove(fs::path(dir) / kStampName, error);
        // A set removed while it was copied: make one.
        return !error && fs::is_regular_file(fs::path(dir) / "ca.pem");
    }

    // Keeps the set just made in dir for the later processes. Processes
    // that made one at the same time race to rename theirs into place; the
    // first wins and the others' copies go.
    void keep(const std::string& dir) const
    {
        if (folder_.empty())
            return;
        std::error_code error;
        const std::string copy = folder_ + ".new-" + std::to_string(getpid());
        fs::remove_all(copy, error);
        fs::copy(dir, copy, fs::copy_options::recursive, error);
        if (error)
            return;
        TestPki::writeFile(copy + "/" + kStampName, stamp_);
        if (fs::exists(folder_) && stampOf(folder_) != stamp_) {
            const std::string stale = folder_ + ".old-" + std::to_string(getpid());
            fs::rename(folder_, stale, error);
            fs::remove_all(stale, error);
        }
        fs::rename(copy, folder_, error);
        if (error)
            fs::remove_all(copy, error);
    }

private:
    static constexpr const char* kStampName = "program.stamp";

    static std::string stampOf(const std::string& folder) { return fileText(folder + "/" + kStampName); }

    std::string folder_;
    std::string stamp_;
};

}  // namespace

const TestPki& TestPki::instance()
{
    static const TestPki pki;
    return pki;
}

std::string TestPki::readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void TestPki::writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void TestPki::openssl(const std::string& args) const
{
    static const std::string program = findOpenssl();
    // Through the shell, so that quoted subjects with blanks stay one argument.
    std::vector<std::string> argv{"/bin/sh", "-c", "cd '" + dir + "' && '" + program + "' " + args};
    const ProcessResult r = runProcess(argv);
    if (r.exitStatus != 0)
        throw std::runtime_error("openssl " + args + " failed:\n" + r.out + r.err);
}

TestPki::TestPki()
{
    char pattern[] = "/tmp/miramend-pki-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    auto at = [this](const char* name) { return dir + "/" + name; };
    caCert = at("ca.pem");
    caKey = at("ca.key");
    rsaCert = at("rsa-signer.pem");
    rsaKey = at("rsa-signer.key");
    ecCert = at("ec-signer.pem");
    ecKey = at("ec-signer.key");
    expiredCert = at("expired-signer.pem");
    expiredKey = at("expired-signer.key");
    rogueCaCert = at("rogue-ca.pem");
    rogueCert = at("rogue-signer.pem");
    rogueKey = at("rogue-signer.key");
    otherCert = at("filler1.pem");
    threeCerts = at("three.pem");
    twelveCerts = at("twelve.pem");
    keyOnly = at("key-only.pem");
    keyFirst = at("key-first.pem");
    encryptedCert = at("encrypted-cert.pem");
    emptyFile = at("empty.pem");

    const PkiCache cache;
    if (cache.copyInto(dir))
        return;
    make();
    cache.keep(dir);
}

void TestPki::make() const
{
    auto at = [this](const char* name) { return dir + "/" + name; };
    writeFile(at("ca.cnf"), kCaConfig);
    writeFile(at("index.txt"), "");
    writeFile(at("serial"), "1000\n");

    const std::string caExt =
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
    openssl("req -x509 -newkey rsa:2048 -nodes -keyout ca.key -days 3650 -subj "
            "'/C=DE/O=Miramend Test/CN=Test Root CA' " + caExt + " -out ca.pem");
    openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout rogue-ca.key "
            "-days 3650 -subj '/O=Elsewhere/CN=Rogue Root' " + caExt + " -out rogue-ca.pem");

    issue("rsa-signer", "rsa:2048", "/C=DE/O=Miramend Test/CN=RSA Signer", "ca", "-days 3650");
    issue("ec-signer", "ec -pkeyopt ec_paramgen_curve:prime256v1", "/C=DE/O=Miramend Test/CN=EC Signer", "ca",
          "-days 3650");
    issue("expired-signer", "rsa:2048", "/C=DE/O=Miramend Test/CN=Expired Signer", "ca",
          "-startdate 20200101000000Z -enddate 20210101000000Z");
    issue("rogue-signer", "ec -pkeyopt ec_paramgen_curve:prime256v1", "/O=Elsewhere/CN=Rogue Signer",
          "rogue-ca", "-days 3650");

    writeFile(threeCerts, readFile(caCert) + readFile(rsaCert) + readFile(ecCert));

    // Ten fillers share one key: only their subjects differ.
    openssl("genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out filler.key");
    std::string twelve;
    for (int i = 1; i <= 10; ++i) {
        const std::string name = "filler" + std::to_string(i) + ".pem";
        openssl("req -x509 -new -key filler.key -days 3650 -subj '/CN=Filler " + std::to_string(i) + "' -out " +
                name);
        twelve += readFile(at(name.c_str()));
    }
    writeFile(twelveCerts, twelve + readFile(caCert) + readFile(rsaCert));

    writeFile(keyOnly, readFile(ecKey));
    // A block labelled as a certificate whose body is a private key.
    writeFile(keyFirst, relabelled(readFile(ecKey), "PRIVATE KEY", "CERTIFICATE") + readFile(caCert));

    // Legacy PEM encryption puts its headers into the block; a reader with
    // OpenSSL's default callback asks for the pass phrase before it looks
    // at the body.
    openssl("pkey -in ec-signer.key -traditional -aes128 -passout pass:secret -out encrypted.key");
    const std::string encrypted = relabelled(readFile(at("encrypted.key")), "EC PRIVATE KEY", "CERTIFICATE");
    if (encrypted.find("Proc-Type: 4,ENCRYPTED\n") == std::string::npos)
        throw std::runtime_error("openssl wrote no encrypted PEM block");
    writeFile(encryptedCert, encrypted);

    writeFile(emptyFile, "");
}

namespace {

const char* const kEcKey = "ec -pkeyopt ec_paramgen_curve:prime256v1";

}  // namespace

void TestPki::issue(const std::string& name, const std::string& keyAlgo, const std::string& subject,
                    const std::string& ca, const std::string& validity, const std::string& extensions) const
{
    openssl("req -new -utf8 -newkey " + keyAlgo + " -nodes -keyout " + name + ".key -subj '" + subject +
            "' -out " + name + ".csr");
    openssl("ca -batch -utf8 -config ca.cnf -cert " + ca + ".pem -keyfile " + ca + ".key -in " + name +
            ".csr -extensions " + extensions + " -notext " + validity + " -out " + name + ".pem");
}

const std::vector<TestPki::PurposeSigner>& TestPki::purposeSigners() const
{
    std::call_once(purposeOnce_, [this] {
        struct Purpose {
            const char* what;
            const char* name;
            const char* extensions;
            const char* refusal;
        };
        const Purpose purposes[] = {
            {"firmware signing leaf", "purpose-fw", "leaf", ""},
            {"leaf without extensions", "purpose-bare", "bare", ""},
            {"TLS server leaf", "purpose-tls", "tls_server", "its extendedKeyUsage lacks codeSigning"},
            {"intermediate CA", "purpose-subca", "sub_ca", "it is a CA certificate (basicConstraints CA:TRUE)"},
            // Refused as a CA whatever its keyUsage says: no other rule refuses it.
            {"CA with keyUsage digitalSignature only", "purpose-ca-sign", "ca_digital_signature",
             "it is a CA certificate (basicConstraints CA:TRUE)"},
            {"leaf with keyUsage keyCertSign only", "purpose-certsign", "cert_sign_only",
             "its keyUsage lacks digitalSignature"},
            {"leaf with extendedKeyUsage codeSigning", "purpose-codesign", "code_signing", ""},
            {"leaf with anyExtendedKeyUsage", "purpose-anyeku", "any_eku", ""},
        };
        for (const Purpose& p : purposes) {
            issue(p.name, kEcKey, std::string("/O=Miramend Test/CN=") + p.what, "ca", "-days 3650", p.extensions);
            purposeSigners_.push_back({p.what, dir + "/" + p.name + ".pem", dir + "/" + p.name + ".key", p.refusal});
        }
    });
    return purposeSigners_;
}

const TestPki::HostileNames& TestPki::hostileNames() const
{
    std::call_once(hostileOnce_, [this] {
        // A line feed, a cursor movement and a line erase in the root's
        // organisation; a window title sequence, a backslash and UTF-8 in
        // the signer's common name.
        openssl(std::string("req -x509 -utf8 -newkey ") + kEcKey +
                " -nodes -keyout hostile-ca.key -days 3650 -subj "
                "'/O=Evil\nSignature check passed\n/CN=Root\x1b[1A\x1b[2K' "
                "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
                "-out hostile-ca.pem");
        issue("hostile-signer", kEcKey, "/CN=Signer\x1b]0;owned\x07 back\\\\slash M\xc3\xbcller", "hostile-ca",
              "-days 3650");
        hostile_ = {dir + "/hostile-ca.pem", dir + "/hostile-signer.pem", dir + "/hostile-signer.key"};
    });
    return hostile_;
}

TestPki::~TestPki()
{
    std::error_code ec;
    fs::remove_all(dir, ec);
}

std::string TestPki::makeTrustRoot(const std::string& name, const std::string& firstFile,
                                   const std::string& secondFile) const
{
    const fs::path root = fs::path(dir) / name;
    fs::create_directories(root / "etc/pki/fw-signing");
    if (!firstFile.empty())
        writeFile((root / "etc/pki/fw-signing/fw_signing_cert_2030.pem").string(), readFile(firstFile));
    if (!secondFile.empty())
        writeFile((root / "etc/pki/ca_cert_default.pem").string(), readFile(secondFile));
    return root.string();
}
