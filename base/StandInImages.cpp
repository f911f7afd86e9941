#include "base/StandInImages.h"

#include "base/diag_api.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#ifndef MIRAMEND_STAND_IN_IMAGES
#error "MIRAMEND_STAND_IN_IMAGES must say whether this build carries stand-in device images"
#endif

bool StandInImages::inThisBuild()
{
    return MIRAMEND_STAND_IN_IMAGES != 0;
}

bool StandInImages::allowed()
{
    return mayUse(true, std::getenv(kAllowVariable));
}

bool StandInImages::mayUse(bool standIns, const char* allowValue)
{
    return !standIns || (allowValue != nullptr && std::strcmp(allowValue, "1") == 0);
}

bool StandInImages::checkBuildUsable()
{
    if (mayUse(inThisBuild(), std::getenv(kAllowVariable)))
        return true;
    LOG_ERROR("%s", kRefusal);
    return false;
}

bool StandInImages::maySend(bool standIn, const char* kind, std::string_view id)
{
    if (!standIn)
        return true;
    if (!allowed()) {
        LOG_ERROR("Refusing to send stand-in %s '%.*s': this build has no device images and can only serve the unit "
                  "simulator",
                  kind, static_cast<int>(id.size()), id.data());
        return false;
    }
    // A build without the real images must not pass for a product build.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
        LOG_WARNING("Sending stand-in %s '%.*s'; this build works only with the unit simulator", kind,
                    static_cast<int>(id.size()), id.data());
    return true;
}
