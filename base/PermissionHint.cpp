#include "base/PermissionHint.h"

#include "base/diag_api.h"

#include <cerrno>

const char* const kPermissionHint =
    "This user may not open the unit's device: install the udev rules shipped with miramend "
    "(60-miramend.rules) and plug the unit in again, or join the group that owns the device "
    "(for example dialout: sudo usermod -aG dialout $USER) and log in again";

bool isPermissionError(ErrorCode code)
{
#ifdef _WIN32
    // The advice is about udev rules and groups; on Windows a plain 1 or 13
    // is a system error number of another meaning, and a denied COM port is
    // one that another program holds.
    (void)code;
    return false;
#endif
    constexpr int kDenied[] = {EACCES, EPERM};
    for (const int errnum : kDenied) {
        if (code == static_cast<ErrorCode>(errnum) || code == err::fromErrno(errnum))
            return true;
    }
    return false;
}

void logPermissionHint()
{
    LOG_WARNING("%s", kPermissionHint);
}

void logPermissionHintFor(ErrorCode code)
{
    if (isPermissionError(code))
        logPermissionHint();
}
