/*
 * Keeps an applet in bus memory, runs it by a jump to its load address, and reaches its mailbox
 * and buffer by plain block transfers. The mailbox starts 4 bytes into the image, so an upload
 * also sets the mailbox's first contents.
 */
#include "tools/unitsim/SecureAppletHost.h"

namespace {

// "Bootstrap File size error": nothing to run.
constexpr std::int32_t kNoApplet = -15;
constexpr std::uint32_t kInitializeCommand = 0;

}  // namespace

BusAppletHost::BusAppletHost(MemoryBus& bus, std::uint32_t loadAddress, std::uint32_t bufferAddress)
    : bus_(bus), loadAddress_(loadAddress), bufferAddress_(bufferAddress)
{
}

std::int32_t BusAppletHost::uploadApplet(const std::uint8_t* image, std::size_t size)
{
    // An empty image leaves an applet loaded earlier in place and runnable.
    if (size == 0)
        return kNoApplet;
    bus_.writeBlock(loadAddress_, image, size);
    loaded_ = true;
    return 0;
}

std::int32_t BusAppletHost::executeApplet()
{
    if (!loaded_)
        return kNoApplet;
    const std::uint32_t mailbox = loadAddress_ + 4;
    // The command is read before the jump because a finished applet replaces it with its
    // complement, 0 with 0xFFFFFFFF.
    const std::uint32_t command = bus_.readWord(mailbox);
    bus_.go(loadAddress_);
    // A finished initialisation tells where the applet keeps its buffer.
    if (command == kInitializeCommand && bus_.readWord(mailbox) == ~kInitializeCommand &&
        bus_.readWord(mailbox + 4) == 0) {
        // The reply holds the status at mailbox + 4 and its first result word at mailbox + 8; a
        // result of 0 keeps the former buffer address.
        const std::uint32_t buffer = bus_.readWord(mailbox + 8);
        if (buffer != 0)
            bufferAddress_ = buffer;
    }
    return 0;
}

void BusAppletHost::readMailbox(std::uint32_t offset, std::uint8_t* data, std::size_t length)
{
    bus_.readBlock(loadAddress_ + 4 + offset, data, length);
}

void BusAppletHost::writeMailbox(std::uint32_t offset, const std::uint8_t* data, std::size_t length)
{
    bus_.writeBlock(loadAddress_ + 4 + offset, data, length);
}

void BusAppletHost::readBuffer(std::uint32_t offset, std::uint8_t* data, std::size_t length)
{
    bus_.readBlock(bufferAddress_ + offset, data, length);
}

void BusAppletHost::writeBuffer(std::uint32_t offset, const std::uint8_t* data, std::size_t length)
{
    bus_.writeBlock(bufferAddress_ + offset, data, length);
}
