#include "app/ProgramInfo.h"

#include "firmware/FirmwareIdentity.h"
#include "firmware/Version.h"

const char* const programName = "miramend";

const std::string& programVersion()
{
    static const std::string version = formatVersion(FirmwareIdentity::versionField, FirmwareIdentity::versionFourth,
                                                      FirmwareIdentity::buildNumber);
    return version;
}

const char* buildDate()
{
    // __DATE__ has exactly this form, and the compiler takes it from
    // SOURCE_DATE_EPOCH when that is set, which keeps builds reproducible.
    return __DATE__;
}
