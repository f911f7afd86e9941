#include "app/FirmwareLoader.h"

#include "base/FileOpen.h"
#include "base/LargeBuffer.h"
#include "base/TerminalText.h"
#include "base/Types.h"
#include "base/diag_api.h"
#include "firmware/SignatureReport.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// A pipe (a name like <(...) gives, /dev/fd/63) has no size to seek to: it
// is read to its end, one byte past the limit at most.
bool readStream(std::FILE* file, const std::string& path, ByteBuffer& buffer)
{
    constexpr std::size_t kStep = 1u << 20;
    errno = 0;
    while (buffer.size() <= kMaxFirmwareFileSize) {
        const std::size_t used = buffer.size();
        buffer.resize(used + kStep);
        const std::size_t got = std::fread(buffer.data() + used, 1, kStep, file);
        buffer.resize(used + got);
        if (got < kStep)
            break;
    }
    if (std::ferror(file)) {
        LOG_ERROR_CODE(err::fromErrno(errno != 0 ? errno : EIO), "Error while reading file %s", path.c_str());
        return false;
    }
    if (buffer.size() > kMaxFirmwareFileSize) {
        LOG_ERROR("Firmare file must not be larger than %zu bytes", kMaxFirmwareFileSize);
        return false;
    }
    return true;
}

// A regular file: sized first, then read in one go.
bool readFile(std::FILE* file, const std::string& path, ByteBuffer& buffer)
{
    const long end = std::ftell(file);
    if (end < 0) {
        LOG_ERROR_CODE(err::fromErrno(errno), "Cannot determine size of file %s", path.c_str());
        return false;
    }
    const auto size = static_cast<std::size_t>(end);
    if (size > kMaxFirmwareFileSize) {
        LOG_ERROR("Firmare file must not be larger than %zu bytes", kMaxFirmwareFileSize);
        return false;
    }
    reserveLarge(buffer, size);
    buffer.resize(size);
    errno = 0;
    if (std::fseek(file, 0, SEEK_SET) != 0 || std::fread(buffer.data(), 1, size, file) != size) {
        // A file that shrank while being read leaves errno untouched.
        LOG_ERROR_CODE(err::fromErrno(errno != 0 ? errno : EIO), "Error while reading file %s", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool readFirmwareFile(const std::string& path, ByteBuffer& buffer)
{
    std::unique_ptr<std::FILE, FileCloser> file(openFile(path, "rb"));
    if (!file) {
        LOG_ERROR_CODE(err::fromErrno(errno), "Error while opening file %s", path.c_str());
        return false;
    }
    buffer.clear();
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        if (errno != ESPIPE) {
            LOG_ERROR_CODE(err::fromErrno(errno), "Cannot determine size of file %s", path.c_str());
            return false;
        }
        return readStream(file.get(), path, buffer);
    }
    return readFile(file.get(), path, buffer);
}

bool checkFirmwareStructure(FirmwareImage& image)
{
    if (image.check(FirmwareFlag::AcceptIncompatible | FirmwareFlag::AcceptOtherHardware) != 0) {
        LOG_ERROR("Not a valid firmware file");
        return false;
    }
    return true;
}

bool loadFirmwareBytes(const std::string& path, const FirmwareLoaded& onLoaded)
{
    ByteBuffer buffer;
    if (!readFirmwareFile(path, buffer))
        return false;
    FirmwareImage image(buffer.data(), buffer.size());
    if (!checkFirmwareStructure(image))
        return false;
    return onLoaded(image);
}

bool checkRequiredSignature(const FirmwareImage& image, const std::string& trustRoot)
{
    const ErrorCode result = SignatureReport(trustRoot).run(image.data(), image.size(), std::cout);
    if (result == err::kSuccess)
        return true;
    std::fflush(stdout);
    LOG_ERROR_CODE(result, "A firmware file signed by a trusted key is required");
    return false;
}

void printFirmwareDetails(const FirmwareImage& image)
{
    std::printf("Firmware Details:\n");
    // The header's texts come from whoever made the file, signed or not.
    std::printf("  Product:  %s\n", terminalText(image.product()).c_str());
    std::printf("  Platform: %s\n", terminalText(image.platform()).c_str());
    std::printf("  Version:  %s\n", terminalText(image.version()).c_str());
    std::printf("\n");
}
