/*
 * Speaks the secure monitor's protocol: a text command goes out, and fixed-size replies with
 * opcode, status and byte count steer the data that follows. The applet services and connect()
 * choose the opcodes and run on two loops, receiveTransferWithin and sendTransfer, which share
 * sendFrame and readReply. Two results travel side by side: the ErrorCode tells whether the
 * exchange worked, the status whether the monitor agreed. uploadApplet must succeed first, because
 * the other applet services accept only the applet in currentApplet_.
 */
#include "samba/SecureSamBaLink.h"

#include "base/StringHelpers.h"
#include "base/diag_api.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Both the size of the version buffer and the length asked for in connect().
constexpr std::uint32_t kVersionCapacity = 60;

// Indexed by the negated status, so the order is part of the protocol: status -11 is "CMAC
// Authentication error".
constexpr const char* kStatusNames[] = {
    "OK",
    "Whole command size too long",
    "Operation code field size error",
    "Address field size error",
    "Length field size too long",
    "Memory ID field size error",
    "Read/Write field size error",
    "Unknown operation code",
    "Customer Key length error",
    "Customer Key not written",
    "Customer Key already written",
    "CMAC Authentication error",
    "AES-CBC Decryption error",
    "Key Derivation error",
    "Fuse Write Disabled",
    "Bootstrap File size error",
    "Fuse Secure Mode error",
    "RSA Hash not written",
    "RSA Hash already written",
    "Fuse/OTP write error",
    "Expand Mode already written",
};

// The whole field must be hex digits (no sign, blank or prefix).
bool parseHexField(std::string_view field, std::uint32_t& value)
{
    // Eight digits fill 32 bits exactly, so the shift below cannot lose any.
    if (field.empty() || field.size() > 8)
        return false;
    std::uint32_t result = 0;
    for (char c : field) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // "3c" goes from 3 to 3 * 16 + 12 = 60.
        result = result << 4 | digit;
    }
    value = result;
    return true;
}

// Turns the version bytes into words separated by single blanks.
void appendVersionWords(std::string& text, const std::uint8_t* bytes, std::size_t length)
{
    std::string raw(reinterpret_cast<const char*>(bytes), length);
    // A zero byte separates words just as a blank does.
    for (char& c : raw)
        if (c == '\0')
            c = ' ';
    const SplitText split{raw, " ", 0};
    for (auto pos = split.first(); !pos.done(); pos = split.next(pos)) {
        // The blank goes in front of a word only when text already holds something, so none is
        // left at either end.
        if (!text.empty())
            text += ' ';
        text += split.field(pos);
    }
}

// Restores the channel's "no limit" mode whatever the transfer's outcome.
class TimeoutGuard {
public:
    explicit TimeoutGuard(SamBaTty& tty) : tty_(tty) {}
    // Runs on every way out of a transfer. The guard is created once setTimeout has succeeded, so
    // a return before that has no limit to undo.
    ~TimeoutGuard() { tty_.clearTimeout(); }
    TimeoutGuard(const TimeoutGuard&) = delete;
    TimeoutGuard& operator=(const TimeoutGuard&) = delete;

private:
    SamBaTty& tty_;
};

}  // namespace

const char* secureMonitorStatusName(std::int32_t status)
{
    // Tested before negating, so the index stays within the table and the most negative value is
    // never negated. Positive codes have no name.
    if (status <= 0 && status > -static_cast<std::int32_t>(std::size(kStatusNames)))
        return kStatusNames[-status];
    return "Unknown error";
}

SecureSamBaLink::SecureSamBaLink(std::unique_ptr<SamBaTty> tty) : SamBaLink(std::move(tty)) {}

SecureSamBaLink::~SecureSamBaLink() = default;

ErrorCode SecureSamBaLink::sendFrame(const char* opcode, std::uint32_t offset, std::uint32_t length, bool hostSends)
{
    // The longest command has 4 opcode characters, two numbers of 8 hex digits and 8 other
    // characters; with the terminator that is 29 bytes.
    char frame[48];
    // Numbers go out in hex: reading 60 version bytes is "RVER,0,3c,0,00#". The digit before the #
    // is 1 when the host sends the data. The terminating zero is not transmitted.
    const int size = std::snprintf(frame, sizeof(frame), "%.*s,%x,%x,0,0%c#", 4, opcode, offset, length,
                                   hostSends ? '1' : '0');
    return tty().writeAll(frame, static_cast<std::size_t>(size));
}

