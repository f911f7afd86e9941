/*
 * Reads or writes one boot configuration word per mailbox exchange, reloading the applet first if
 * another has replaced it, and treats a lost link as failure.
 */
#include "hardware/BootConfigApplet.h"

#include "base/diag_api.h"

bool BootConfigApplet::readBootConfig(std::uint32_t index, std::uint32_t& value)
{
    if (!ensureLoaded())
        return false;
    LOG_DEBUG("%s: Read boot config for index %u", name(), index);
    if (!run(APPLET_CMD_READ_BOOTCFG, {index}, false))
        return false;
    if (replyStatus() != 0) {
        LOG_ERROR("%s: Reading bootconfig for index %u failed", name(), index);
        return false;
    }
    // Assigned only after the applet reports success, so the caller's variable is unchanged on
    // failure.
    value = replyResult(0);
    return true;
}

bool BootConfigApplet::writeBootConfig(std::uint32_t index, std::uint32_t value)
{
    if (!ensureLoaded())
        return false;
    LOG_DEBUG("%s: Writing boot config for index %u", name(), index);
    if (!run(APPLET_CMD_WRITE_BOOTCFG, {index, value}, false))
        return false;
    if (replyStatus() != 0) {
        LOG_ERROR("%s: Writing bootconfig for index %u failed", name(), index);
        return false;
    }
    return true;
}
