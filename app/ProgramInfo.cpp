#include "app/ProgramInfo.h"

#include "firmware/Version.h"

const char* const programName = "miramend";

const std::string& programVersion()
{
    static const std::string version = formatVersion(kOwnVersionField, kOwnVersionFourth, kOwnBuildNumber);
    return version;
}

const char* buildDate()
{
    // __DATE__ has exactly this form, and the compiler takes it from
    // SOURCE_DATE_EPOCH when that is set, which keeps builds reproducible.
    return __DATE__;
}