ErrorCode parseSecureReply(std::string_view reply, std::string_view expectedOpcode, std::int32_t& status,
                           std::uint32_t& length)
{
    // Anything from the first zero byte on is ignored; without one, find gives npos and min falls
    // back to the whole reply.
    const SplitText split{reply.substr(0, std::min(reply.find('\0'), reply.size())), ",#", 0};
    const auto opcodePos = split.first();
    const auto statusPos = split.next(opcodePos);
    const auto lengthPos = split.next(statusPos);
    if (opcodePos.done() || statusPos.done() || lengthPos.done()) {
        LOG_DEBUG("Parsing SAM-BA response failed");
        return err::samba::kCommunication;
    }
    // Guards against taking a reply to some other command for the answer to this one.
    if (split.field(opcodePos) != expectedOpcode) {
        LOG_DEBUG("Unexpected SAM-BA response opcode");
        return err::samba::kCommunication;
    }
    std::uint32_t rawStatus = 0;
    if (!parseHexField(split.field(statusPos), rawStatus)) {
        LOG_DEBUG("Parsing error code from SAM-BA response failed");
        return err::samba::kCommunication;
    }
    std::uint32_t rawLength = 0;
    if (!parseHexField(split.field(lengthPos), rawLength)) {
        LOG_DEBUG("Parsing data length from SAM-BA response failed");
        return err::samba::kCommunication;
    }
    // Errors arrive as two's complement: FFFFFFF9 becomes -7, "Unknown operation code". The
    // outputs are written only after all three fields were accepted, so a bad reply leaves the
    // caller's values alone.
    status = static_cast<std::int32_t>(rawStatus);
    length = rawLength;
    return 0;
}

ErrorCode SecureSamBaLink::readReply(const char* expectedOpcode, std::int32_t& status, std::uint32_t& length)
{
    // The extra zero byte terminates the text for the log line below.
    char reply[kReplySize + 1] = {};
    const ErrorCode result = tty().readExact(reply, kReplySize);
    if (result != 0)
        return result;
    LOG_DEBUG("Secure SAM-BA response: %s", reply);
    return parseSecureReply(std::string_view(reply, kReplySize), expectedOpcode, status, length);
}

ErrorCode SecureSamBaLink::receiveTransfer(const char* opcode, std::uint8_t* buffer, std::uint32_t& length,
                                           const char* replyOpcode, std::int32_t& status,
                                           bool lengthFromFirstReply)
{
    return receiveTransferWithin(kReplyTimeout, opcode, buffer, length, replyOpcode, status, lengthFromFirstReply);
}

ErrorCode SecureSamBaLink::receiveTransferWithin(std::chrono::milliseconds timeout, const char* opcode,
                                                 std::uint8_t* buffer, std::uint32_t& length,
                                                 const char* replyOpcode, std::int32_t& status,
                                                 bool lengthFromFirstReply)
{
    // Bytes left from an earlier, broken exchange would otherwise be read as the reply to this
    // command.
    ErrorCode result = tty().flushInput();
    if (result != 0)
        return result;
    // The limit holds for each read and write of the transfer, not for the transfer as a whole.
    result = tty().setTimeout(static_cast<std::uint32_t>(timeout.count()));
    if (result != 0)
        return result;
    TimeoutGuard guard(tty());

    // The buffer's capacity; a monitor announcing a larger total must not overrun it.
    const std::uint32_t capacity = length;
    std::uint32_t offset = 0;
    for (;;) {
        std::uint32_t chunk = length - offset;
        // A request is never a nonzero multiple of 512: for 1024 bytes the loop asks for 1023 at
        // offset 0 and, if all of them come, for 1 at offset 1023.
        if (chunk != 0 && chunk % 512 == 0)
            chunk -= 1;
        result = sendFrame(opcode, offset, chunk, false);
        if (result != 0)
            return result;
        std::uint32_t count = 0;
        result = readReply(replyOpcode, status, count);
        // A refusal by the monitor returns 0 with status set, so callers must check both.
        if (result != 0 || status != 0)
            return result;
        if (offset == 0 && lengthFromFirstReply) {
            if (count > capacity) {
                LOG_DEBUG("Device is sending more data than expected");
                return err::samba::kCommunication;
            }
            // The first reply names the real total. If 60 bytes were asked for and 32 are
            // announced, length becomes 32 and the transfer ends after those; the caller sees the
            // new value.
            length = count;
        }
        // Checked before the read so that the data cannot run past the buffer. offset never
        // exceeds length, so the subtraction does not wrap.
        if (count > length - offset) {
            LOG_DEBUG("Device is sending more data than expected");
            return err::samba::kCommunication;
        }
        // Success here means that nothing was expected, as with executeApplet, which passes length
        // 0 and a null buffer. A zero count before the end would otherwise repeat the request
        // forever.
        if (count == 0) {
            if (offset == length)
                return 0;
            LOG_DEBUG("Device is sending less data than expected");
            return err::samba::kCommunication;
        }
        result = tty().readExact(buffer + offset, count);
        if (result != 0)
            return result;
        offset += count;
        if (offset >= length)
            return 0;
    }
}

