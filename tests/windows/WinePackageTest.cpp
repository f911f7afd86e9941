// The Windows packages as a technician meets them: scripts/package-windows.sh
// makes them from the Windows build, signed with a throwaway certificate and
// carrying a site's two trust files; the installer runs silently in a fresh
// Wine prefix, the installed program recovers a simulated unit with
// --require-signature, and the uninstaller leaves only the trust files; the
// zip works from a folder whose name is not ASCII. Run by
// scripts/test-windows.sh, which names the Windows build (MIRAMEND_WINDOWS_BUILD)
// and the fresh prefix (WINEPREFIX).
#include "tests/support/TestPki.h"
#include "tests/windows/WineRun.h"
#include "tools/fwpack/FirmwareSigner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>

namespace fs = std::filesystem;

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

ProcessOptions options(int timeoutSeconds, const std::map<std::string, std::string>& env = {})
{
    ProcessOptions o;
    o.timeoutSeconds = timeoutSeconds;
    o.env = env;
    return o;
}

// Packages made by the packaging script into their own folder.
struct Packages {
    ProcessResult script;
    std::string zip;
    std::string installer;
    std::string exe;
};

// Throwaway code-signing credentials in the forms the script takes.
struct Signer {
    std::string cert;
    std::string key;
    std::string pkcs12;
    std::string passFile;
};

const Signer& throwawaySigner()
{
    static Signer signer;
    static std::once_flag once;
    std::call_once(once, [] {
        const TestPki& pki = TestPki::instance();
        pki.openssl("req -x509 -newkey rsa:2048 -nodes -keyout codesign.key -out codesign.pem -days 2 "
                    "-subj '/CN=miramend throwaway code signing' -addext extendedKeyUsage=codeSigning "
                    "-addext keyUsage=digitalSignature 2>/dev/null");
        TestPki::writeFile(pki.dir + "/codesign.pass", "throwaway\n");
        pki.openssl("pkcs12 -export -inkey codesign.key -in codesign.pem -out codesign.p12 -passout pass:throwaway");
        signer = {pki.dir + "/codesign.pem", pki.dir + "/codesign.key", pki.dir + "/codesign.p12",
                  pki.dir + "/codesign.pass"};
    });
    return signer;
}

Packages makePackages(const std::string& outDir, const std::vector<std::string>& options)
{
    std::vector<std::string> argv = {environment("MIRAMEND_SOURCE_DIR") + "/scripts/package-windows.sh"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(environment("MIRAMEND_WINDOWS_BUILD"));
    argv.push_back(outDir);
    ProcessOptions processOptions;
    processOptions.timeoutSeconds = 300;
    // Options only: variables the caller's shell may hold must not sign here.
    processOptions.unsetEnv = {"MIRAMEND_SIGN_CERT", "MIRAMEND_SIGN_KEY", "MIRAMEND_SIGN_PKCS12",
                               "MIRAMEND_SIGN_PASS_FILE", "MIRAMEND_TRUST_CERT", "MIRAMEND_TRUST_CA",
                               "MIRAMEND_DRIVER_CATALOG"};
    Packages p{runProcess(argv, processOptions), "", "", outDir + "/miramend.exe"};
    if (fs::is_directory(outDir)) {
        for (const auto& entry : fs::directory_iterator(outDir)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with("-windows-x64.zip"))
                p.zip = entry.path().string();
            if (name.ends_with("-setup.exe"))
                p.installer = entry.path().string();
        }
    }
    return p;
}

// Signed with the throwaway key and carrying TestPki's trust files: made
// once, for the installer and the zip tests.
const Packages& releasePackages()
{
    static Packages packages;
    static std::once_flag once;
    std::call_once(once, [] {
        const TestPki& pki = TestPki::instance();
        const Signer& signer = throwawaySigner();
        packages = makePackages(pki.dir + "/release", {"--cert", signer.cert, "--key", signer.key, "--trust-cert",
                                                       pki.rsaCert, "--trust-ca", pki.caCert});
    });
    return packages;
}

ProcessResult verifySignature(const std::string& file)
{
    return runProcess({"/usr/bin/env", "osslsigncode", "verify", "-CAfile", throwawaySigner().cert, "-in", file});
}

class WinePackage : public WineRun {
protected:
    void SetUp() override
    {
        WineRun::SetUp();
        if (IsSkipped())
            return;
        if (environment("MIRAMEND_WINDOWS_BUILD").empty() || environment("WINEPREFIX").empty())
            GTEST_SKIP() << "MIRAMEND_WINDOWS_BUILD and WINEPREFIX name no Windows build and Wine prefix";
    }

