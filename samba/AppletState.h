// Per-applet record shared between an applet (its owner) and the link's
// current-applet slot: what to upload, where it lives on the device, and the
// two mailboxes exchanged with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kMailboxSize = 128;
inline constexpr std::size_t kMailboxWords = kMailboxSize / 4;

// 32 little-endian words: command, status, then up to 30 arguments/results.
struct Mailbox {
    std::array<std::uint8_t, kMailboxSize> bytes{};

    std::uint32_t word(std::size_t index) const
    {
        const std::uint8_t* p = bytes.data() + index * 4;
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
               std::uint32_t(p[3]) << 24;
    }
    void setWord(std::size_t index, std::uint32_t value)
    {
        std::uint8_t* p = bytes.data() + index * 4;
        p[0] = std::uint8_t(value);
        p[1] = std::uint8_t(value >> 8);
        p[2] = std::uint8_t(value >> 16);
        p[3] = std::uint8_t(value >> 24);
    }
    void clear() { bytes.fill(0); }
    std::uint8_t* data() { return bytes.data(); }
    const std::uint8_t* data() const { return bytes.data(); }
};

inline constexpr std::size_t kMailboxCommandWord = 0;
inline constexpr std::size_t kMailboxStatusWord = 1;
inline constexpr std::size_t kMailboxFirstArgumentWord = 2;

struct AppletState {
    const std::uint8_t* image = nullptr;  // read-only image bytes, static data
    std::uint32_t imageSize = 0;
    std::uint32_t loadAddress = 0;
    std::uint32_t mailboxAddress = 0;  // always loadAddress + 4
    std::uint32_t bufferAddress = 0;   // set by the flash applet's initialisation reply
    std::uint32_t bufferSize = 0;
    Mailbox request;  // what the host sends
    Mailbox reply;    // what the host received last

    AppletState() = default;
    AppletState(const std::uint8_t* imageBytes, std::uint32_t size, std::uint32_t load)
        : image(imageBytes), imageSize(size), loadAddress(load), mailboxAddress(load + 4)
    {
    }
};
