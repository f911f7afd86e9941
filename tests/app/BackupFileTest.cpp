#include "app/BackupFile.h"
#include "base/ErrorCode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string contents(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class BackupFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() /
               ("miramend-backupfile-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

TEST_F(BackupFileTest, KeptFileHoldsEveryByteAndATakenNameIsRefused)
{
    const std::string path = (dir_ / "cfg.bin").string();
    std::string bytes(70000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 13);
    {
        ErrorCode error = 1;
        std::unique_ptr<BackupFile> file = BackupFile::create(path, error);
        ASSERT_TRUE(file) << error;
        EXPECT_EQ(error, 0u);
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        EXPECT_EQ(file->write(data, 1), 0u);
        EXPECT_EQ(file->write(data + 1, static_cast<std::uint32_t>(bytes.size() - 1)), 0u);
        EXPECT_EQ(file->keep(), 0u);
    }
    EXPECT_EQ(contents(path), bytes) << "binary bytes changed on their way into the file";

    ErrorCode error = 0;
    EXPECT_FALSE(BackupFile::create(path, error));
    EXPECT_EQ(error, err::fromErrno(EEXIST));
    EXPECT_EQ(contents(path), bytes) << "an existing file was touched";
}

TEST_F(BackupFileTest, FileNotKeptIsRemoved)
{
    const std::string path = (dir_ / "partial.bin").string();
    {
        ErrorCode error = 0;
        std::unique_ptr<BackupFile> file = BackupFile::create(path, error);
        ASSERT_TRUE(file);
        const std::uint8_t half[4] = {1, 2, 3, 4};
        EXPECT_EQ(file->write(half, 4), 0u);
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    ErrorCode error = 0;
    EXPECT_FALSE(BackupFile::create((dir_ / "missing" / "cfg.bin").string(), error));
    EXPECT_EQ(error, err::fromErrno(ENOENT));
}

}  // namespace