    // The path under the Wine prefix of a Windows path on drive C:.
    static std::string onDriveC(const std::string& windowsPath)
    {
        std::string unixPath = environment("WINEPREFIX") + "/drive_c/" + windowsPath;
        std::replace(unixPath.begin(), unixPath.end(), '\\', '/');
        return unixPath;
    }

    ProcessResult regQuery(const std::string& key, const std::string& value)
    {
        return runProcess({wine_, "reg", "query", key, "/v", value});
    }

    // A signed firmware file recovered through the COM port by exe_ with
    // these options: the signature is checked and the flash written.
    void expectSignedRecovery(const std::vector<std::string>& options)
    {
        prepareFlash(32u << 20);
        const TestPki& pki = TestPki::instance();
        const std::string fw = "Z:" + writeFile("fw.bin", signedSecureUnitFirmware(pki.rsaKey, pki.rsaCert));
        const std::string device = startAt91(kSecureUnitArgs);
        ASSERT_FALSE(device.empty()) << simulatorLog();
        mapComPort(device);
        std::vector<std::string> args = options;
        args.insert(args.end(), {wineComPort(), fw});
        const ProcessResult r = runWindowsMiramend(args, "y\n\n");
        EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Signature check passed\n"), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find(kSuccessText), std::string::npos) << r.out;
        simulator_.reset();
        expectFlash(boardLayout(kSecureUnitBoard), secureUnitSlots());
    }
};

