// Applet that erases, reads and writes the unit's flash in pages through its
// device-side buffer.
#pragma once

#include "base/Types.h"
#include "hardware/Applet.h"
#include "hardware/FlashInfo.h"

#include <array>

class FlashApplet : public Applet {
public:
    // The applet's buffer is used up to this size per mailbox exchange.
    static constexpr std::uint32_t kMaxBufferSize = 0x20000;

    // parameters: the four controller-specific INITIALIZE words.
    FlashApplet(SamBaLink& link, const AppletImage& image, std::uint32_t consoleSelector,
                std::uint32_t traceLevel, const std::array<std::uint32_t, 4>& parameters);

    const char* name() const override { return "FlashApplet"; }

    // Uploads the applet and reads the flash geometry from its reply.
    bool initialize();
    // The remaining operations load the applet first when another one is loaded.
    bool info(FlashInfo& out);
    bool erase(std::uint32_t start, std::uint32_t length, const EraseProgress& progress);
    bool read(std::uint32_t start, std::uint32_t length, const DataSink& sink);
    bool write(std::uint32_t start, std::uint32_t length, const DataSource& source);

    const std::array<std::uint32_t, 4>& parameters() const { return parameters_; }

private:
    bool ensureLoaded() { return isReady() || initialize(); }
    // Checks the initialisation reply; nothing is kept unless all of it holds.
    bool acceptGeometry();
    // Buffer bytes per exchange: bufferSize lowered to whole pages.
    std::uint32_t chunkSize() const;

    std::array<std::uint32_t, 4> parameters_;
    FlashInfo info_;
};
