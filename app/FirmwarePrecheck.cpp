#include "app/FirmwarePrecheck.h"

#include "app/FirmwareLoader.h"
#include "base/ConsoleText.h"

#include <cstdio>

bool FirmwarePrecheck::applies(const CommandLine& options)
{
    return options.requireSignature && !options.eraseConfig && !options.firmwareFile.empty();
}

bool FirmwarePrecheck::run(const CommandLine& options)
{
    image_.reset();
    printText(stdout, "Loading firmware file specified on command line: " + options.firmwareFile + "\n");
    std::fflush(stdout);
    bool accepted = readFirmwareFile(options.firmwareFile, bytes_);
    if (accepted) {
        image_.emplace(bytes_.data(), bytes_.size());
        accepted = checkFirmwareStructure(*image_) && checkRequiredSignature(*image_, options.trustRoot);
    }
    if (!accepted) {
        image_.reset();
        std::fflush(stdout);
        std::fputs("Error while loading firmware file.\n", stderr);
        return false;
    }
    // The unit's search follows on a block of its own.
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return true;
}

void FirmwarePrecheck::release()
{
    image_.reset();
    ByteBuffer().swap(bytes_);
}
