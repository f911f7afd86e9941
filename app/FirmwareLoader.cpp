#include "app/FirmwareLoader.h"

#include "base/LargeBuffer.h"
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

}  // namespace

bool loadFirmwareBytes(const std::string& path, const FirmwareLoaded& onLoaded)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        LOG_ERROR_CODE(err::fromErrno(errno), "Error while opening file %s", path.c_str());
        return false;
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        LOG_ERROR_CODE(err::fromErrno(errno), "Cannot determine size of file %s", path.c_str());
        return false;
    }
    const long end = std::ftell(file.get());
    if (end < 0) {
        LOG_ERROR_CODE(err::fromErrno(errno), "Cannot determine size of file %s", path.c_str());
        return false;
    }
    const auto size = static_cast<std::size_t>(end);
    if (size > kMaxFirmwareFileSize) {
        LOG_ERROR("Firmare file must not be larger than %zu bytes", kMaxFirmwareFileSize);
        return false;
    }
    ByteBuffer buffer;
    reserveLarge(buffer, size);
    buffer.resize(size);
    errno = 0;
    if (std::fseek(file.get(), 0, SEEK_SET) != 0 || std::fread(buffer.data(), 1, size, file.get()) != size) {
        // A file that shrank while being read leaves errno untouched.
        LOG_ERROR_CODE(err::fromErrno(errno != 0 ? errno : EIO), "Error while reading file %s", path.c_str());
        return false;
    }
    file.reset();
    FirmwareImage image(buffer.data(), buffer.size());
    if (image.check(FirmwareFlag::AcceptIncompatible | FirmwareFlag::AcceptOtherHardware) != 0) {
        LOG_ERROR("Not a valid firmware file");
        return false;
    }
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
    std::printf("  Product:  %s\n", image.product().c_str());
    std::printf("  Platform: %s\n", image.platform().c_str());
    std::printf("  Version:  %s\n", image.version().c_str());
    std::printf("\n");
}
