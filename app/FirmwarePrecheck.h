// With --require-signature (or --trust-root) and the firmware file named on
// the command line, the file is read and its structure, digests and
// signature are checked before the unit is looked for: bringing a unit up
// already changes it (applets, the AM62 bootloader, a SAMA5D2's boot fuse),
// so a refused file must end the run first. The bytes are kept for staging,
// so the file is still read only once. A file named at the prompt is checked
// after discovery, as without the option.
#pragma once

#include "app/CommandLine.h"
#include "base/Types.h"
#include "firmware/FirmwareImage.h"

#include <optional>

class FirmwarePrecheck {
public:
    // Whether these options have the file checked before discovery.
    static bool applies(const CommandLine& options);

    // The "Loading firmware file ..." line, the file read and checked, the
    // signature report. False after the error lines (the load's own line
    // "Error while loading firmware file." included).
    bool run(const CommandLine& options);

    // The checked image, once run succeeded.
    bool holdsImage() const { return image_.has_value(); }
    FirmwareImage& image() { return *image_; }
    // Once staged (the plan holds copies of what it writes) the bytes go.
    void release();

private:
    ByteBuffer bytes_;
    std::optional<FirmwareImage> image_;
};
