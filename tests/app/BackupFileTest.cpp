#include "app/BackupFile.h"
#include "base/ErrorCode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#ifndef _WIN32
#include <sys/stat.h>
#endif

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

    // The names in the folder.
    std::set<std::string> names() const
    {
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            found.insert(entry.path().filename().string());
        return found;
    }

    static void writeText(const std::string& file, const std::string& text)
    {
        std::ofstream(file, std::ios::binary) << text;
    }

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
        // Partial bytes never go by the final name.
        EXPECT_TRUE(std::filesystem::exists(file->temporaryPath()));
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(names().empty()) << "left: " << *names().begin();

    ErrorCode error = 0;
    EXPECT_FALSE(BackupFile::create((dir_ / "missing" / "cfg.bin").string(), error));
    EXPECT_EQ(error, err::fromErrno(ENOENT));
}

// Until it is kept the copy goes by a temporary name in the same folder,
// readable by its owner only, and the final name does not exist.
TEST_F(BackupFileTest, CopyGetsTheFinalNameOnlyWhenKept)
{
    const std::string path = (dir_ / "cfg.bin").string();
    ErrorCode error = 0;
    std::unique_ptr<BackupFile> file = BackupFile::create(path, error);
    ASSERT_TRUE(file) << error;
    const std::filesystem::path temporary = file->temporaryPath();
    EXPECT_EQ(temporary.parent_path(), dir_);
    EXPECT_EQ(temporary.filename().string().rfind("cfg.bin.tmp-", 0), 0u) << temporary;
    const std::uint8_t bytes[3] = {7, 8, 9};
    EXPECT_EQ(file->write(bytes, 3), 0u);
    EXPECT_EQ(names(), std::set<std::string>{temporary.filename().string()});
#ifndef _WIN32
    struct stat info {};
    ASSERT_EQ(::stat(temporary.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
    EXPECT_EQ(file->keep(), 0u);
    file.reset();
    EXPECT_EQ(names(), std::set<std::string>{"cfg.bin"});
    EXPECT_EQ(contents(path), std::string("\x07\x08\x09"));
#ifndef _WIN32
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
}

// Names that someone else takes while the copy is made are theirs: the
// final name is never replaced, a replaced temporary name never removed.
TEST_F(BackupFileTest, NamesTakenMeanwhileAreLeftAlone)
{
    const std::string path = (dir_ / "cfg.bin").string();
    const std::uint8_t bytes[2] = {1, 2};
    {
        ErrorCode error = 0;
        std::unique_ptr<BackupFile> file = BackupFile::create(path, error);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->write(bytes, 2), 0u);
        writeText(path, "someone else's");
        EXPECT_EQ(file->keep(), err::fromErrno(EEXIST));
    }
    EXPECT_EQ(contents(path), "someone else's");
    EXPECT_EQ(names(), std::set<std::string>{"cfg.bin"});
    std::filesystem::remove(path);

    std::string temporary;
    {
        ErrorCode error = 0;
        std::unique_ptr<BackupFile> file = BackupFile::create(path, error);
        ASSERT_TRUE(file);
        temporary = file->temporaryPath();
        EXPECT_EQ(file->write(bytes, 2), 0u);
#ifdef _WIN32
        // The open file cannot be replaced on Windows; a file that is not
        // kept goes with it whatever it is called.
        return;
#endif
        std::filesystem::remove(temporary);
        writeText(temporary, "replaced");
    }
    EXPECT_EQ(contents(temporary), "replaced");
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A copy is kept only if every step that makes it durable succeeded.
TEST_F(BackupFileTest, CopyWhoseSyncOrCloseFailsIsNotKept)
{
    const std::string path = (dir_ / "cfg.bin").string();
    for (const char* failing : {"sync", "close", "sync folder"}) {
        SCOPED_TRACE(failing);
        std::set<std::string> steps;
        const ErrorCode planted = err::fromErrno(EIO);
        {
            ErrorCode error = 0;
            std::unique_ptr<BackupFile> file =
                BackupFile::create(path, error, [&](const char* step, ErrorCode result) {
                    steps.insert(step);
                    return std::string(step) == failing ? planted : result;
                });
            ASSERT_TRUE(file);
            const std::uint8_t bytes[2] = {1, 2};
            EXPECT_EQ(file->write(bytes, 2), 0u);
            const ErrorCode kept = file->keep();
#ifdef _WIN32
            if (std::string(failing) == "sync folder") {
                EXPECT_EQ(kept, 0u) << "a folder has nothing to sync on Windows";
                continue;
            }
#endif
            EXPECT_EQ(kept, planted);
            EXPECT_EQ(steps.count(failing), 1u) << "the step was never checked";
        }
        EXPECT_TRUE(names().empty()) << "left: " << *names().begin();
    }
}

}  // namespace
