#include "base/FileOpen.h"
#include "base/WideText.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

namespace {

TEST(WideText, Utf8RoundTrip)
{
    for (const std::string& text : {std::string("fw.bin"), std::string("f\xc3\xbc.bin"),
                                   std::string("\xe5\x9b\xba\xe4\xbb\xb6.bin"), std::string("\xf0\x9f\x94\xa7"), std::string()})
        EXPECT_EQ(utf8FromWide(wideFromUtf8(text)), text);
    EXPECT_EQ(wideFromUtf8("f\xc3\xbc"), L"f\u00fc");
    // A broken sequence is replaced, not dropped with what follows.
    EXPECT_EQ(wideFromUtf8("a\xff" "b"), L"a\ufffdb");
}

// Short names stay as given (relative ones too); long ones become absolute,
// normalised names behind \\?\, which alone pass MAX_PATH.
TEST(WideText, LongNamesGetThePrefix)
{
    EXPECT_EQ(systemPathName("C:/x/fw.bin"), L"C:/x/fw.bin");
    EXPECT_EQ(systemPathName("fw.bin"), L"fw.bin");
    EXPECT_EQ(systemPathName("\\\\.\\COM10"), L"\\\\.\\COM10");
    const std::string folder(150, 'd');
    const std::string longName = "C:/" + folder + "/../" + folder + "/" + folder + "/fw.bin";
    EXPECT_EQ(systemPathName(longName),
              L"\\\\?\\C:\\" + std::wstring(folder.begin(), folder.end()) + L"\\" +
                  std::wstring(folder.begin(), folder.end()) + L"\\fw.bin");
    const std::string share = "\\\\server\\share\\" + folder + "\\" + folder + "\\fw.bin";
    EXPECT_EQ(systemPathName(share).rfind(L"\\\\?\\UNC\\server\\share\\", 0), 0u);
}

// A file whose path is over MAX_PATH and whose name is outside the ANSI
// code page opens for writing and reading.
TEST(WideText, FileOfAnyNameOpens)
{
    const std::filesystem::path base = std::filesystem::temp_directory_path() / L"miramend-wide-\u56fa\u4ef6";
    std::error_code leftover;
    std::filesystem::remove_all(base, leftover);
    const std::wstring folder(120, L'd');
    std::filesystem::create_directories(std::wstring(L"\\\\?\\") + (base / folder / folder).wstring());
    const std::string name = utf8FromWide((base / folder / folder / L"f\u00fc.bin").wstring());
    ASSERT_GT(name.size(), 260u);
    std::FILE* out = openFile(name, "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_GE(std::fputs("firmware", out), 0);
    std::fclose(out);
    std::FILE* in = openFile(name, "rb");
    ASSERT_NE(in, nullptr);
    char text[16] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, in), 8u);
    std::fclose(in);
    EXPECT_STREQ(text, "firmware");
    // The file and folders go by the wide API, which takes the long names.
    EXPECT_NE(DeleteFileW(systemPathName(name).c_str()), 0);
    EXPECT_NE(RemoveDirectoryW((L"\\\\?\\" + (base / folder / folder).wstring()).c_str()), 0);
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
}

}  // namespace
