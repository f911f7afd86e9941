// A Hardware that records what the engine asks of it.
#pragma once

#include "hardware/Hardware.h"

#include <string>
#include <vector>

class FakeHardware : public Hardware {
public:
    FlashInfo info{256, 4096, 1024 * 1024, {65536, 4096}};
    bool needsErase = true;
    bool infoFails = false;
    std::uint32_t chunk = 1000;        // bytes asked per source call
    std::uint32_t eraseStep = 4096;    // bytes reported per erase step
    std::uint32_t eraseShortBy = 0;    // report this many bytes fewer
    std::uint32_t writeStopsAfter = 0; // end a write with true once this many bytes came (0: at the end)
    std::int32_t bootstrapVariant = -1;
    std::int32_t tiboot3 = -1;
    std::vector<std::string> calls;
    std::vector<std::uint8_t> written;
    // What readFlash serves, from offset 0 of the flash, in pieces of
    // readChunk bytes; it ends this many bytes early (with true), or fails.
    std::vector<std::uint8_t> flash;
    std::uint32_t readChunk = 1000;
    std::uint32_t readShortBy = 0;
    bool readFails = false;

    bool flashInfo(FlashInfo& out) override
    {
        calls.push_back("info");
        if (infoFails)
            return false;
        out = info;
        return true;
    }
    bool eraseFlash(MemoryArea& area, const EraseProgress& progress) override
    {
        calls.push_back("erase " + area.name);
        const std::uint32_t end = area.size - eraseShortBy;
        for (std::uint32_t done = 0; done < end;) {
            done = std::min(end, done + eraseStep);
            if (!progress(done))
                return false;
        }
        return true;
    }
    bool writeFlash(MemoryArea& area, const DataSource& source) override
    {
        calls.push_back("write " + area.name);
        std::vector<std::uint8_t> buffer(chunk);
        for (;;) {
            std::uint32_t count = chunk;
            if (!source(buffer.data(), count))
                return false;
            if (count == 0)
                return true;
            written.insert(written.end(), buffer.begin(), buffer.begin() + count);
            if (writeStopsAfter != 0 && written.size() >= writeStopsAfter)
                return true;
        }
    }
    bool readFlash(MemoryArea& area, const DataSink& sink) override
    {
        calls.push_back("read " + area.name + " " + std::to_string(area.offset) + ":" + std::to_string(area.size));
        if (readFails || !sink(nullptr, 0))
            return false;
        const std::uint32_t end = area.offset + area.size - readShortBy;
        for (std::uint32_t at = area.offset; at < end;) {
            const std::uint32_t n = std::min(readChunk, end - at);
            if (!sink(flash.data() + at, n))
                return false;
            at += n;
        }
        return true;
    }
    bool readRam(MemoryArea&, const DataSink&) override { return false; }
    bool restart() override { return true; }
    std::uint32_t ramSize() const override { return 0x4000000; }
    bool usesSamBa() const override { return needsErase; }
    bool requiresErase() const override { return needsErase; }
    std::int32_t at91bootstrapVariant() const override { return bootstrapVariant; }
    std::int32_t tiboot3Variant() const override { return tiboot3; }
};
