#include "samba/StandardSamBaLink.h"

#include "base/StringHelpers.h"
#include "base/Time.h"
#include "base/diag_api.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

constexpr std::uint64_t kExchangeNanoseconds = 2000000000ull;
constexpr std::uint32_t kExchangeTimeoutMs = 2000;
constexpr std::uint32_t kBlockDataTimeoutMs = 500;
constexpr char kSecureRefusal[] = "CACK,ffffffff,00000000#";
constexpr std::size_t kSecureRefusalSize = sizeof(kSecureRefusal) - 1;
constexpr std::size_t kPromptSize = sizeof(StandardSamBaLink::kPrompt) - 1;
constexpr std::size_t kVersionReplySize = 127;
constexpr int kReadBlockAttempts = 3;
constexpr int kTimedOutPollsAllowed = 2;

// Fixed-size command text; every command of the monitor fits.
struct Command {
    char text[32];
    int length;
};

Command makeCommand(const char* format, ...) __attribute__((format(printf, 1, 2)));
Command makeCommand(const char* format, ...)
{
    Command command{};
    va_list args;
    va_start(args, format);
    command.length = std::vsnprintf(command.text, sizeof(command.text), format, args);
    va_end(args);
    return command;
}

std::uint32_t littleEndian(const std::uint8_t* bytes, std::size_t count)
{
    std::uint32_t value = 0;
    for (std::size_t i = count; i-- > 0;)
        value = value << 8 | bytes[i];
    return value;
}

}  // namespace

StandardSamBaLink::StandardSamBaLink(std::unique_ptr<SamBaTty> tty) : SamBaLink(std::move(tty)) {}

StandardSamBaLink::~StandardSamBaLink() = default;

ErrorCode StandardSamBaLink::transact(SamBaTty& tty, const char* command, std::ptrdiff_t length, void* reply,
                                      std::size_t replySize, bool expectPrompt)
{
    ErrorCode result = tty.flushInput();
    if (result != 0)
        return result;
    result = tty.setTimeout(kExchangeTimeoutMs);
    if (result != 0)
        return result;
    const std::uint64_t start = monotonicNanoseconds();
    const std::size_t commandLength = length < 0 ? std::strlen(command) : static_cast<std::size_t>(length);
    LOG_DEBUG("SAM-BA command: %.*s", static_cast<int>(commandLength), command);

    result = tty.writeAll(command, commandLength);
    auto* out = static_cast<std::uint8_t*>(reply);
    std::size_t received = 0;
    ErrorCode pending = 0;
    while (result == 0 && received < replySize) {
        std::size_t count = 0;
        const ErrorCode readResult = tty.readSome(count, out + received, replySize - received);
        if (readResult == err::samba::kTimeout) {
            if (monotonicNanoseconds() - start < kExchangeNanoseconds)
                continue;
            result = readResult;
            break;
        }
        if (readResult != 0) {
            result = readResult;
            break;
        }
        received += count;
        if (!expectPrompt)
            continue;
        if (received >= kPromptSize &&
            std::memcmp(out + received - kPromptSize, kPrompt, kPromptSize) == 0) {
            if (replySize > 2)
                out[received - kPromptSize] = 0;
            pending = 0;
            break;
        }
        if (received == kSecureRefusalSize && std::memcmp(out, kSecureRefusal, kSecureRefusalSize) == 0) {
            result = err::samba::kSecureCommandFailed;
            break;
        }
        if (received == replySize)
            pending = err::samba::kCommunication;
    }
    if (result == 0)
        result = pending;
    tty.clearTimeout();
    return result;
}

ErrorCode StandardSamBaLink::readWord(std::uint32_t address, std::uint32_t& value)
{
    const Command command = makeCommand("w%08x,#", address);
    std::uint8_t bytes[4] = {};
    const ErrorCode result = transact(command.text, command.length, bytes, sizeof(bytes), false);
    if (result == 0)
        value = littleEndian(bytes, sizeof(bytes));
    return result;
}