// The one line that says whether the packages are signed, and signatures
// that osslsigncode accepts against the throwaway certificate, for either
// form of key; without one nothing carries a signature.
TEST_F(WinePackage, ExecutableAndInstallerAreSignedWithTheGivenKey)
{
    const Signer& signer = throwawaySigner();
    const auto madeWith = [this](const char* folder, const std::vector<std::string>& options) {
        return [=, this] { return makePackages(path(folder), options); };
    };
    struct Case {
        const char* what;
        std::function<Packages()> make;
        const char* line;
        bool isSigned;
    };
    const Case cases[] = {
        {"PEM", [] { return releasePackages(); }, "signed executable, installer and uninstaller", true},
        {"PKCS#12", madeWith("p12", {"--pkcs12", signer.pkcs12, "--pass-file", signer.passFile}),
         "signed executable, installer and uninstaller", true},
        {"none", madeWith("unsigned", {}),
         "no code-signing certificate given: executable, installer and uninstaller are NOT signed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Packages p = c.make();
        ASSERT_EQ(p.script.exitStatus, 0) << p.script.out << p.script.err;
        EXPECT_NE(p.script.out.find(std::string("package-windows.sh: ") + c.line + "\n"), std::string::npos)
            << p.script.out;
        ASSERT_FALSE(p.zip.empty());
        ASSERT_FALSE(p.installer.empty());
        for (const std::string& file : {p.exe, p.installer}) {
            const ProcessResult verified = verifySignature(file);
            EXPECT_EQ(verified.exitStatus == 0, c.isSigned) << file << "\n" << verified.out << verified.err;
        }
    }
}

// A silent install into a fresh prefix lays out the program, its trust
// files, the console shortcut, the event source and the uninstall entry;
// the installed program recovers with the trust files it finds there and
// reads its own resources; a silent uninstall takes everything away but the
// trust files.
TEST_F(WinePackage, InstalledProgramRecoversAndUninstallKeepsTheTrustFiles)
{
    const Packages& p = releasePackages();
    ASSERT_EQ(p.script.exitStatus, 0) << p.script.out << p.script.err;
    const std::string installDir = "Program Files\\miramend";
    const std::string windowsExe = "C:\\" + installDir + "\\miramend.exe";
    const std::string shortcut = "ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\miramend\\miramend.lnk";
    const std::string uninstallKey = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\miramend";
    const std::string eventSourceKey = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\miramend.exe";
    const std::vector<std::string> trustFiles = {installDir + "\\etc\\pki\\fw-signing\\fw_signing_cert_2030.pem",
                                                 installDir + "\\etc\\pki\\ca_cert_default.pem"};
    const std::vector<std::string> installed = {installDir + "\\miramend.exe", installDir + "\\README.txt",
                                                installDir + "\\uninstall.exe", installDir + "\\etc\\pki\\README.txt",
                                                installDir + "\\driver\\miramend-am62.inf", shortcut};
    ASSERT_FALSE(fs::exists(onDriveC(installDir))) << "the Wine prefix is not fresh";

    const ProcessResult install = runProcess({wine_, p.installer, "/S"}, options(300));
    ASSERT_EQ(install.exitStatus, 0) << install.out << install.err;
    for (const std::string& file : installed)
        EXPECT_TRUE(fs::is_regular_file(onDriveC(file))) << file;
    EXPECT_EQ(TestPki::readFile(onDriveC(trustFiles[0])), TestPki::readFile(TestPki::instance().rsaCert));
    EXPECT_EQ(TestPki::readFile(onDriveC(trustFiles[1])), TestPki::readFile(TestPki::instance().caCert));
    // The uninstaller was signed as makensis wrote it.
    const ProcessResult uninstallerSigned = verifySignature(onDriveC(installDir + "\\uninstall.exe"));
    EXPECT_EQ(uninstallerSigned.exitStatus, 0) << uninstallerSigned.out << uninstallerSigned.err;
    const ProcessResult messageFile = regQuery(eventSourceKey, "EventMessageFile");
    EXPECT_EQ(messageFile.exitStatus, 0) << messageFile.err;
    EXPECT_NE(messageFile.out.find(windowsExe), std::string::npos) << messageFile.out;
    const ProcessResult uninstallString = regQuery(uninstallKey, "UninstallString");
    EXPECT_EQ(uninstallString.exitStatus, 0) << uninstallString.err;
    EXPECT_NE(uninstallString.out.find("C:\\" + installDir + "\\uninstall.exe"), std::string::npos)
        << uninstallString.out;

    // Its version information, icon, manifest and message table, and the
    // shortcut's command, as Windows reads them from the installed files.
    const ProcessResult resources =
        runProcess({wine_, environment("MIRAMEND_WINDOWS_BUILD") + "/tests/windows/windows_resource_tests.exe"},
                   options(120, {{"MIRAMEND_EXE_UNDER_TEST", windowsExe},
                                 {"MIRAMEND_SHORTCUT_UNDER_TEST", "C:\\" + shortcut}}));
    EXPECT_EQ(resources.exitStatus, 0) << resources.out << resources.err;
    EXPECT_NE(resources.out.find("[  PASSED  ]"), std::string::npos) << resources.out;
    EXPECT_EQ(resources.out.find("SKIPPED"), std::string::npos) << resources.out;

    // The compiled-in trust root is where the installer put the files.
    exe_ = windowsExe;
    expectSignedRecovery({"--require-signature"});

    const ProcessResult uninstall = runProcess({wine_, "C:\\" + installDir + "\\uninstall.exe", "/S"});
    EXPECT_EQ(uninstall.exitStatus, 0) << uninstall.out << uninstall.err;
    // The uninstaller runs on from a copy of itself; wait for it to end.
    runProcess({wineserver_, "-w"}, options(120));
    for (const std::string& file : installed)
        EXPECT_FALSE(fs::exists(onDriveC(file))) << file;
    EXPECT_FALSE(fs::exists(onDriveC("ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\miramend")));
    EXPECT_NE(regQuery(eventSourceKey, "EventMessageFile").exitStatus, 0);
    EXPECT_NE(regQuery(uninstallKey, "UninstallString").exitStatus, 0);
    for (const std::string& file : trustFiles)
        EXPECT_TRUE(fs::is_regular_file(onDriveC(file))) << file;
}

// Unpacked anywhere, even into a folder whose name is not ASCII, the zip's
// program recovers with its own trust files named by --trust-root.
TEST_F(WinePackage, ZipInAFolderWithANonAsciiNameRecoversWithItsTrustRoot)
{
    const Packages& p = releasePackages();
    ASSERT_EQ(p.script.exitStatus, 0) << p.script.out << p.script.err;
    const std::string folder = path("Prüfplatz 固件");
    const ProcessResult unzipped = runProcess({"/usr/bin/env", "unzip", "-q", p.zip, "-d", folder});
    ASSERT_EQ(unzipped.exitStatus, 0) << unzipped.out << unzipped.err;
    std::string unpacked;
    for (const auto& entry : fs::directory_iterator(folder))
        unpacked = entry.path().string();
    for (const char* file : {"miramend.exe", "README.txt", "etc/pki/README.txt", "etc/pki/ca_cert_default.pem",
                             "etc/pki/fw-signing/fw_signing_cert_2030.pem", "driver/miramend-am62.inf"})
        EXPECT_TRUE(fs::is_regular_file(unpacked + "/" + file)) << file;
    std::string trustRoot = "Z:" + unpacked;
    std::replace(trustRoot.begin(), trustRoot.end(), '/', '\\');
    exe_ = unpacked + "/miramend.exe";
    expectSignedRecovery({"--trust-root", trustRoot});
}

}  // namespace
