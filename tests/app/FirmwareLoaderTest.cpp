// Reading the firmware file: the size limit, and the file handed on only
// after its structure and digests were checked; a pipe read to its end.
#include "app/FirmwareLoader.h"
#include "base/Diag.h"
#include "tests/support/StderrCapture.h"
#include "tools/fwpack/FirmwareWriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

class FirmwareLoading : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/miramend-load-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory_ = pattern;
        diagSetVerboseFlags(0, 0xFFFFFFFFu);
        diagSetAllLevels(kLogWarning);
        diagSetConsoleLevel(kLogWarning);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::string directory_;
};

// A valid firmware file of exactly size bytes: one partition fills it.
ByteBuffer firmwareOfSize(std::size_t size)
{
    FirmwareWriter writer;
    const std::size_t overhead = FirmwareWriter::kHeaderSize + FirmwareWriter::kPartitionHeaderSize;
    ByteBuffer data(size - overhead);
    for (std::size_t i = 0; i < data.size(); i += 4096)
        data[i] = static_cast<std::uint8_t>(i >> 12);
    writer.addPartition(1, 0, std::move(data));
    return writer.build();
}

TEST_F(FirmwareLoading, SizeLimitIsSixtyFourMiBInclusive)
{
    struct Case {
        const char* what;
        std::size_t size;
        bool valid;  // a well-formed firmware file, else zeros
        bool loaded;
        std::string log;
    } cases[] = {
        {"exactly 64 MiB", 64 * kMiB, true, true, ""},
        {"one byte more", 64 * kMiB + 1, false, false,
         "[ERR]:Firmare file must not be larger than 67108864 bytes\n"},
        {"a small file", 4096, true, true, ""},
        {"a small file that is no firmware", 4096, false, false,
         "[ERR]:Firmware magic not found.\n[ERR]:Not a valid firmware file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = directory_ + "/fw.bin";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            if (c.valid) {
                const ByteBuffer file = firmwareOfSize(c.size);
                ASSERT_EQ(file.size(), c.size);
                out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
            } else {
                out.seekp(static_cast<std::streamoff>(c.size - 1));
                out.put('\0');
            }
        }
        ASSERT_EQ(std::filesystem::file_size(path), c.size);
        bool called = false;
        StderrCapture capture;
        const bool ok = loadFirmwareBytes(path, [&](FirmwareImage&) {
            called = true;
            return true;
        });
        EXPECT_EQ(ok, c.loaded);
        EXPECT_EQ(called, c.loaded);
        EXPECT_EQ(capture.text(), c.log);
    }
}

// Loads what a writer thread pushes through a pipe, by the /dev/fd name a
// shell's <(...) hands over. The log, whether the image was handed on and
// its size.
struct PipeLoad {
    bool ok = false;
    bool delivered = false;
    std::size_t size = 0;
    std::string log;
};

PipeLoad loadThroughPipe(const ByteBuffer& bytes)
{
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        close(fds[1]);
    });
    PipeLoad result;
    {
        StderrCapture capture;
        result.ok = loadFirmwareBytes("/dev/fd/" + std::to_string(fds[0]), [&](FirmwareImage& image) {
            result.delivered = true;
            result.size = image.size();
            return true;
        });
        result.log = capture.text();
    }
    writer.join();
    close(fds[0]);
    return result;
}

TEST_F(FirmwareLoading, PipeIsReadToItsEndWithinTheSameLimit)
{
    struct Case {
        const char* what;
        ByteBuffer bytes;
        bool loaded;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"a small firmware", firmwareOfSize(4096), true, ""},
        // More than one read step of the stream reader, up to the limit.
        {"exactly 64 MiB", firmwareOfSize(64 * kMiB), true, ""},
        {"one byte more", ByteBuffer(64 * kMiB + 1, 0), false,
         "[ERR]:Firmare file must not be larger than 67108864 bytes\n"},
        {"nothing", ByteBuffer{}, false, "[ERR]:Not a valid firmware file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PipeLoad loaded = loadThroughPipe(c.bytes);
        EXPECT_EQ(loaded.ok, c.loaded);
        EXPECT_EQ(loaded.delivered, c.loaded);
        if (c.loaded) {
            EXPECT_EQ(loaded.size, c.bytes.size());
        }
        // The reader's own lines come first; the loader's verdict ends the log.
        ASSERT_GE(loaded.log.size(), c.log.size()) << loaded.log;
        EXPECT_EQ(loaded.log.substr(loaded.log.size() - c.log.size()), c.log) << loaded.log;
    }
}

// What the standard output shows while fn runs.
template <typename Fn>
std::string stdoutOf(Fn fn)
{
    std::fflush(stdout);
    std::FILE* file = std::tmpfile();
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    fn();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    const std::string text = streamText(file);
    std::fclose(file);
    return text;
}

// "Firmware Details" shows the header's texts escaped as certificate names
// are: an unsigned file cannot draw on the terminal; ordinary texts as ever.
TEST_F(FirmwareLoading, FirmwareDetailsShowTheHeadersTextsEscaped)
{
    struct Case {
        std::string product;
        std::string platform;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"socmend", "vesta", "Firmware Details:\n  Product:  socmend\n  Platform: vesta\n  Version:  4.4.1.1-53217\n\n"},
        {"\x1b[2J\x1b[HOK", "vesta\r\x1b]0;t\x07",
         "Firmware Details:\n  Product:  \\1B[2J\\1B[HOK\n  Platform: vesta\\0D\\1B]0;t\\07\n"
         "  Version:  4.4.1.1-53217\n\n"},
        {"M\xc3\xbcller\x7f", "a\\b", "Firmware Details:\n  Product:  M\\C3\\BCller\\7F\n  Platform: a\\\\b\n"
         "  Version:  4.4.1.1-53217\n\n"},
    };
    for (const Case& c : cases) {
        FirmwareFileHeader header;
        header.product = c.product;
        header.platform = c.platform;
        FirmwareWriter writer(header);
        writer.addPartition(1, 0, ByteBuffer(64, 0x5A));
        ByteBuffer bytes = writer.build();
        FirmwareImage image(bytes.data(), bytes.size());
        ASSERT_EQ(image.check(FirmwareFlag::AcceptIncompatible | FirmwareFlag::AcceptOtherHardware), 0u);
        EXPECT_EQ(stdoutOf([&] { printFirmwareDetails(image); }), c.shown) << c.product;
    }
}

}  // namespace
