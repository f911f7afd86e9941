/*
 * Interprets one-letter commands that end in '#' and performs them on a memory bus. The receive()
 * method collects a command and passes it to execute(); an 'S' command sets sendRemaining_, after
 * which incoming bytes go to memory until that count is used up. The terminal flag decides whether
 * values are sent as text or raw bytes and whether a prompt follows, and it stays in force from
 * one command to the next.
 */
#include "tools/unitsim/StandardMonitor.h"

#include "base/StringHelpers.h"

#include <algorithm>
#include <cstring>

namespace {

// The monitor reads hex digits up to the first other character; missing
// digits count as 0.
std::uint32_t hexPrefix(const std::string& text, std::size_t& pos)
{
    std::uint32_t value = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        // Digits beyond the eighth push the first ones out: 123456789 gives 0x23456789.
        value = value << 4 | digit;
    }
    return value;
}

// Lowest byte first: 0x1234 with a count of 2 appends 34 and then 12.
void appendLittleEndian(ByteBuffer& out, std::uint32_t value, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

// Both terminal_ and packets_ are set from settings_, which is declared before them and so already
// holds the moved settings.
StandardMonitor::StandardMonitor(MemoryBus& bus, Settings settings)
    : bus_(bus),
      settings_(std::move(settings)),
      terminal_(settings_.startInTerminalMode),
      packets_(settings_.usbPacketSize)
{
}

void StandardMonitor::appendText(ByteBuffer& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
}

// Adds nothing outside terminal mode, so callers need not check the mode. The - 1 leaves out the
// string's closing NUL.
void StandardMonitor::appendPrompt(ByteBuffer& out)
{
    if (terminal_)
        out.insert(out.end(), kPrompt, kPrompt + sizeof(kPrompt) - 1);
}

void StandardMonitor::receive(const std::uint8_t* data, std::size_t length, ByteBuffer& out)
{
    while (length > 0) {
        // Checked anew for each piece, so data that follows an 'S' command in the same call is
        // already taken as data.
        if (sendRemaining_ > 0) {
            // Block data goes to memory as it comes, in as large pieces as arrive.
            const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::size_t>(length, sendRemaining_));
            bus_.writeBlock(sendAddress_, data, piece);
            sendAddress_ += piece;
            sendRemaining_ -= piece;
            data += piece;
            length -= piece;
            if (sendRemaining_ == 0) {
                // The prompt that was held back by the 'S' command goes out now, as a transfer of
                // its own.
                const std::size_t start = out.size();
                appendPrompt(out);
                packets_.transfer(out, start);
            }
            continue;
        }
        const auto* end = static_cast<const std::uint8_t*>(std::memchr(data, '#', length));
        const std::size_t take = end != nullptr ? static_cast<std::size_t>(end - data) : length;
        if (!overlong_) {
            // A command over 64 characters, split over several calls or not, is dropped up to its
            // '#' and gets no answer.
            if (command_.size() + take > kMaxCommand)
                overlong_ = true;
            else
                command_.append(reinterpret_cast<const char*>(data), take);
        }
        // An unfinished command waits in command_ for the next call.
        if (end == nullptr)
            return;
        data += take + 1;
        length -= take + 1;
        if (!overlong_) {
            // Each command's answer is one transfer.
            const std::size_t start = out.size();
            execute(out);
            packets_.transfer(out, start);
        }
        command_.clear();
        overlong_ = false;
    }
}

void StandardMonitor::execute(ByteBuffer& out)
{
    // Line ends left over from a terminal session are not part of a command.
    std::size_t start = command_.find_first_not_of("\r\n ");
    // A command of nothing but line ends and blanks gets just the prompt.
    if (start == std::string::npos) {
        appendPrompt(out);
        return;
    }
    const char letter = command_[start];
    std::size_t pos = start + 1;
    // For "W20000000,1F" the address is 0x20000000 and the value 0x1F. Without a comma the value
    // stays 0.
    const std::uint32_t address = hexPrefix(command_, pos);
    std::uint32_t value = 0;
    if (pos < command_.size() && command_[pos] == ',') {
        ++pos;
        value = hexPrefix(command_, pos);
    }

    switch (letter) {
    case 'N':
        // Leaves before the prompt, so switching to non-interactive mode gets no answer.
        terminal_ = false;
        return;
    case 'T':
        terminal_ = true;
        appendText(out, settings_.terminalLeftover);
        appendPrompt(out);
        return;
    case 'V':
        appendText(out, settings_.version);
        // In terminal mode the prompt brings the line break itself; otherwise it has to be added
        // here.
        if (!terminal_)
            appendText(out, "\n\r");
        break;
    case 'w':
        // Terminal mode shows the value as text on a new line; the other mode sends its raw bytes,
        // lowest first.
        if (terminal_)
            appendText(out, format("\n\r0x%08X", bus_.readWord(address)));
        else
            appendLittleEndian(out, bus_.readWord(address), 4);
        break;
    case 'h':
        if (terminal_)
            appendText(out, format("\n\r0x%04X", bus_.readHalfword(address)));
        else
            appendLittleEndian(out, bus_.readHalfword(address), 2);
        break;
    case 'o':
        if (terminal_)
            appendText(out, format("\n\r0x%02X", bus_.readByte(address)));
        else
            appendLittleEndian(out, bus_.readByte(address), 1);
        break;
    case 'W':
        bus_.writeWord(address, value);
        break;
    case 'H':
        bus_.writeHalfword(address, static_cast<std::uint16_t>(value));
        break;
    case 'O':
        bus_.writeByte(address, static_cast<std::uint8_t>(value));
        break;
    case 'R': {
        const std::size_t at = out.size();
        // Room is made first so that the bus can read straight into the answer, behind what out
        // already holds.
        out.resize(at + value);
        bus_.readBlock(address, out.data() + at, value);
        break;
    }
    case 'S':
        sendAddress_ = address;
        // A count above 0 turns receive() to its data phase; a count of 0 has no data phase and is
        // answered right away.
        sendRemaining_ = value;
        if (value > 0)
            return;  // the prompt follows the data
        break;
    case 'G':
        bus_.go(address);
        break;
    default:
        break;  // unknown letters are ignored, as by the ROM
    }
    // Reached by the commands that did not return above.
    appendPrompt(out);
}
