#include "tests/support/FileContents.h"

#include <filesystem>
#include <fstream>

namespace {

template <typename Buffer>
Buffer readWhole(const std::string& file)
{
    constexpr std::size_t kPiece = 1u << 20;
    Buffer out;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return out;
    // The size is only a hint: the file may grow while it is read, and
    // files of /proc and /sys report none.
    std::error_code ignored;
    const std::uintmax_t size = std::filesystem::file_size(file, ignored);
    if (size != static_cast<std::uintmax_t>(-1))
        out.reserve(static_cast<std::size_t>(size) + kPiece);
    std::size_t used = 0;
    for (;;) {
        out.resize(used + kPiece);
        in.read(reinterpret_cast<char*>(out.data()) + used, static_cast<std::streamsize>(kPiece));
        used += static_cast<std::size_t>(in.gcount());
        if (!in)
            break;
    }
    out.resize(used);
    return out;
}

}  // namespace

ByteBuffer fileBytes(const std::string& file)
{
    return readWhole<ByteBuffer>(file);
}

std::string fileText(const std::string& file)
{
    return readWhole<std::string>(file);
}
