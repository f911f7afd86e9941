// The simulator's monitors as plain state machines, fed in awkward pieces.
#include "tools/unitsim/RamBus.h"
#include "tools/unitsim/SecureMonitor.h"
#include "tools/unitsim/StandardMonitor.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string feed(SerialMonitor& monitor, const std::string& input, std::size_t piece = 0)
{
    ByteBuffer out;
    if (piece == 0)
        piece = input.size();
    for (std::size_t at = 0; at < input.size(); at += piece) {
        const std::size_t n = std::min(piece, input.size() - at);
        monitor.receive(reinterpret_cast<const std::uint8_t*>(input.data() + at), n, out);
    }
    return std::string(out.begin(), out.end());
}

TEST(StandardMonitorSim, TerminalModeAnswersWithPromptsAndNonInteractiveWithRawBytes)
{
    RamBus bus;
    StandardMonitor monitor(bus, {"v9.9", "echo", false});
    EXPECT_EQ("", feed(monitor, "#"));
    EXPECT_EQ("echo\n\r>", feed(monitor, "T#"));
    EXPECT_EQ("v9.9\n\r>", feed(monitor, "V#"));
    EXPECT_EQ("\n\r>", feed(monitor, "W00000010,11223344#"));
    EXPECT_EQ("\n\r0x11223344\n\r>", feed(monitor, "w00000010,#"));
    EXPECT_EQ("", feed(monitor, "N#"));
    EXPECT_EQ(std::string("\x44\x33\x22\x11", 4), feed(monitor, "w00000010,#"));
    EXPECT_EQ(std::string("\x44\x33", 2), feed(monitor, "\r\nh10,#"));
    EXPECT_EQ(std::string("\x22", 1), feed(monitor, "o12,#"));
}

TEST(StandardMonitorSim, BlockDataMayArriveInAnyPiecesAndRunIntoTheNextCommand)
{
    RamBus bus;
    StandardMonitor monitor(bus, {});
    std::string data(1000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i % 251);
    for (std::size_t piece : {1u, 7u, 999u, 5000u}) {
        const std::string input = "S20000ffe,000003e8#" + data + "R20000ffe,3e8#";
        EXPECT_EQ(data, feed(monitor, input, piece)) << "pieces of " << piece;
    }
}

TEST(StandardMonitorSim, GoJumpsAndAnOverlongCommandIsDropped)
{
    RamBus bus;
    StandardMonitor monitor(bus, {});
    EXPECT_EQ("", feed(monitor, "G00220000#"));
    EXPECT_EQ(1u, bus.goCount());
    EXPECT_EQ(0x220000u, bus.lastGoAddress());
    // Built in place: GCC 12 takes string + "#" for an overlong copy
    // (-Warray-bounds) where it inlines it.
    std::string overlong(500, 'G');
    overlong += '#';
    EXPECT_EQ("", feed(monitor, overlong));
    EXPECT_EQ(1u, bus.goCount());
    EXPECT_EQ(std::string(4, '\0'), feed(monitor, "w0,#"));
}

TEST(RamBusSim, AJumpCompletesTheMailboxCommand)
{
    RamBus bus;
    bus.writeWord(0x220004, 0x31);
    bus.writeWord(0x220008, 0xFFFFFFFF);
    bus.go(0x220000);
    EXPECT_EQ(~0x31u, bus.readWord(0x220004));
    EXPECT_EQ(0u, bus.readWord(0x220008));

    RamBus plain(false);
    plain.writeWord(0x220004, 0x31);
    plain.go(0x220000);
    EXPECT_EQ(0x31u, plain.readWord(0x220004));
}

std::string frame(const char* opcode, std::uint32_t status, std::uint32_t length)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%s,%08x,%08x#", opcode, status, length);
    return text;
}

TEST(SecureMonitorSim, RefusesWhatItDoesNotKnow)
{
    RamBus bus;
    BusAppletHost host(bus);
    SecureMonitor monitor(host, {});
    const std::string refusal = "CACK,ffffffff,00000000#";
    EXPECT_EQ(refusal, feed(monitor, "T#"));
    EXPECT_EQ(refusal, feed(monitor, "#"));
    EXPECT_EQ(refusal, feed(monitor, "XXXX,0,0,0,00#"));
    EXPECT_EQ(refusal, feed(monitor, "SAPT,0,4,0,00#"));  // wrong direction
    EXPECT_EQ(refusal, feed(monitor, "RVER,zz,3c,0,00#"));
}

