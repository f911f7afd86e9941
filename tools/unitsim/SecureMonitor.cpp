/*
 * Parses '#'-terminated command frames and answers them through an applet host. The receive()
 * method switches between two states: collecting a frame, and taking raw upload bytes while
 * uploadAsked_ is above 0. A send command goes from executeFrame() to startSend(), and then
 * askOrFinish() asks for data piece by piece until it can reply with the final status. Receive
 * commands are answered at once, as a reply frame with any data behind it.
 */
#include "tools/unitsim/SecureMonitor.h"

#include "base/StringHelpers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::int32_t kRefused = -1;
constexpr std::int32_t kLengthTooLong = -4;

bool parseHex(std::string_view text, std::uint32_t& value)
{
    return !text.empty() && parseNumber(value, text, 16);
}

}  // namespace

// The packet size is read from settings_, not from the parameter, which has been moved from by
// then; this relies on settings_ being declared before packets_.
SecureMonitor::SecureMonitor(SecureAppletHost& host, Settings settings)
    : host_(host), settings_(std::move(settings)), packets_(settings_.usbPacketSize)
{
}

// Leaves status untouched when nothing is forced, so callers can pass in the real outcome and
// ignore the return value.
bool SecureMonitor::forced(const std::string& opcode, std::int32_t& status) const
{
    const auto it = settings_.forcedStatus.find(opcode);
    if (it == settings_.forcedStatus.end())
        return false;
    status = it->second;
    return true;
}

void SecureMonitor::reply(ByteBuffer& out, const char* opcode, std::int32_t status, std::uint32_t length)
{
    char text[32];
    // A frame is 4 + 1 + 8 + 1 + 8 + 1 = 23 characters and fits the array. The status is printed
    // as unsigned, so -4 becomes fffffffc.
    const int size = std::snprintf(text, sizeof(text), "%.4s,%08x,%08x#", opcode, static_cast<std::uint32_t>(status),
                                   length);
    const std::size_t start = out.size();
    out.insert(out.end(), text, text + size);
    packets_.transfer(out, start);
}

void SecureMonitor::receive(const std::uint8_t* data, std::size_t length, ByteBuffer& out)
{
    while (length > 0) {
        // Upload data is counted, not scanned, so a '#' byte inside it does not end anything.
        if (uploadAsked_ > 0) {
            const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::size_t>(length, uploadAsked_));
            // Buffer data goes straight to the host at its running offset; applet and mailbox data
            // are collected and handed over whole.
            if (upload_ == Upload::Buffer)
                host_.writeBuffer(uploadDone_, data, piece);
            else
                uploadData_.insert(uploadData_.end(), data, data + piece);
            uploadDone_ += piece;
            uploadAsked_ -= piece;
            data += piece;
            length -= piece;
            if (uploadAsked_ == 0)
                askOrFinish(out);
            continue;
        }
        const auto* end = static_cast<const std::uint8_t*>(std::memchr(data, '#', length));
        const std::size_t take = end != nullptr ? static_cast<std::size_t>(end - data) : length;
        if (!overlong_) {
            // From here on the rest of an overlong frame is dropped up to its '#', and the frame
            // is then refused as one.
            if (frame_.size() + take > kMaxFrame)
                overlong_ = true;
            else
                frame_.append(reinterpret_cast<const char*>(data), take);
        }
        // Without a '#' the part received so far stays in frame_ and the next call continues it.
        if (end == nullptr)
            return;
        data += take + 1;
        length -= take + 1;
        if (overlong_)
            reply(out, "CACK", kRefused, 0);
        else
            executeFrame(out);
        frame_.clear();
        overlong_ = false;
    }
}

void SecureMonitor::executeFrame(ByteBuffer& out)
{
    // OPCD,offset,length,0,0D
    const SplitText split{frame_, ",", SplitText::kKeepEmpty};
    std::string_view fields[5];
    std::size_t count = 0;
    // Counting goes on to 6 so that a frame with too many fields is told from one with exactly
    // five.
    for (auto pos = split.first(); !pos.done() && count < 6; pos = split.next(pos), ++count)
        if (count < 5)
            fields[count] = split.field(pos);
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    const bool known = count == 5 && fields[0].size() == 4 && parseHex(fields[1], offset) &&
                       parseHex(fields[2], length) && fields[4].size() == 2;
    if (!known) {
        reply(out, "CACK", kRefused, 0);
        return;
    }
    const std::string opcode(fields[0]);
    // The second character of the last field gives the direction: "00" asks the monitor to send,
    // "01" announces data from the host.
    const char direction = fields[4][1];
    if (direction == '0' && (opcode == "RVER" || opcode == "EAPP" || opcode == "RMBX" || opcode == "RFIL"))
        receiveCommand(opcode, offset, length, out);
    else if (direction == '1' && (opcode == "SAPT" || opcode == "SMBX" || opcode == "SFIL"))
        startSend(opcode, length, out);
    else
        reply(out, "CACK", kRefused, 0);
}

