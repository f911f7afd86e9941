// The SAMA5D2 secure boot monitor's frame protocol: "OPCD,offset,length,0,0D#"
// frames answered by 23-byte "OPCD,status,length#" replies. Known commands:
// RVER, SAPT, EAPP, RMBX, SMBX, RFIL, SFIL; anything else gets the refusal
// "CACK,ffffffff,00000000#".
#pragma once

#include "tools/unitsim/SecureAppletHost.h"
#include "tools/unitsim/SerialMonitor.h"
#include "tools/unitsim/UsbPacketEnds.h"

#include <map>
#include <string>

class SecureMonitor : public SerialMonitor {
public:
    struct Settings {
        // ROM version bytes sent for RVER (may hold NULs).
        std::string version = "v3.0";
        // Most bytes sent per reply of a receive command (0: no limit).
        std::uint32_t sendChunk = 0;
        // Most bytes asked for per reply of a send command (0: all at once).
        std::uint32_t askChunk = 0;
        // Forced status per opcode, replacing the outcome of the command.
        std::map<std::string, std::int32_t> forcedStatus;
        // Packet size of the USB endpoint (0: transfers always end).
        std::size_t usbPacketSize = 512;
    };

    static constexpr std::size_t kMailboxSize = 128;

    SecureMonitor(SecureAppletHost& host, Settings settings);

    void receive(const std::uint8_t* data, std::size_t length, ByteBuffer& out) override;

private:
    static constexpr std::size_t kMaxFrame = 64;

    enum class Upload { None, Applet, Mailbox, Buffer };

    void executeFrame(ByteBuffer& out);
    void receiveCommand(const std::string& opcode, std::uint32_t offset, std::uint32_t length, ByteBuffer& out);
    void startSend(const std::string& opcode, std::uint32_t length, ByteBuffer& out);
    void askOrFinish(ByteBuffer& out);
    void reply(ByteBuffer& out, const char* opcode, std::int32_t status, std::uint32_t length);
    bool forced(const std::string& opcode, std::int32_t& status) const;

    SecureAppletHost& host_;
    Settings settings_;
    std::string frame_;
    bool overlong_ = false;

    // A send command in progress.
    Upload upload_ = Upload::None;
    std::string uploadOpcode_;
    std::uint32_t uploadTotal_ = 0;
    std::uint32_t uploadDone_ = 0;
    std::uint32_t uploadAsked_ = 0;  // still expected for the current request
    ByteBuffer uploadData_;
    UsbPacketEnds packets_;
};
