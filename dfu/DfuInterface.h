// One named alternate setting of a USB device in DFU mode and the DFU 1.1
// class requests the utility performs on it.
#pragma once

#include "base/Types.h"
#include "dfu/DfuStatus.h"
#include "dfu/UsbHandles.h"

#include <chrono>
#include <cstdint>
#include <string>

#pragma pack(push, 1)
struct DfuFunctionalDescriptor {
    std::uint8_t bLength = 0;
    std::uint8_t bDescriptorType = 0;
    std::uint8_t bmAttributes = 0;
    std::uint16_t wDetachTimeOut = 0;
    std::uint16_t wTransferSize = 0;
    std::uint16_t bcdDFUVersion = 0;
};
#pragma pack(pop)
static_assert(sizeof(DfuFunctionalDescriptor) == 9);

namespace dfu {
// Class requests.
inline constexpr std::uint8_t kRequestDetach = 0;
inline constexpr std::uint8_t kRequestDownload = 1;
inline constexpr std::uint8_t kRequestUpload = 2;
inline constexpr std::uint8_t kRequestGetStatus = 3;
inline constexpr std::uint8_t kRequestClearStatus = 4;
inline constexpr std::uint8_t kRequestGetState = 5;
inline constexpr std::uint8_t kRequestAbort = 6;

inline constexpr unsigned kRequestTimeoutMs = 5000;
inline constexpr std::uint32_t kMaxTransferSize = 4096;
// The longest the host polls the status of one block (and waits in open),
// however long the device asks it to wait.
inline constexpr std::chrono::milliseconds kStatusPollLimit{60000};
}  // namespace dfu

class DfuInterface {
public:
    struct Identity {
        std::uint8_t busNumber = 0;
        std::uint8_t deviceAddress = 0;
        std::uint16_t vendorId = 0;
        std::uint16_t productId = 0;
        std::uint16_t deviceRelease = 0;
        std::uint8_t interfaceNumber = 0;
        std::uint8_t alternateSetting = 0;
        bool selectAlternateSetting = false;
        std::uint8_t maxPacketSize0 = 0;
        std::string portPath;  // "1-2.3", for messages; may be empty
    };

    DfuInterface(const Identity& identity, std::string name, SharedDeviceHandle handle);
    ~DfuInterface();
    DfuInterface(const DfuInterface&) = delete;
    DfuInterface& operator=(const DfuInterface&) = delete;

    // Claims the interface only; a unit that another program holds gets one
    // error line that says so.
    bool claim();
    // Claims the interface and brings the device to dfuIDLE, from whatever
    // state a run that ended early left it in, within the status poll limit.
    bool open();
    // The last open failed because the device left the bus on the USB reset
    // that dfuMANIFEST-WAIT-RESET waits for (no error line): a boot ROM
    // left there by a run that had sent the whole image now starts it.
    bool leftBusOnReset() const { return leftBusOnReset_; }
    void release();
    // From now on release() leaves the interface claimed: the claim ends
    // when the device handle closes, so that no other program takes the
    // unit between two steps of a run.
    void keepClaimedUntilClosed() { keepClaimed_ = true; }
    DfuStatus getStatus(bool expectDisconnect);
    bool abort();
    bool download(std::uint32_t length, const DataSource& source, bool expectReset);
    bool upload(std::uint32_t maxLength, const DataSink& sink);

    const std::string& name() const { return name_; }
    const Identity& identity() const { return identity_; }
    const DfuFunctionalDescriptor& functionalDescriptor() const { return functional_; }
    void setFunctionalDescriptor(const DfuFunctionalDescriptor& descriptor) { functional_ = descriptor; }
    bool claimed() const { return claimed_; }
    // Bytes per control transfer: wTransferSize, at most 4096.
    std::uint32_t transferSize() const;
    // The status polling of one block, and the waits of open, end after this.
    void setStatusPollLimit(std::chrono::milliseconds limit) { statusPollLimit_ = limit; }

private:
    bool clearStatus();
    // Ends what a run that ended early left open: ABORT, CLRSTATUS or a USB
    // reset, as the step says; false (logged) when the device refuses.
    bool cleanUp(dfu::OpenStep step, const DfuStatus& status);
    // A USB reset, the one way out of a busy state whose time has run out.
    void endBusyState(const DfuStatus& status);
    void logState(const DfuStatus& status) const;
    bool pollDataBlock();
    bool pollFinalBlock(bool expectReset);
    bool sendFinalBlock(std::uint16_t block, std::uint8_t* buffer, bool expectReset, bool& deviceGone);

    DfuFunctionalDescriptor functional_{};
    Identity identity_;
    std::string name_;
    SharedDeviceHandle handle_;
    bool claimed_ = false;
    bool keepClaimed_ = false;
    bool leftBusOnReset_ = false;
    std::chrono::milliseconds statusPollLimit_ = dfu::kStatusPollLimit;
};