TEST(SecureMonitorSim, UploadsInTheAskedChunksAndRunsTheApplet)
{
    RamBus bus;
    BusAppletHost host(bus, 0x220000);
    SecureMonitor::Settings settings;
    settings.askChunk = 100;
    settings.sendChunk = 64;
    SecureMonitor monitor(host, settings);
    const std::string image(250, 'A');
    EXPECT_EQ(frame("CACK", 0, 100), feed(monitor, "SAPT,0,fa,0,01#"));
    EXPECT_EQ(frame("CACK", 0, 100), feed(monitor, image.substr(0, 100), 33));
    EXPECT_EQ(frame("CACK", 0, 50), feed(monitor, image.substr(100, 100)));
    EXPECT_EQ(frame("CACK", 0, 0), feed(monitor, image.substr(200)));
    std::uint8_t loaded[250];
    bus.readBlock(0x220000, loaded, sizeof(loaded));
    EXPECT_EQ(image, std::string(loaded, loaded + 250));

    std::string mailbox(128, '\0');
    mailbox[0] = 0x00;  // INITIALIZE
    EXPECT_EQ(frame("CACK", 0, 100), feed(monitor, "SMBX,0,80,0,01#"));
    EXPECT_EQ(frame("CACK", 0, 28) + frame("CACK", 0, 0), feed(monitor, mailbox));
    // The stand-in applet completes the command; the buffer then lies where the reply says (0 keeps the default).
    EXPECT_EQ(frame("ASTA", 0, 0), feed(monitor, "EAPP,0,0,0,00#"));
    EXPECT_EQ(frame("CACK", 0, 64) + std::string("\xff\xff\xff\xff", 4) + std::string(60, '\0'),
              feed(monitor, "RMBX,0,80,0,00#"));
    EXPECT_EQ(frame("CACK", 0, 64) + std::string(64, '\0'), feed(monitor, "RMBX,40,40,0,00#"));
}

TEST(SecureMonitorSim, ForcedStatusAndVersion)
{
    RamBus bus;
    BusAppletHost host(bus);
    SecureMonitor::Settings settings;
    settings.version = std::string("v2\0", 3);
    settings.forcedStatus["SAPT"] = -11;
    SecureMonitor monitor(host, settings);
    EXPECT_EQ(frame("SVER", 0, 3) + std::string("v2\0", 3), feed(monitor, "RVER,0,3c,0,00#"));
    EXPECT_EQ(frame("CACK", 0, 1), feed(monitor, "SAPT,0,1,0,01#"));
    EXPECT_EQ(frame("CACK", 0xfffffff5u, 0), feed(monitor, "x"));
}

}  // namespace

namespace {

TEST(StandardMonitorSim, AnAnswerThatFillsItsLastPacketWaitsForTheNextAnswer)
{
    struct Case {
        const char* what;
        std::size_t packetSize;
        std::uint32_t length;
        std::size_t atOnce;  // bytes of the block that arrive with its own answer
    } cases[] = {
        {"64 bytes", 64, 64, 0},
        {"128 bytes", 64, 128, 64},
        {"63 bytes", 64, 63, 63},
        {"65 bytes", 64, 65, 65},
        {"64 bytes, no packet model", 0, 64, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RamBus bus;
        std::string block(c.length, '\0');
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>('A' + i % 26);
        bus.writeBlock(0x20000000, reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
        bus.writeWord(0x20001000, 0x64636261);
        StandardMonitor::Settings settings;
        settings.usbPacketSize = c.packetSize;
        StandardMonitor monitor(bus, settings);
        feed(monitor, "N#");
        char command[32];
        std::snprintf(command, sizeof(command), "R20000000,%x#", c.length);
        EXPECT_EQ(block.substr(0, c.atOnce), feed(monitor, command));
        // The rest comes in front of the next answer.
        EXPECT_EQ(block.substr(c.atOnce) + "abcd", feed(monitor, "w20001000,#"));
    }
}

TEST(SecureMonitorSim, DataThatFillsItsLastPacketWaitsForTheNextAnswer)
{
    struct Case {
        const char* what;
        std::size_t packetSize;
        std::uint32_t length;
        std::size_t atOnce;
    } cases[] = {
        {"1024 bytes", 512, 1024, 512},
        {"1023 bytes", 512, 1023, 1023},
        {"1024 bytes, no packet model", 0, 1024, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RamBus bus;
        BusAppletHost host(bus);
        std::string data(c.length, '\0');
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>('a' + i % 26);
        host.writeBuffer(0, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        SecureMonitor::Settings settings;
        settings.usbPacketSize = c.packetSize;
        SecureMonitor monitor(host, settings);
        char command[32];
        std::snprintf(command, sizeof(command), "RFIL,0,%x,0,00#", c.length);
        EXPECT_EQ(frame("CACK", 0, c.length) + data.substr(0, c.atOnce), feed(monitor, command));
        EXPECT_EQ(data.substr(c.atOnce) + frame("CACK", 0xffffffff, 0), feed(monitor, "T#"));
    }
}

}  // namespace
