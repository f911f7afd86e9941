// A USB device in DFU mode (DFU 1.1): one interface whose alternate settings
// are named functions, the class requests with their state machine, and the
// faults the tests need (stalls, error states, short status replies, delays).
#pragma once

#include "tools/unitsim/UsbDeviceModel.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class DfuDeviceModel : public UsbDeviceModel {
public:
    // One named alternate setting. write gets the data of each block at its
    // byte offset within the current download; finish runs at the
    // zero-length block and returns a DFU status (0 accepted). read fills an
    // upload block from a byte offset and returns the count.
    struct Function {
        std::string name;
        std::function<bool(std::uint32_t offset, const std::uint8_t* data, std::uint32_t length)> write;
        std::function<std::uint8_t(std::uint32_t length)> finish;
        std::function<std::uint32_t(std::uint32_t offset, std::uint8_t* data, std::uint32_t length)> read;
    };

    enum class FunctionalPlacement {
        LastAlternate,  // after the last alternate setting, as U-Boot does
        None,           // extra bytes of another kind only
    };

    struct Faults {
        // Stall the given DFU request (bRequest) once `skip` of them have
        // been answered, `count` times (-1: always).
        int stallRequest = -1;
        int stallSkip = 0;
        int stallCount = -1;
        // Stall GETSTATUS once the zero-length block has come.
        bool stallStatusAfterFinal = false;
        // The zero-length block ends in dfuERROR with this status and
        // string index (status 0: no fault).
        std::uint8_t finalErrorStatus = 0;
        std::uint8_t finalErrorString = 0;
        // GETSTATUS answers 5 bytes.
        bool shortStatus = false;
        // Delay of each answered DNLOAD request.
        std::chrono::microseconds downloadDelay{0};
        // bwPollTimeout reported in every status.
        std::uint32_t pollTimeoutMs = 0;
    };

    struct Identity {
        std::uint16_t vendorId = 0x0451;
        std::uint16_t productId = 0x6165;
        std::uint16_t release = 0x0100;
        std::uint16_t transferSize = 4096;
        std::string manufacturer = "Texas Instruments";
        std::string product = "AM62x DFU";
        FunctionalPlacement functional = FunctionalPlacement::LastAlternate;
        std::uint8_t initialState = 2;  // dfuIDLE
    };

    DfuDeviceModel(const Identity& identity, std::vector<Function> functions, const Faults& faults);

    std::vector<std::uint8_t> descriptors() const override;
    int control(const UsbSetupPacket& setup, std::uint8_t* data) override;
    int setInterface(unsigned interface, unsigned alternate) override;
    int reset() override;
    bool gone() const override;

    // The device drops off the bus (after a boot or a reset).
    void leaveBus();
    // What the host did, for tests that look at the traffic.
    struct Counters {
        unsigned downloads = 0;
        unsigned zeroLengthDownloads = 0;
        unsigned uploads = 0;
        unsigned statusRequests = 0;
        unsigned aborts = 0;
        unsigned clears = 0;
        std::vector<std::uint16_t> downloadBlocks;  // block numbers in order
    };
    Counters counters() const;
    std::uint8_t state() const;
    // Called for a bus reset in dfuMANIFEST-WAIT-RESET or any other state.
    std::function<int()> onReset;

private:
    int classRequest(const UsbSetupPacket& setup, std::uint8_t* data);
    int standardRequest(const UsbSetupPacket& setup, std::uint8_t* data);
    int stall(std::uint8_t status);
    bool stallInjected(std::uint8_t request);

    Identity identity_;
    std::vector<Function> functions_;
    Faults faults_;
    mutable std::mutex mutex_;
    unsigned alternate_ = 0;
    std::uint8_t state_;
    std::uint8_t status_ = 0;
    std::uint8_t stringIndex_ = 0;
    std::uint32_t offset_ = 0;  // bytes of the current download or upload
    bool finalSeen_ = false;
    std::atomic<bool> gone_{false};
    std::vector<int> requestCounts_ = std::vector<int>(8, 0);
    Counters counters_;
};