ErrorCode StandardSamBaLink::readHalfword(std::uint32_t address, std::uint16_t& value)
{
    const Command command = makeCommand("h%08x,#", address);
    std::uint8_t bytes[2] = {};
    const ErrorCode result = transact(command.text, command.length, bytes, sizeof(bytes), false);
    if (result == 0)
        value = static_cast<std::uint16_t>(littleEndian(bytes, sizeof(bytes)));
    return result;
}

ErrorCode StandardSamBaLink::readByte(std::uint32_t address, std::uint8_t& value)
{
    const Command command = makeCommand("o%08x,#", address);
    std::uint8_t byte = 0;
    const ErrorCode result = transact(command.text, command.length, &byte, 1, false);
    if (result == 0)
        value = byte;
    return result;
}

ErrorCode StandardSamBaLink::writeWord(std::uint32_t address, std::uint32_t value)
{
    const Command command = makeCommand("W%08x,%08x#", address, value);
    return transact(command.text, command.length, nullptr, 0, false);
}

ErrorCode StandardSamBaLink::writeHalfword(std::uint32_t address, std::uint16_t value)
{
    const Command command = makeCommand("H%08x,%08x#", address, static_cast<unsigned>(value));
    return transact(command.text, command.length, nullptr, 0, false);
}

ErrorCode StandardSamBaLink::writeByte(std::uint32_t address, std::uint8_t value)
{
    const Command command = makeCommand("O%08x,%08x#", address, static_cast<unsigned>(value));
    return transact(command.text, command.length, nullptr, 0, false);
}

ErrorCode StandardSamBaLink::readBlock(std::uint32_t address, std::uint8_t* data, std::uint32_t length)
{
    // The monitor's USB endpoint cannot end a transfer on a full packet.
    if (length % 64 == 0 || length > kMaxBlock || data == nullptr)
        return err::kInvalidArgument;
    const Command command = makeCommand("R%08x,%08x#", address, length);
    return transact(command.text, command.length, data, length, false);
}

ErrorCode StandardSamBaLink::writeBlock(std::uint32_t address, const std::uint8_t* data, std::uint32_t length)
{
    if (length > kMaxBlock || (data == nullptr && length != 0))
        return err::kInvalidArgument;
    const Command command = makeCommand("S%08x,%08x#", address, length);
    ErrorCode result = transact(command.text, command.length, nullptr, 0, false);
    if (result != 0)
        return result;
    result = tty().setTimeout(kBlockDataTimeoutMs);
    if (result != 0)
        return result;
    result = tty().writeAll(data, length);
    tty().clearTimeout();
    return result;
}

ErrorCode StandardSamBaLink::readMemory(std::uint32_t address, std::uint8_t* data, std::uint32_t length)
{
    std::uint32_t offset = 0;
    while (offset < length) {
        std::uint32_t chunk = std::min(length - offset, kMaxBlock);
        if (chunk % 64 == 0)
            chunk -= 1;
        ErrorCode result = 0;
        for (int attempt = 1; attempt <= kReadBlockAttempts; ++attempt) {
            result = readBlock(address + offset, data + offset, chunk);
            if (result != err::samba::kTimeout)
                break;
        }
        if (result != 0)
            return result;
        offset += chunk;
    }
    return 0;
}

ErrorCode StandardSamBaLink::writeMemory(std::uint32_t address, const std::uint8_t* data, std::uint32_t length)
{
    std::uint32_t offset = 0;
    while (offset < length) {
        const std::uint32_t chunk = std::min(length - offset, kMaxBlock);
        const ErrorCode result = writeBlock(address + offset, data + offset, chunk);
        if (result != 0)
            return result;
        offset += chunk;
    }
    return 0;
}

ErrorCode StandardSamBaLink::go(std::uint32_t address)
{
    const Command command = makeCommand("G%08x#", address);
    return transact(command.text, command.length, nullptr, 0, false);
}