ErrorCode SecureSamBaLink::sendTransfer(const char* opcode, const std::uint8_t* data, std::uint32_t length,
                                        const char* replyOpcode, std::int32_t& status)
{
    ErrorCode result = tty().flushInput();
    if (result != 0)
        return result;
    result = tty().setTimeout(static_cast<std::uint32_t>(kReplyTimeout.count()));
    if (result != 0)
        return result;
    TimeoutGuard guard(tty());

    // The full length is announced once; after that the monitor sets the pace, naming in each
    // reply how many bytes it wants next. For 1000 bytes that may be 600, then 400, then 0.
    result = sendFrame(opcode, 0, length, true);
    if (result != 0)
        return result;
    std::uint32_t sent = 0;
    for (;;) {
        std::uint32_t wanted = 0;
        result = readReply(replyOpcode, status, wanted);
        if (result != 0 || status != 0)
            return result;
        // Keeps a monitor that asks for too much from making the host read beyond data.
        if (wanted > length - sent) {
            LOG_DEBUG("Device expects more data than available");
            return err::samba::kCommunication;
        }
        // The transfer is complete only with this final zero reply, which also carries the status
        // for the last piece. An empty transfer gets here with its first reply.
        if (wanted == 0) {
            if (sent == length)
                return 0;
            LOG_DEBUG("Device accepts no more data");
            return err::samba::kCommunication;
        }
        result = tty().writeAll(data + sent, wanted);
        if (result != 0)
            return result;
        sent += wanted;
    }
}

ErrorCode SecureSamBaLink::uploadApplet(const AppletStatePtr& state)
{
    // A null image is accepted only together with a size of 0.
    if (!state || (state->image == nullptr && state->imageSize != 0))
        return err::kInvalidArgument;
    // Dropped before the first byte goes out: a failed upload may have overwritten part of the old
    // applet, so the other services must refuse it from here on.
    currentApplet_.reset();
    std::int32_t status = 0;
    const ErrorCode result = sendTransfer("SAPT", state->image, state->imageSize, "CACK", status);
    if (result != 0)
        return result;
    // The channel worked but the monitor refused; kDeviceOperationFailed sets this apart from
    // transport errors.
    if (status != 0) {
        LOG_ERROR("Uploading applet failed: %s", secureMonitorStatusName(status));
        return err::samba::kDeviceOperationFailed;
    }
    currentApplet_ = state;
    return 0;
}

ErrorCode SecureSamBaLink::executeApplet(const AppletStatePtr& state)
{
    if (!isCurrentApplet(state))
        return err::samba::kAppletNotLoaded;
    std::int32_t status = 0;
    std::uint32_t length = 0;
    // This reply comes only when the applet has finished, so its own, separately kept limit
    // replaces kReplyTimeout. With length 0 the null buffer is not written to.
    const ErrorCode result = receiveTransferWithin(appletTimeout_, "EAPP", nullptr, length, "ASTA", status, false);
    if (result != 0)
        return result;
    if (status != 0) {
        LOG_ERROR("Executing applet failed: %s", secureMonitorStatusName(status));
        return err::samba::kDeviceOperationFailed;
    }
    return 0;
}

