// Host side of an applet: a small program placed in the unit's memory and
// driven through its mailbox (command, status, up to 30 argument words).
#pragma once

#include "hardware/AppletImage.h"
#include "samba/AppletState.h"
#include "samba/SamBaLink.h"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

// Command codes, named as in the applet sources.
inline constexpr std::uint32_t APPLET_CMD_INITIALIZE = 0x00;
inline constexpr std::uint32_t APPLET_CMD_ERASE_PAGES = 0x31;
inline constexpr std::uint32_t APPLET_CMD_READ_PAGES = 0x32;
inline constexpr std::uint32_t APPLET_CMD_WRITE_PAGES = 0x33;
inline constexpr std::uint32_t APPLET_CMD_READ_BOOTCFG = 0x34;
inline constexpr std::uint32_t APPLET_CMD_WRITE_BOOTCFG = 0x35;

inline constexpr std::uint32_t kAppletStatusPending = 0xFFFFFFFF;
inline constexpr std::size_t kAppletMaxArguments = kMailboxWords - kMailboxFirstArgumentWord;

class Applet {
public:
    Applet(SamBaLink& link, const AppletImage& image, std::uint32_t consoleSelector, std::uint32_t traceLevel);
    Applet(const Applet&) = delete;
    Applet& operator=(const Applet&) = delete;
    virtual ~Applet();

    virtual const char* name() const = 0;

    // One mailbox exchange; the reply is then in state()->reply. With
    // mayLoseConnection a link that breaks while the applet runs counts as
    // success (the applet resets the controller).
    bool run(std::uint32_t command, std::span<const std::uint32_t> arguments, bool mayLoseConnection);
    bool run(std::uint32_t command, std::initializer_list<std::uint32_t> arguments, bool mayLoseConnection)
    {
        return run(command, std::span<const std::uint32_t>(arguments.begin(), arguments.size()),
                   mayLoseConnection);
    }
    // True when the link's current applet is this applet's own state.
    bool isLoaded() const;
    // Loaded, and its last initialisation was accepted: an upload whose
    // initialisation was refused must not be used as if it had succeeded.
    bool isReady() const { return ready_ && isLoaded(); }

    const AppletStatePtr& state() const { return state_; }
    std::uint32_t consoleSelector() const { return consoleSelector_; }
    std::uint32_t traceLevel() const { return traceLevel_; }
    // The status word of the last reply.
    std::uint32_t replyStatus() const { return state_->reply.word(kMailboxStatusWord); }
    // Result word i of the last reply (mailbox word 2 + i).
    std::uint32_t replyResult(std::size_t index) const
    {
        return state_->reply.word(kMailboxFirstArgumentWord + index);
    }

protected:
    // Upload, then APPLET_CMD_INITIALIZE with the common words and extra;
    // resetting selects the reset applet's texts and tolerates a lost link.
    bool uploadAndInitialize(std::span<const std::uint32_t> extra, bool resetting);

    SamBaLink& link_;
    AppletStatePtr state_;
    const AppletImage& image_;
    std::uint32_t consoleSelector_;
    std::uint32_t traceLevel_;
    // Set by an accepted initialisation, cleared when one starts.
    bool ready_ = false;
};
