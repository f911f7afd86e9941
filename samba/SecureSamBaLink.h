// The frame protocol of the SAMA5D2 secure boot monitor: applet upload,
// execution, mailbox and buffer transfers, ROM version.
#pragma once

#include "samba/SamBaLink.h"

#include <chrono>
#include <cstdint>
#include <string_view>

// Text of a secure monitor status (0 "OK", -1 to -20 its failures).
const char* secureMonitorStatusName(std::int32_t status);

// Splits a reply frame ("OPCD,status,length#", up to its first NUL) into its
// status and length. "Communication error", with a debug line naming the
// cause, when it is not a frame of expectedOpcode.
ErrorCode parseSecureReply(std::string_view reply, std::string_view expectedOpcode, std::int32_t& status,
                           std::uint32_t& length);

class SecureSamBaLink : public SamBaLink {
public:
    // Length of every reply frame, e.g. "CACK,00000000,00000040#".
    static constexpr std::size_t kReplySize = 23;
    // Longest wait for any reply but that of an applet execution.
    static constexpr std::chrono::milliseconds kReplyTimeout{1000};
    // The monitor answers an applet execution only when the applet has
    // finished: erasing a 64 KiB block or programming a 128 KiB buffer of SPI
    // NOR flash takes up to 1-3 s at the datasheets' worst case, and the chip
    // maker's own client waits 10 s.
    static constexpr std::chrono::milliseconds kDefaultAppletTimeout{10000};

    explicit SecureSamBaLink(std::unique_ptr<SamBaTty> tty);
    ~SecureSamBaLink() override;

    bool isSecure() const override { return true; }
    ErrorCode uploadApplet(const AppletStatePtr& state) override;
    ErrorCode executeApplet(const AppletStatePtr& state) override;
    ErrorCode waitForCompletion(const AppletStatePtr& state, CompletionWait wait) override;
    ErrorCode receiveMailbox(const AppletStatePtr& state) override;
    ErrorCode sendMailbox(const AppletStatePtr& state) override;
    ErrorCode receiveBuffer(const AppletStatePtr& state, std::uint8_t* data, std::uint32_t length) override;
    ErrorCode sendBuffer(const AppletStatePtr& state, const std::uint8_t* data, std::uint32_t length) override;
    ErrorCode connect() override;

    // Longest wait for the answer to an applet execution (tests shorten it).
    void setAppletTimeout(std::chrono::milliseconds timeout) { appletTimeout_ = timeout; }
    std::chrono::milliseconds appletTimeout() const { return appletTimeout_; }

    // The monitor sends data to the host; length may be replaced by the total
    // the first reply announces. status receives the monitor's status.
    ErrorCode receiveTransfer(const char* opcode, std::uint8_t* buffer, std::uint32_t& length,
                              const char* replyOpcode, std::int32_t& status, bool lengthFromFirstReply);
    // The host sends data in the pieces the monitor asks for.
    ErrorCode sendTransfer(const char* opcode, const std::uint8_t* data, std::uint32_t length,
                           const char* replyOpcode, std::int32_t& status);

private:
    ErrorCode receiveTransferWithin(std::chrono::milliseconds timeout, const char* opcode, std::uint8_t* buffer,
                                    std::uint32_t& length, const char* replyOpcode, std::int32_t& status,
                                    bool lengthFromFirstReply);
    ErrorCode sendFrame(const char* opcode, std::uint32_t offset, std::uint32_t length, bool hostSends);
    ErrorCode readReply(const char* expectedOpcode, std::int32_t& status, std::uint32_t& length);

    std::chrono::milliseconds appletTimeout_ = kDefaultAppletTimeout;
};
