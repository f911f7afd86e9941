// The ASCII command protocol of the SAM-BA boot monitor in ROM: memory and
// register access, jumps, and the applet services on top of them.
#pragma once

#include "samba/SamBaLink.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

class StandardSamBaLink : public SamBaLink {
public:
    // Largest block of one "R" or "S" command.
    static constexpr std::uint32_t kMaxBlock = 65536;
    // Terminal-mode prompt of the monitor.
    static constexpr char kPrompt[] = "\n\r>";

    explicit StandardSamBaLink(std::unique_ptr<SamBaTty> tty);
    ~StandardSamBaLink() override;

    bool isSecure() const override { return false; }
    ErrorCode uploadApplet(const AppletStatePtr& state) override;
    ErrorCode executeApplet(const AppletStatePtr& state) override;
    ErrorCode waitForCompletion(const AppletStatePtr& state, CompletionWait wait) override;
    ErrorCode receiveMailbox(const AppletStatePtr& state) override;
    ErrorCode sendMailbox(const AppletStatePtr& state) override;
    ErrorCode receiveBuffer(const AppletStatePtr& state, std::uint8_t* data, std::uint32_t length) override;
    ErrorCode sendBuffer(const AppletStatePtr& state, const std::uint8_t* data, std::uint32_t length) override;
    ErrorCode connect() override;

    // One command exchange on any channel: writes length bytes of command (a
    // negative length: up to its NUL) and reads up to replySize bytes. With
    // expectPrompt the reply ends at the prompt, which is replaced by a NUL.
    static ErrorCode transact(SamBaTty& tty, const char* command, std::ptrdiff_t length, void* reply,
                              std::size_t replySize, bool expectPrompt);
    ErrorCode transact(const char* command, std::ptrdiff_t length, void* reply, std::size_t replySize,
                       bool expectPrompt)
    {
        return transact(tty(), command, length, reply, replySize, expectPrompt);
    }

    ErrorCode readWord(std::uint32_t address, std::uint32_t& value);
    ErrorCode writeWord(std::uint32_t address, std::uint32_t value);
    ErrorCode readHalfword(std::uint32_t address, std::uint16_t& value);
    ErrorCode writeHalfword(std::uint32_t address, std::uint16_t value);
    ErrorCode readByte(std::uint32_t address, std::uint8_t& value);
    ErrorCode writeByte(std::uint32_t address, std::uint8_t value);

    // One "R" / "S" command of at most kMaxBlock bytes. A read length that is
    // a multiple of 64 is refused (the monitor cannot deliver it).
    ErrorCode readBlock(std::uint32_t address, std::uint8_t* data, std::uint32_t length);
    ErrorCode writeBlock(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
    // Any length, split into blocks.
    ErrorCode readMemory(std::uint32_t address, std::uint8_t* data, std::uint32_t length);
    ErrorCode writeMemory(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
    // Returns once the command is written, not when the code has run.
    ErrorCode go(std::uint32_t address);

    // Longest wait of waitForCompletion for an applet that keeps answering
    // polls but never signals completion.
    static constexpr std::chrono::milliseconds kDefaultCompletionTimeout{60000};
    void setCompletionTimeout(std::chrono::milliseconds timeout) { completionTimeout_ = timeout; }

private:
    std::chrono::milliseconds completionTimeout_ = kDefaultCompletionTimeout;
};