ErrorCode StandardSamBaLink::connect()
{
    char version[kVersionReplySize + 1] = {};
    ErrorCode result = transact("V#", -1, version, kVersionReplySize, true);
    if (result != 0)
        return result;
    versionText_.assign(version, strnlen(version, kVersionReplySize));
    trim(versionText_);

    result = transact("N#", -1, nullptr, 0, false);
    if (result != 0)
        return result;

    const Command test = makeCommand("R0,%zx#", kVersionReplySize);
    std::uint8_t probe[kVersionReplySize] = {};
    if (transact(test.text, test.length, probe, sizeof(probe), false) != 0)
        return err::samba::kNotConnectedViaUsbB;
    return 0;
}

ErrorCode StandardSamBaLink::uploadApplet(const AppletStatePtr& state)
{
    if (!state || (state->image == nullptr && state->imageSize != 0))
        return err::kInvalidArgument;
    const ErrorCode result = writeMemory(state->loadAddress, state->image, state->imageSize);
    currentApplet_ = result == 0 ? state : nullptr;
    return result;
}

ErrorCode StandardSamBaLink::executeApplet(const AppletStatePtr& state)
{
    if (!isCurrentApplet(state))
        return err::samba::kAppletNotLoaded;
    return go(state->loadAddress);
}

ErrorCode StandardSamBaLink::waitForCompletion(const AppletStatePtr& state, CompletionWait wait)
{
    if (!isCurrentApplet(state))
        return err::samba::kAppletNotLoaded;
    if (wait == CompletionWait::Fixed)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint32_t done = ~state->request.word(kMailboxCommandWord);
    const auto deadline = std::chrono::steady_clock::now() + completionTimeout_;
    std::chrono::milliseconds pause{1};
    for (int polls = 0;; ++polls) {
        std::uint32_t word = 0;
        const ErrorCode result = readWord(state->mailboxAddress, word);
        if (result == err::samba::kTimeout && polls < kTimedOutPollsAllowed)
            continue;
        if (result != 0)
            return result;
        if (word == done)
            return 0;
        // An early poll that finds the applet still busy: the next waits
        // longer each time, up to the fixed wait.
        if (wait == CompletionWait::Early) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(100));
        }
        // An applet that hung would otherwise keep us polling for ever.
        if (std::chrono::steady_clock::now() >= deadline) {
            LOG_ERROR("Applet at 0x%08x did not complete command 0x%02x within %lld ms", state->loadAddress,
                      state->request.word(kMailboxCommandWord), static_cast<long long>(completionTimeout_.count()));
            return err::samba::kTimeout;
        }
    }
}

ErrorCode StandardSamBaLink::receiveMailbox(const AppletStatePtr& state)
{
    if (!isCurrentApplet(state))
        return err::samba::kAppletNotLoaded;
    return readMemory(state->mailboxAddress, state->reply.data(), kMailboxSize);
}

ErrorCode StandardSamBaLink::sendMailbox(const AppletStatePtr& state)
{
    if (!isCurrentApplet(state))
        return err::samba::kAppletNotLoaded;
    return writeMemory(state->mailboxAddress, state->request.data(), kMailboxSize);
}

ErrorCode StandardSamBaLink::receiveBuffer(const AppletStatePtr& state, std::uint8_t* data, std::uint32_t length)
{
    if (!isCurrentApplet(state))
        return err::samba::kAppletNotLoaded;
    if (data == nullptr || length == 0)
        return err::kInvalidArgument;
    return readMemory(state->bufferAddress, data, length);
}

ErrorCode StandardSamBaLink::sendBuffer(const AppletStatePtr& state, const std::uint8_t* data,
                                        std::uint32_t length)
{
    if (!isCurrentApplet(state))
        return err::samba::kAppletNotLoaded;
    if (data == nullptr || length == 0)
        return err::kInvalidArgument;
    return writeMemory(state->bufferAddress, data, length);
}
