// A USB device in DFU mode (DFU 1.1): one interface whose alternate settings
// are named functions, the class requests with their state machine, the
// protocol rules a real device holds the host to (block numbers, poll
// timeouts), and the faults the tests need (stalls, error states, short
// status replies, delays, a device that hangs or leaves mid-download).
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
    // zero-length block with the download's length and returns a DFU status
    // (0 accepted). manifest completes an accepted download: at once on a
    // manifestation tolerant device, at the USB reset that ends
    // dfuMANIFEST-WAIT-RESET otherwise; true when the device leaves the bus
    // with it (it boots or restarts). read fills an upload block from a byte
    // offset and returns the count.
    struct Function {
        std::string name;
        std::function<bool(std::uint32_t offset, const std::uint8_t* data, std::uint32_t length)> write;
        std::function<std::uint8_t(std::uint32_t length)> finish;
        std::function<bool(std::uint32_t length)> manifest;
        std::function<std::uint32_t(std::uint32_t offset, std::uint8_t* data, std::uint32_t length)> read;
    };

    enum class FunctionalPlacement {
        LastAlternate,  // after the last alternate setting, as U-Boot does
        None,           // extra bytes of another kind only
    };

    // A fault that strikes one download of a function when its blocks reach
    // a byte offset (the zero-length block stands at the download's length).
    struct DownloadFault {
        enum class Kind {
            None,
            Error,        // the block fails: dfuERROR with `status`, the block is not stored
            StuckBusy,    // from that block on every status says dfuDNBUSY, until a USB reset
            Vanish,       // the device drops off the bus instead of answering the block
            CorruptByte,  // the byte at the offset is stored with its lowest bit flipped, silently
            Silent,       // from that block on the device answers no request (until a USB reset)
        };
        Kind kind = Kind::None;
        std::string function;
        std::uint32_t offset = 0;
        std::uint8_t status = 6;       // errPROG
        std::uint32_t pollMs = 1000;   // bwPollTimeout of a stuck device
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
        DownloadFault downloadFault;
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
        // What a run that ended early left the device in: the status beside
        // initialState and, in dfuDNBUSY or dfuMANIFEST, how many more status
        // replies still say so, each with busyPollMs (kBusyForEver: a hung
        // device that stays in dfuDNBUSY through every USB reset).
        std::uint8_t initialStatus = 0;
        int initialBusyReplies = 0;
        // In dfuMANIFEST-WAIT-RESET: the function whose whole download the
        // device holds, manifested by the USB reset (-1: none).
        int initialManifesting = -1;
        std::uint32_t busyPollMs = 50;
        // bitManifestationTolerant. Without it the end of a download passes
        // dfuMANIFEST into dfuMANIFEST-WAIT-RESET, where only a USB reset
        // goes on.
        bool manifestationTolerant = true;
        // bwPollTimeout of every status reply. A device that has one, or is
        // not manifestation tolerant, programs each data block while it says
        // dfuDNBUSY. As DFU 1.1 has it, a GETSTATUS that follows a status
        // reply must wait for the poll timeout, and after a reply of
        // dfuDNBUSY or dfuMANIFEST (the device is busy) so must any request:
        // one that comes earlier is a protocol error.
        std::uint32_t pollTimeoutMs = 0;
    };

    static constexpr int kBusyForEver = -1;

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
        unsigned resets = 0;
        std::vector<std::uint16_t> downloadBlocks;  // block numbers in order
    };
    Counters counters() const;
    std::uint8_t state() const;
    // Requests that broke the protocol (each was stalled): too early, out of
    // sequence, or not taken in the state the device was in; one line each.
    std::vector<std::string> protocolErrors() const;
    // Called when the device vanishes in the middle of a download (fault), so
    // that its owner takes it off the bus. Set before the device is plugged in.
    std::function<void()> onVanish;

private:
    int classRequest(const UsbSetupPacket& setup, std::uint8_t* data);
    int standardRequest(const UsbSetupPacket& setup, std::uint8_t* data);
    int download(const UsbSetupPacket& setup, std::uint8_t* data, Function* function);
    int upload(const UsbSetupPacket& setup, std::uint8_t* data, Function* function);
    int status(const UsbSetupPacket& setup, std::uint8_t* data);
    int stall(std::uint8_t status);
    int protocolError(std::string what);
    // A request the DFU 1.1 state diagram does not take in the present state.
    int refused(std::uint8_t request);
    bool stallInjected(std::uint8_t request);
    bool tooEarly(std::uint8_t request, std::string& what) const;
    bool downloadFaultStrikes(const Function& function, std::uint32_t length) const;

    Identity identity_;
    std::vector<Function> functions_;
    Faults faults_;
    mutable std::mutex mutex_;
    unsigned alternate_ = 0;
    std::uint8_t state_;
    std::uint8_t status_ = 0;
    std::uint8_t stringIndex_ = 0;
    std::uint32_t offset_ = 0;  // bytes of the current download or upload
    std::uint16_t nextBlock_ = 0;
    bool finalSeen_ = false;
    bool downloadFaultSpent_ = false;
    bool stuckBusy_ = false;
    bool silent_ = false;
    int busyReplies_ = 0;  // status replies that still say dfuDNBUSY or dfuMANIFEST
    bool hung_ = false;
    Function* manifesting_ = nullptr;  // accepted download awaiting its USB reset
    std::uint32_t manifestLength_ = 0;
    // The poll timeout of the last status reply ends here; busyUntilReady_:
    // it said the device is busy, so no request at all may come before.
    std::chrono::steady_clock::time_point readyAt_{};
    std::uint32_t lastPollMs_ = 0;
    bool busyUntilReady_ = false;
    std::atomic<bool> gone_{false};
    std::vector<int> requestCounts_ = std::vector<int>(8, 0);
    Counters counters_;
    std::vector<std::string> protocolErrors_;
};
