// NOR flash kept in a file: erase sets bytes to 0xFF, programming can only
// clear bits, so a write without its erase leaves visible damage. The file
// is mapped, so its contents can be inspected during and after a run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

class FlashModel {
public:
    // Timing of a typical SPI NOR part; all zero means no delays.
    struct Timing {
        std::uint32_t pageSize = 256;
        std::chrono::microseconds pageProgram{0};
        std::uint32_t sectorSize = 4096;  // smallest erase unit
        std::chrono::microseconds sectorErase{0};
        std::uint32_t blockSize = 65536;  // largest erase unit
        std::chrono::microseconds blockErase{0};
        // An erase unit between the two (0: erased as sectors).
        std::uint32_t halfBlockSize = 0;
        std::chrono::microseconds halfBlockErase{0};

        // Typical datasheet figures (page program 0.7 ms, 4 KiB erase 45 ms,
        // 64 KiB erase 150 ms).
        static Timing typicalSpiNor();
        // The datasheets' maxima: an SPI NOR part (Winbond W25Q128JV, AC
        // electrical characteristics: page program 3 ms, 4 KiB sector erase
        // 400 ms, 32 KiB block erase 1.6 s, 64 KiB block erase 2 s).
        static Timing worstSpiNor();
        // A parallel NOR part with uniform 128 KiB sectors (Spansion
        // S29GL-P, erase and programming performance: sector erase 3.5 s);
        // any erase inside a sector costs the whole sector. Pages program at
        // the SPI part's maximum.
        static Timing worstParallelNor();
    };

    struct Statistics {
        std::uint64_t eraseOperations = 0;
        std::uint64_t bytesErased = 0;
        std::uint64_t programOperations = 0;
        std::uint64_t bytesProgrammed = 0;
        // Programmed bytes whose new value needed a 0 turned into 1; they
        // keep the AND of old and new value.
        std::uint64_t damagedBytes = 0;
        std::chrono::microseconds modelledBusyTime{0};
    };

    FlashModel() = default;
    FlashModel(const FlashModel&) = delete;
    FlashModel& operator=(const FlashModel&) = delete;
    ~FlashModel();

    // Opens or creates the file with exactly size bytes. A new file, or a
    // new part of a shorter one, starts erased (0xFF); with keepContents
    // false the whole part starts erased.
    bool open(const std::string& path, std::uint32_t size, bool keepContents);
    void close();
    bool isOpen() const { return data_ != nullptr; }

    const std::string& path() const { return path_; }
    std::uint32_t size() const { return size_; }

    void setTiming(const Timing& timing) { timing_ = timing; }
    // The part's erase sector: an erase wipes every whole sector it touches,
    // as the chip does; 1 (the default) erases exactly the bytes asked for.
    void setSectorSize(std::uint32_t size) { sectorSize_ = size == 0 ? 1 : size; }
    std::uint32_t sectorSize() const { return sectorSize_; }
    const Timing& timing() const { return timing_; }

    // Range checks fail (false) without touching anything.
    bool erase(std::uint32_t offset, std::uint32_t length);
    bool program(std::uint32_t offset, const std::uint8_t* data, std::uint32_t length);
    bool read(std::uint32_t offset, std::uint8_t* data, std::uint32_t length) const;
    // Direct view of the whole part (size() bytes).
    const std::uint8_t* data() const { return data_; }
    // Pushes the contents to the file now.
    bool sync();

    const Statistics& statistics() const { return statistics_; }
    void resetStatistics() { statistics_ = {}; }

private:
    bool inRange(std::uint32_t offset, std::uint32_t length) const;
    void busy(std::chrono::microseconds duration);

    std::string path_;
    int fd_ = -1;
    std::uint8_t* data_ = nullptr;
    std::uint32_t size_ = 0;
    Timing timing_{};
    std::uint32_t sectorSize_ = 1;
    Statistics statistics_{};
};
