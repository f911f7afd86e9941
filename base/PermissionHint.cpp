#include "base/PermissionHint.h"

#include "base/diag_api.h"

#include <cerrno>

const char* const kPermissionHint =
    "This user may not open the unit's device: install the udev rules shipped with miramend "
    "(60-miramend.rules) and plug the unit in again, or join the group that owns the device "
    "(for example dialout: sudo usermod -aG dialout $USER) and log in again";

bool isPermissionError(ErrorCode code)
{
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
