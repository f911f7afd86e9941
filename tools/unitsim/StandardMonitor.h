// The SAM-BA boot monitor's ASCII command set: terminal and non-interactive
// modes, version, word/halfword/byte reads and writes, block read ("R") and
// send ("S"), and go ("G"), all on a MemoryBus.
#pragma once

#include "tools/unitsim/MemoryBus.h"
#include "tools/unitsim/SerialMonitor.h"
#include "tools/unitsim/UsbPacketEnds.h"

#include <string>

class StandardMonitor : public SerialMonitor {
public:
    struct Settings {
        std::string version = "v1.0 Dec 13 2026 12:00:00";
        // Bytes sent before the prompt that answers "T#" (echo or leftovers).
        std::string terminalLeftover;
        bool startInTerminalMode = false;
        // Packet size of the USB endpoint (0: transfers always end).
        std::size_t usbPacketSize = 64;
    };

    static constexpr char kPrompt[] = "\n\r>";

    StandardMonitor(MemoryBus& bus, Settings settings);

    void receive(const std::uint8_t* data, std::size_t length, ByteBuffer& out) override;

    bool terminalMode() const { return terminal_; }

private:
    static constexpr std::size_t kMaxCommand = 64;

    void execute(ByteBuffer& out);
    void appendText(ByteBuffer& out, const std::string& text);
    void appendPrompt(ByteBuffer& out);

    MemoryBus& bus_;
    Settings settings_;
    bool terminal_;
    std::string command_;
    bool overlong_ = false;
    // Data phase of an "S" command.
    std::uint32_t sendAddress_ = 0;
    std::uint32_t sendRemaining_ = 0;
    UsbPacketEnds packets_;
};
