// Sparse RAM over the whole 32-bit address space; never-written bytes read
// as 0. A jump can stand in for an applet that does nothing: it marks the
// command in the mailbox after the jump address as done with status 0.
#pragma once

#include "tools/unitsim/MemoryBus.h"

#include <memory>
#include <unordered_map>

class RamBus : public MemoryBus {
public:
    explicit RamBus(bool completeAppletsOnGo = true) : completeAppletsOnGo_(completeAppletsOnGo) {}

    void readBlock(std::uint32_t address, std::uint8_t* data, std::size_t length) override;
    void writeBlock(std::uint32_t address, const std::uint8_t* data, std::size_t length) override;
    void go(std::uint32_t address) override;

    std::uint32_t lastGoAddress() const { return lastGo_; }
    std::size_t goCount() const { return goCount_; }

private:
    // Regions of 2 MiB, mapped on first write and backed by huge pages where
    // the system offers them, so that filling a large RAM costs few faults.
    static constexpr std::uint32_t kPageBits = 21;
    static constexpr std::uint32_t kPageSize = 1u << kPageBits;

    struct Unmap {
        void operator()(std::uint8_t* region) const;
    };
    using Region = std::unique_ptr<std::uint8_t, Unmap>;

    std::uint8_t* page(std::uint32_t index, bool create);

    std::unordered_map<std::uint32_t, Region> pages_;
    bool completeAppletsOnGo_;
    std::uint32_t lastGo_ = 0;
    std::size_t goCount_ = 0;
};
