// The build step that embeds device-side images: real images of the right
// size are carried unchanged, a wrong size stops the build, and without a
// folder the stand-ins have exactly the sizes and carry their marker.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class DeviceImages : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* source = std::getenv("MIRAMEND_SOURCE_DIR");
        if (source == nullptr)
            source = MIRAMEND_TEST_SOURCE_DIR;
        char pattern[] = "/tmp/miramend-images-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "project");
        fs::create_directories(root_ / "images");
        std::ofstream(root_ / "project" / "CMakeLists.txt")
            << "cmake_minimum_required(VERSION 3.25)\nproject(images CXX)\nset(CMAKE_CXX_STANDARD 20)\n"
               "set(MIRAMEND_DEVICE_IMAGES_DIR \"\" CACHE PATH \"\")\n"
               "include(" << source << "/cmake/DeviceImages.cmake)\n"
               "add_executable(show main.cpp)\n"
               "miramend_device_images(show FUNCTION imageData IMAGES small small.bin 100 large large.bin 5000)\n";
        std::ofstream(root_ / "project" / "main.cpp")
            << "#include <cstdint>\n#include <cstdio>\n#include <string_view>\n"
               "bool imageData(std::string_view, const std::uint8_t*&, std::uint32_t&, bool&);\n"
               "int main() {\n"
               "  for (const char* id : {\"small\", \"large\", \"none\"}) {\n"
               "    const std::uint8_t* data = nullptr; std::uint32_t size = 0; bool standIn = false;\n"
               "    if (!imageData(id, data, size, standIn)) { std::printf(\"%s missing\\n\", id); continue; }\n"
               "    std::printf(\"%s %u %d %.*s|\\n\", id, size, standIn, 40, reinterpret_cast<const char*>(data));\n"
               "  }\n}\n";
    }
    void TearDown() override { fs::remove_all(root_); }

    void image(const char* name, std::size_t size, char fill)
    {
        std::ofstream(root_ / "images" / name, std::ios::binary) << std::string(size, fill);
    }

    // Configures and builds; returns the exit status, output in log.
    int build(bool withImages, std::string& log)
    {
        const fs::path out = root_ / "out.txt";
        std::string command = "cmake -G Ninja -S " + (root_ / "project").string() + " -B " +
                              (root_ / (withImages ? "build-real" : "build-standin")).string() +
                              " -DMIRAMEND_DEVICE_IMAGES_DIR=" + (withImages ? (root_ / "images").string() : "") +
                              " > " + out.string() + " 2>&1 && cmake --build " +
                              (root_ / (withImages ? "build-real" : "build-standin")).string() + " >> " +
                              out.string() + " 2>&1 && " +
                              (root_ / (withImages ? "build-real" : "build-standin") / "show").string() + " >> " +
                              out.string() + " 2>&1";
        const int status = std::system(command.c_str());
        std::ifstream in(out);
        log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return status;
    }

    fs::path root_;
};

TEST_F(DeviceImages, RealImagesOfTheRightSizeAreEmbedded)
{
    image("small.bin", 100, 'a');
    image("large.bin", 5000, 'b');
    std::string log;
    ASSERT_EQ(build(true, log), 0) << log;
    EXPECT_NE(log.find("small 100 0 " + std::string(40, 'a') + "|"), std::string::npos) << log;
    EXPECT_NE(log.find("large 5000 0 " + std::string(40, 'b') + "|"), std::string::npos) << log;
    EXPECT_NE(log.find("none missing"), std::string::npos) << log;
}

TEST_F(DeviceImages, WrongSizeStopsTheBuild)
{
    image("small.bin", 100, 'a');
    image("large.bin", 4999, 'b');
    std::string log;
    EXPECT_NE(build(true, log), 0);
    // CMake wraps its messages; compare with single blanks.
    std::string flat;
    for (char c : log)
        if (!std::isspace(static_cast<unsigned char>(c)) || (!flat.empty() && flat.back() != ' '))
            flat.push_back(std::isspace(static_cast<unsigned char>(c)) ? ' ' : c);
    EXPECT_NE(flat.find("large.bin has 4999 bytes, expected 5000"), std::string::npos) << log;
}

TEST_F(DeviceImages, StandInsHaveTheSizesAndTheMarker)
{
    std::string log;
    ASSERT_EQ(build(false, log), 0) << log;
    EXPECT_NE(log.find("small 100 1 MIRAMEND STAND-IN IMAGE\nname=small\n"), std::string::npos) << log;
    EXPECT_NE(log.find("large 5000 1 MIRAMEND STAND-IN IMAGE\nname=large\n"), std::string::npos) << log;
}

}  // namespace