ErrorCode SecureSamBaLink::waitForCompletion(const AppletStatePtr& state, CompletionWait)
{
    // The monitor answers EAPP only once the applet has finished.
    if (!isCurrentApplet(state))
        return err::samba::kAppletNotLoaded;
    // executeApplet has already done the waiting, so the wait mode is ignored.
    return 0;
}

ErrorCode SecureSamBaLink::receiveMailbox(const AppletStatePtr& state)
{
    if (!isCurrentApplet(state))
        return err::samba::kAppletNotLoaded;
    std::int32_t status = 0;
    std::uint32_t length = kMailboxSize;
    // The length is fixed by the host here: fewer than kMailboxSize bytes is an error, and
    // state->reply must have room for all of them. After a failure it may hold part of a new
    // mailbox.
    const ErrorCode result = receiveTransfer("RMBX", state->reply.data(), length, "CACK", status, false);
    if (result != 0)
        return result;
    if (status != 0) {
        LOG_ERROR("Receiving applet mailbox failed: %s", secureMonitorStatusName(status));
        return err::samba::kDeviceOperationFailed;
    }
    return 0;
}

ErrorCode SecureSamBaLink::sendMailbox(const AppletStatePtr& state)
{
    if (!isCurrentApplet(state))
        return err::samba::kAppletNotLoaded;
    std::int32_t status = 0;
    // The monitor must take the whole mailbox, whatever part of state->request the command uses.
    const ErrorCode result = sendTransfer("SMBX", state->request.data(), kMailboxSize, "CACK", status);
    if (result != 0)
        return result;
    if (status != 0) {
        LOG_ERROR("Sending applet mailbox failed: %s", secureMonitorStatusName(status));
        return err::samba::kDeviceOperationFailed;
    }
    return 0;
}

ErrorCode SecureSamBaLink::receiveBuffer(const AppletStatePtr& state, std::uint8_t* data, std::uint32_t length)
{
    if (!isCurrentApplet(state))
        return err::samba::kAppletNotLoaded;
    // An empty transfer is refused here, though the transfer loop itself could handle one.
    if (data == nullptr || length == 0)
        return err::kInvalidArgument;
    std::int32_t status = 0;
    // Success means that all length bytes arrived; on an error data may be partly filled.
    const ErrorCode result = receiveTransfer("RFIL", data, length, "CACK", status, false);
    if (result != 0)
        return result;
    if (status != 0) {
        LOG_ERROR("Receiving applet buffer failed: %s", secureMonitorStatusName(status));
        return err::samba::kDeviceOperationFailed;
    }
    return 0;
}

ErrorCode SecureSamBaLink::sendBuffer(const AppletStatePtr& state, const std::uint8_t* data, std::uint32_t length)
{
    if (!isCurrentApplet(state))
        return err::samba::kAppletNotLoaded;
    if (data == nullptr || length == 0)
        return err::kInvalidArgument;
    std::int32_t status = 0;
    // Success means that the monitor took all length bytes and closed with a zero count.
    const ErrorCode result = sendTransfer("SFIL", data, length, "CACK", status);
    if (result != 0)
        return result;
    if (status != 0) {
        LOG_ERROR("Sending applet buffer failed: %s", secureMonitorStatusName(status));
        return err::samba::kDeviceOperationFailed;
    }
    return 0;
}

ErrorCode SecureSamBaLink::connect()
{
    std::uint8_t version[kVersionCapacity] = {};
    std::uint32_t length = kVersionCapacity;
    std::int32_t status = 0;
    // The true lets the monitor announce a version shorter than the 60 bytes asked for; a longer
    // one is refused.
    const ErrorCode result = receiveTransfer("RVER", version, length, "SVER", status, true);
    if (result != 0)
        return result;
    if (status != 0) {
        LOG_ERROR("Reading ROM code version failed: %s", secureMonitorStatusName(status));
        return err::samba::kDeviceOperationFailed;
    }
    // length is now the number of bytes received, so the unused rest of the buffer is left out.
    appendVersionWords(versionText_, version, length);
    return 0;
}
