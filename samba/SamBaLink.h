// Abstract SAM-BA monitor link: the applet services shared by the standard
// and the secure monitor, and link detection that picks one of them.
#pragma once

#include "base/ErrorCode.h"
#include "samba/AppletState.h"
#include "samba/SamBaTty.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

using AppletStatePtr = std::shared_ptr<AppletState>;

// When the first completion poll of an applet command goes out: after the
// fixed wait that erase and write keep, or at once with growing pauses for
// a read, whose end only the line's own pace decides.
enum class CompletionWait { Fixed, Early };

class SamBaLink {
public:
    virtual ~SamBaLink();

    virtual bool isSecure() const = 0;
    // Applet services. All but uploadApplet refuse a state that is not the
    // current applet with err::samba::kAppletNotLoaded.
    virtual ErrorCode uploadApplet(const AppletStatePtr& state) = 0;
    virtual ErrorCode executeApplet(const AppletStatePtr& state) = 0;
    virtual ErrorCode waitForCompletion(const AppletStatePtr& state, CompletionWait wait) = 0;
    // Device mailbox into state->reply.
    virtual ErrorCode receiveMailbox(const AppletStatePtr& state) = 0;
    // state->request into the device mailbox.
    virtual ErrorCode sendMailbox(const AppletStatePtr& state) = 0;
    virtual ErrorCode receiveBuffer(const AppletStatePtr& state, std::uint8_t* data, std::uint32_t length) = 0;
    virtual ErrorCode sendBuffer(const AppletStatePtr& state, const std::uint8_t* data, std::uint32_t length) = 0;
    virtual ErrorCode connect() = 0;

    const std::string& versionText() const { return versionText_; }
    // The applet whose image was last uploaded successfully (may be empty).
    const AppletStatePtr& currentApplet() const { return currentApplet_; }
    bool isCurrentApplet(const AppletStatePtr& state) const
    {
        return state && currentApplet_ && state.get() == currentApplet_.get();
    }

protected:
    explicit SamBaLink(std::unique_ptr<SamBaTty> tty);
    SamBaLink(const SamBaLink&) = delete;
    SamBaLink& operator=(const SamBaLink&) = delete;

    SamBaTty& tty() { return *tty_; }

    std::unique_ptr<SamBaTty> tty_;
    AppletStatePtr currentApplet_;
    std::string versionText_;
};

// Creates the (unopened) channel that link detection opens.
using SamBaTtyFactory = std::function<std::unique_ptr<SamBaTty>()>;

// Replaces the process-wide channel factory (the default makes a
// SamBaTtyPosix); an empty factory restores the default. Returns the old one.
SamBaTtyFactory setSamBaTtyFactory(SamBaTtyFactory factory);

// Opens portName, tells the standard from the secure monitor, connects the
// matching link and moves it into linkHolder. On failure linkHolder is left
// as it was and the port is closed again.
ErrorCode detectLink(std::unique_ptr<SamBaLink>& linkHolder, const std::string& portName);
// The same with an explicit channel factory.
ErrorCode detectLink(std::unique_ptr<SamBaLink>& linkHolder, const std::string& portName,
                     const SamBaTtyFactory& factory);
