/*
 * Feeds one-partition firmware files with varied headers to the Validate pass and checks the
 * returned code, the captured log and the verbose report. Each test fills a FirmwareFileHeader,
 * has fileWith turn it into bytes and gives those to validate, which uses a new reader per call.
 * Two tables separate malformed headers, which fail under both flag sets tried, from mismatches
 * with the running unit, which a single flag turns into a pass. The loops clear the log between
 * runs, so that an earlier message can't satisfy a later check.
 */
#include "FirmwareTestSupport.h"

#include "firmware/Firmware.h"
#include "tools/fwpack/FirmwareWriter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// The single 32-byte partition is well formed, so the header decides the result. VerboseReport
// hashes the same pattern(32, 1); change both together.
ByteBuffer fileWith(const FirmwareFileHeader& header)
{
    FirmwareWriter writer(header);
    writer.addPartition(1, 0, pattern(32, 1));
    return writer.build();
}

// Without out, the report goes to a local sink instead of the reader's default stream. The
// consumer is empty, so only the code, the log and the report can be observed.
ErrorCode validate(const ByteBuffer& file, FirmwareFlags flags, std::ostream* out = nullptr)
{
    std::ostringstream sink;
    Firmware reader(out ? *out : sink);
    return reader.process(ReadPass::Validate, flags, file.data(), file.size(), {});
}

struct Fatal {
    const char* name;
    // Runs before the file is built. The NUL case splits its literal because "\0401" would read as
    // the octal escape \040 and a '1'; the length 6 keeps the characters behind the NUL.
    void (*apply)(FirmwareFileHeader& h);
    ErrorCode code;
    const char* message;
};

// Malformed headers fail whatever the flags.
const Fatal kFatal[] = {
    {"magic", [](FirmwareFileHeader&) {}, err::firmware::kCorrupted, "Firmware magic not found."},
    {"header version", [](FirmwareFileHeader& h) { h.headerVersion = 3; }, err::firmware::kFormatNotSupported,
     "Firmware header version not supported."},
    {"letter in version", [](FirmwareFileHeader& h) { h.version = "04a401"; }, err::firmware::kCorrupted,
     "Cannot get the version from the firmware file."},
    {"NUL in version", [](FirmwareFileHeader& h) { h.version = std::string("04\0" "401", 6); },
     err::firmware::kCorrupted, "Cannot get the version from the firmware file."},
    {"short version", [](FirmwareFileHeader& h) { h.version = "0404"; }, err::firmware::kCorrupted,
     "Cannot get the version from the firmware file."},
    {"trailing letter in minimum", [](FirmwareFileHeader& h) { h.minimumVersion = "04040x"; },
     err::firmware::kCorrupted, "Cannot get the minimum required version from the firmware file."},
};

TEST(ValidateHeader, MalformedHeadersFailWhateverTheFlags)
{
    LogCapture log;
    for (const auto& fatal : kFatal) {
        SCOPED_TRACE(fatal.name);
        FirmwareFileHeader header;
        fatal.apply(header);
        ByteBuffer file = fileWith(header);
        // The table entry leaves the header alone, so the finished bytes are changed instead.
        // Refreshing the digest afterwards keeps a checksum mismatch from being the cause of the
        // failure.
        if (std::string(fatal.name) == "magic") {
            file[20] = 'X';
            refreshFileDigest(file);
        }
        for (FirmwareFlags flags : {0u, 0x1Du}) {
            log.clear();
            EXPECT_EQ(validate(file, flags), fatal.code);
            EXPECT_TRUE(log.hasError(fatal.message)) << log.all();
        }
    }
}

struct Mismatch {
    const char* name;
    void (*apply)(FirmwareFileHeader& h);
    // Must be AcceptIncompatible or AcceptOtherHardware, since the test derives the opposite flag
    // from it.
    FirmwareFlags accepting;
    const char* message;
};

// The running version is 4.4.1, so a minimum of "040402" (4.4.2) is just too high. The whitelist
// case fails because the own id is 0 and only 1 and 2 are listed.
const Mismatch kMismatches[] = {
    {"minimum above own version", [](FirmwareFileHeader& h) { h.minimumVersion = "040402"; },
     FirmwareFlag::AcceptIncompatible, "Can't upgrade to the provided firmware."},
    {"OEM", [](FirmwareFileHeader& h) { h.oem = "acme"; }, FirmwareFlag::AcceptIncompatible, "OEM mismatch"},
    {"product", [](FirmwareFileHeader& h) { h.product = "socmend2"; }, FirmwareFlag::AcceptIncompatible,
     "Product type mismatch"},
    {"platform", [](FirmwareFileHeader& h) { h.platform = "quill"; }, FirmwareFlag::AcceptIncompatible,
     "Platform type mismatch"},
    {"combined platform", [](FirmwareFileHeader& h) { h.platform = "quill_combined"; },
     FirmwareFlag::AcceptIncompatible, "Platform type mismatch"},
    {"whitelist without own id", [](FirmwareFileHeader& h) { h.whitelist = {1, 2}; },
     FirmwareFlag::AcceptOtherHardware, "Hardware not compatible"},
};

