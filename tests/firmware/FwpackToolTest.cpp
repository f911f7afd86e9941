// fwpack as a program: the files it writes are read back by the library, and
// `info` reports a file and gives its verdict as the exit status.
#include "FirmwareTestSupport.h"
#include "tests/support/FileContents.h"
#include "tools/fwpack/FirmwareWriter.h"

#include "firmware/FirmwareImage.h"
#include "firmware/bundle/api.h"
#include "firmware/bundle/mem_data_handler.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

class FwpackTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // CTest names the build folder; run by hand, the test program sits in
        // BUILD/tests/firmware.
        const char* build = std::getenv("MIRAMEND_BUILD_DIR");
        const fs::path root = build ? fs::path(build) : fs::read_symlink("/proc/self/exe").parent_path() / ".." / "..";
        tool_ = root / "tools" / "fwpack" / "fwpack";
        ASSERT_TRUE(fs::exists(tool_)) << tool_;
        dir_ = fs::temp_directory_path() / ("miramend-fwpack-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const ByteBuffer& bytes)
    {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    ByteBuffer read(const fs::path& path) { return fileBytes(path); }
    // Exit status of fwpack with the arguments; its standard output in out.
    int run(const std::string& arguments, std::string* out = nullptr)
    {
        const fs::path output = dir_ / "stdout.txt";
        const std::string command =
            std::string("'").append(tool_.string()).append("' ").append(arguments).append(" >'").append(output.string())
                .append("' 2>/dev/null");
        const int status = std::system(command.c_str());
        if (out)
            *out = fileText(output);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path tool_;
    fs::path dir_;
};

TEST_F(FwpackTool, WritesFilesTheReaderAcceptsAndReportsThem)
{
    const fs::path kernel = write("kernel", pattern(3000, 1));
    const fs::path rootfs = write("rootfs", pattern(5000, 2));
    const fs::path boot = write("boot", pattern(700, 3));
    const fs::path bundle = dir_ / "bundle";
    const fs::path firmware = dir_ / "firmware";
    ASSERT_EQ(run("bundle -o '" + bundle.string() + "' --elem 1:2:'" + kernel.string() + "' --trailing-elem 3:2:'" +
                  rootfs.string() + "' --end"),
              0);
    ASSERT_EQ(run("firmware -o '" + firmware.string() + "' --version 040502 --fourth 2 --build 700 --platform quill " +
                  "--whitelist 3,0x11 --part 5:0:'" + boot.string() + "' --part 3:1:'" + bundle.string() + "'"),
              0);

    ByteBuffer file = read(firmware);
    FirmwareImage image(file.data(), file.size());
    EXPECT_EQ(image.check(FirmwareFlag::AcceptIncompatible | FirmwareFlag::AcceptOtherHardware), 0u);
    EXPECT_EQ(image.platform(), "quill");
    EXPECT_EQ(image.version(), "4.5.2.2-700");

    std::string report;
    EXPECT_EQ(run("info '" + firmware.string() + "'", &report), 0);
    for (const char* expected : {"New version: 4.5.2.2-700\n", "Hardware id whitelist: 0x03 0x11 \n",
                                 "Compatible: no\n", "Partition 0: type=5 subtype=0 offset=320 length=700\n",
                                 "Partition 1: type=3 subtype=1 offset=1084 length=10240\n",
                                 "    element type=1 subtype=2 offset=0 len=3000 total=3072\n",
                                 "    element type=3 subtype=2 offset=3072 len=5000 total=6144\n",
                                 "    element type=255 subtype=0 offset=9216 len=0 total=1024\n"})
        EXPECT_NE(report.find(expected), std::string::npos) << expected << "in:\n" << report;

    file[file.size() - 2000] ^= 0x40;
    const fs::path damaged = write("damaged", file);
    EXPECT_EQ(run("info '" + damaged.string() + "'", &report), 1);
    EXPECT_NE(report.find("Not a valid firmware file"), std::string::npos) << report;
}

TEST_F(FwpackTool, RefusesBadArguments)
{
    EXPECT_NE(run("firmware --part 1:0:" + (dir_ / "missing").string()), 0);
    EXPECT_NE(run("firmware -o x --part nonsense"), 0);
    EXPECT_NE(run("info"), 0);
    EXPECT_NE(run("info '" + (dir_ / "missing").string() + "'"), 0);
}

// The header's texts come from whoever made the file: escape sequences and
// line breaks in them are shown escaped, never acted on by the terminal.
TEST_F(FwpackTool, InfoShowsTheHeadersTextsEscaped)
{
    FirmwareFileHeader header;
    header.oem = "Evil\nOK: yes";
    header.product = "\x1b]0;owned\x07pwn";
    header.platform = "quill\x1b[1A\x1b[2K\x7f\\";
    FirmwareWriter writer(header);
    writer.addPartition(1, 0, pattern(100, 4));
    const fs::path firmware = write("hostile", writer.build());

    std::string report;
    EXPECT_EQ(run("info '" + firmware.string() + "'", &report), 0);
    for (const char* expected : {"OEM provided: Evil\\0AOK: yes\n", "Product provided: \\1B]0;owned\\07pwn\n",
                                 "Platform provided: quill\\1B[1A\\1B[2K\\7F\\\\\n", "Product: \\1B]0;owned\\07pwn\n",
                                 "Platform: quill\\1B[1A\\1B[2K\\7F\\\\\n"})
        EXPECT_NE(report.find(expected), std::string::npos) << expected << "in:\n" << report;
    EXPECT_EQ(report.find('\x1b'), std::string::npos) << report;
    EXPECT_EQ(report.find('\x07'), std::string::npos) << report;
    EXPECT_EQ(report.find("\nOK: yes"), std::string::npos) << report;
}

}  // namespace