void SecureMonitor::receiveCommand(const std::string& opcode, std::uint32_t offset, std::uint32_t length,
                                   ByteBuffer& out)
{
    std::int32_t status = 0;
    if (opcode == "RVER") {
        // A forced status of 0 does not cut the command short, so the version still follows.
        if (forced(opcode, status) && status != 0) {
            reply(out, "SVER", status, 0);
            return;
        }
        // The first reply announces the whole version.
        const std::uint32_t total = static_cast<std::uint32_t>(settings_.version.size());
        reply(out, "SVER", 0, total);
        const std::size_t start = out.size();
        out.insert(out.end(), settings_.version.begin(), settings_.version.end());
        packets_.transfer(out, start);
        return;
    }
    if (opcode == "EAPP") {
        // The applet runs even when a status is forced; only the reported outcome changes.
        const std::int32_t result = host_.executeApplet();
        if (!forced(opcode, status))
            status = result;
        reply(out, "ASTA", status, 0);
        return;
    }
    if (forced(opcode, status) && status != 0) {
        reply(out, "CACK", status, 0);
        return;
    }
    std::uint32_t count = length;
    if (settings_.sendChunk != 0)
        count = std::min(count, settings_.sendChunk);
    // Reads stop at the end of the mailbox: offset 120 with length 16 gives 128 - 120 = 8 bytes,
    // and an offset of 128 or more gives none.
    if (opcode == "RMBX")
        count = offset < kMailboxSize ? std::min<std::uint32_t>(count, kMailboxSize - offset) : 0;
    reply(out, "CACK", 0, count);
    // Taken after the reply was appended, so the data starts right behind the frame.
    const std::size_t at = out.size();
    out.resize(at + count);
    if (opcode == "RMBX")
        host_.readMailbox(offset, out.data() + at, count);
    else
        host_.readBuffer(offset, out.data() + at, count);
    // The data is a transfer of its own after the reply frame.
    packets_.transfer(out, at);
}

void SecureMonitor::startSend(const std::string& opcode, std::uint32_t length, ByteBuffer& out)
{
    // Refused before any data is asked for: 128 bytes pass, 129 do not.
    if (opcode == "SMBX" && length > kMailboxSize) {
        reply(out, "CACK", kLengthTooLong, 0);
        return;
    }
    upload_ = opcode == "SAPT" ? Upload::Applet : opcode == "SMBX" ? Upload::Mailbox : Upload::Buffer;
    uploadOpcode_ = opcode;
    uploadTotal_ = length;
    uploadDone_ = 0;
    uploadAsked_ = 0;
    uploadData_.clear();
    askOrFinish(out);
}

// With a total of 1000 and an ask chunk of 400, the replies ask for 400, 400 and 200 bytes, and a
// last one carries the status with length 0. A total of 0 finishes at once.
void SecureMonitor::askOrFinish(ByteBuffer& out)
{
    if (uploadDone_ < uploadTotal_) {
        std::uint32_t ask = uploadTotal_ - uploadDone_;
        if (settings_.askChunk != 0)
            ask = std::min(ask, settings_.askChunk);
        uploadAsked_ = ask;
        reply(out, "CACK", 0, ask);
        return;
    }
    std::int32_t status = 0;
    switch (upload_) {
    case Upload::Applet:
        status = host_.uploadApplet(uploadData_.data(), uploadData_.size());
        break;
    case Upload::Mailbox:
        host_.writeMailbox(0, uploadData_.data(), uploadData_.size());
        break;
    case Upload::Buffer:
    case Upload::None:
        break;
    }
    // Applied after the host has done its work, so a forced failure does not undo the upload.
    forced(uploadOpcode_, status);
    upload_ = Upload::None;
    uploadData_.clear();
    reply(out, "CACK", status, 0);
}