TEST(ValidateHeader, EachMismatchFailsUnlessItsOwnFlagAcceptsIt)
{
    LogCapture log;
    for (const auto& mismatch : kMismatches) {
        SCOPED_TRACE(mismatch.name);
        FirmwareFileHeader header;
        mismatch.apply(header);
        const ByteBuffer file = fileWith(header);
        // XOR with both flags leaves the one that isn't accepting: AcceptIncompatible ^
        // (AcceptIncompatible | AcceptOtherHardware) gives AcceptOtherHardware. The first run thus
        // shows that the wrong flag doesn't help.
        const FirmwareFlags other = mismatch.accepting ^ (FirmwareFlag::AcceptIncompatible |
                                                          FirmwareFlag::AcceptOtherHardware);

        log.clear();
        EXPECT_EQ(validate(file, other | FirmwareFlag::AcceptUnsigned), err::firmware::kIncompatible);
        EXPECT_TRUE(log.hasError(mismatch.message)) << log.all();

        log.clear();
        std::ostringstream report;
        EXPECT_EQ(validate(file, mismatch.accepting | FirmwareFlag::Verbose, &report), 0u);
        EXPECT_TRUE(log.lines().empty()) << "an accepted mismatch is silent\n" << log.all();
        // Accepting changes the result only; the report still says that the file doesn't fit.
        EXPECT_NE(report.str().find("Compatible: no\n"), std::string::npos) << report.str();
    }
}

TEST(ValidateHeader, ValuesThatPass)
{
    LogCapture log;
    FirmwareFileHeader header;
    header.minimumVersion = " 40401";  // leading blank reads as 40401
    header.blacklist = {1, 2, 3};      // the own id 0 can never be listed
    std::ostringstream report;
    EXPECT_EQ(validate(fileWith(header), FirmwareFlag::Verbose, &report), 0u) << log.all();
    EXPECT_NE(report.str().find("Compatible: yes\n"), std::string::npos);
    EXPECT_NE(report.str().find("Min. required version: 4.4.1.0-0\n"), std::string::npos) << report.str();
}

TEST(ValidateHeader, AllMismatchesAreCheckedAndLogged)
{
    LogCapture log;
    FirmwareFileHeader header;
    header.oem = "acme";
    header.whitelist = {5};
    // Both messages must come from this one run: neither mismatch may end the checks before the
    // other is found.
    EXPECT_EQ(validate(fileWith(header), 0), err::firmware::kIncompatible);
    EXPECT_TRUE(log.has("OEM mismatch"));
    EXPECT_TRUE(log.has("Hardware not compatible"));
}

TEST(ValidateHeader, VerboseReport)
{
    LogCapture log;
    FirmwareFileHeader header;
    header.version = "050607";
    header.minimumVersion = "040402";
    header.fourth = 3;
    header.build = 99;
    header.oem = "acme";
    header.product = "other";
    header.platform = "quill_combined";
    header.whitelist = {0x11, 0xA0};
    header.blacklist = {0x42};
    std::ostringstream report;
    EXPECT_EQ(validate(fileWith(header),
                       FirmwareFlag::Verbose | FirmwareFlag::AcceptIncompatible | FirmwareFlag::AcceptOtherHardware,
                       &report),
              0u);
    EXPECT_EQ(report.str(),
              "Current version: 4.4.1.1-53217\n"
              "New version: 5.6.7.3-99\n"
              "Min. required version: 4.4.2.0-0\n"
              "OEM provided: acme\n"
              "OEM required: <none>\n"
              "Product provided: other\n"
              "Product required: socmend\n"
              "Platform provided: quill_combined\n"
              "Platform required: x86windows or quill_combined\n"
              "Hardware id: 0x00\n"
              "Hardware id whitelist: 0x11 0xa0 \n"
              "Hardware id blacklist: 0x42 \n"
              "Compatible: no\n"
              "Part: type=1  subtype=0  len=32       md5=" +
                  [] {
                      const ByteBuffer data = pattern(32, 1);
                      std::uint8_t md5[16];
                      md5Into(data.data(), data.size(), md5);
                      std::string hex;
                      for (auto b : md5) {
                          char two[3];
                          std::snprintf(two, sizeof two, "%02x", b);
                          hex += two;
                      }
                      return hex;
                  }() + "\n");
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST(ValidateHeader, ReportOfAnEmptyHeaderShowsPlaceholders)
{
    LogCapture log;
    FirmwareFileHeader header;
    header.product = "";
    header.platform = "";
    std::ostringstream report;
    // AcceptOtherHardware isn't needed: with no ids set, the whitelist admits all hardware, as the
    // report line checked last shows.
    EXPECT_EQ(validate(fileWith(header), FirmwareFlag::Verbose | FirmwareFlag::AcceptIncompatible, &report), 0u);
    const std::string text = report.str();
    EXPECT_NE(text.find("Product provided: <none>\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Platform provided: <none>\nPlatform required: x86windows\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Hardware id whitelist: <all>\nHardware id blacklist: empty\n"), std::string::npos) << text;
}

}  // namespace
