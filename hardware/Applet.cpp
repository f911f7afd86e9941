/*
 * Drives an applet through one request and reply at a time. Initialisation uploads the image
 * through the link and then sends the first command; later commands go through the same exchange.
 * The link and this object share the applet state, which holds both mailboxes and identifies the
 * applet currently loaded. A completed exchange says nothing about the applet's own verdict, so
 * callers check the reply status afterwards.
 */
#include "hardware/Applet.h"

#include "base/StandInImages.h"
#include "base/diag_api.h"

// The image is kept by reference, so it must outlive the applet; entries from findAppletImage do,
// as they live in a static array.
Applet::Applet(SamBaLink& link, const AppletImage& image, std::uint32_t consoleSelector,
               std::uint32_t traceLevel)
    : link_(link),
      state_(std::make_shared<AppletState>(image.data, image.size, image.loadAddress)),
      image_(image),
      consoleSelector_(consoleSelector),
      traceLevel_(traceLevel)
{
}

Applet::~Applet() = default;

bool Applet::isLoaded() const
{
    return link_.isCurrentApplet(state_);
}

bool Applet::run(std::uint32_t command, std::span<const std::uint32_t> arguments, bool mayLoseConnection)
{
    if (arguments.size() > kAppletMaxArguments) {
        LOG_ERROR("%s: Too many arguments", name());
        return false;
    }
    Mailbox& request = state_->request;
    // The mailbox is reused between commands, so clearing it keeps a longer earlier command's
    // arguments out of a shorter one.
    request.clear();
    request.setWord(kMailboxCommandWord, command);
    request.setWord(kMailboxStatusWord, kAppletStatusPending);
    for (std::size_t i = 0; i < arguments.size(); ++i)
        request.setWord(kMailboxFirstArgumentWord + i, arguments[i]);

    if (ErrorCode error = link_.sendMailbox(state_); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "%s: Sending mailbox failed", name());
        return false;
    }
    // The secure monitor's own refusal is always a failure; anything else
    // may be the link going down because the applet reset the controller.
    if (ErrorCode error = link_.executeApplet(state_); error != err::kSuccess) {
        if (error != err::samba::kDeviceOperationFailed && link_.isSecure() && mayLoseConnection) {
            // No reply can be fetched over a lost link, so a zero status is put in its place;
            // uploadAndInitialize tests that word next.
            state_->reply.setWord(kMailboxStatusWord, 0);
            return true;
        }
        LOG_ERROR_CODE(error, "%s: Execution failed", name());
        return false;
    }
    // Reading is ours to pace; erase and write keep the monitor's fixed wait.
    const CompletionWait wait = command == APPLET_CMD_READ_PAGES ? CompletionWait::Early : CompletionWait::Fixed;
    if (ErrorCode error = link_.waitForCompletion(state_, wait); error != err::kSuccess) {
        if (error != err::samba::kDeviceOperationFailed && mayLoseConnection) {
            state_->reply.setWord(kMailboxStatusWord, 0);
            return true;
        }
        LOG_ERROR_CODE(error, "%s: Waiting for completion failed", name());
        return false;
    }
    if (ErrorCode error = link_.receiveMailbox(state_); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "%s: Receiving mailbox failed", name());
        return false;
    }
    return true;
}

bool Applet::uploadAndInitialize(std::span<const std::uint32_t> extra, bool resetting)
{
    // Cleared before anything can fail, so a refused image, a broken upload or a rejected command
    // leaves isReady() false.
    ready_ = false;
    LOG_DEBUG("%s: Uploading", name());
    if (!StandInImages::maySend(image_.standIn, "applet image", image_.id))
        return false;
    if (ErrorCode error = link_.uploadApplet(state_); error != err::kSuccess) {
        LOG_ERROR_CODE(error, "%s: Uploading failed", name());
        return false;
    }
    if (resetting)
        LOG_DEBUG("%s: Resetting device", name());
    else
        LOG_DEBUG("%s: Initializing", name());

    std::vector<std::uint32_t> arguments{0, traceLevel_, consoleSelector_, 1};
    // Extra words follow the four common ones: the flash applet's four parameters become arguments
    // 4 to 7, within the limit of 30.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    if (!run(APPLET_CMD_INITIALIZE, arguments, resetting))
        return false;
    if (replyStatus() != 0) {
        if (resetting)
            LOG_ERROR("%s: Restarting failed()", name());
        else
            LOG_ERROR("%s: Initializing failed()", name());
        return false;
    }
    ready_ = true;
    return true;
}
