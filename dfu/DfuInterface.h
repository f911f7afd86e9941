// One named alternate setting of a USB device in DFU mode and the DFU 1.1
// class requests the utility performs on it.
#pragma once

#include "base/Types.h"
#include "dfu/UsbHandles.h"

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

struct DfuStatus {
    std::uint8_t status = 0;
    std::uint32_t pollTimeout = 0;  // milliseconds
    std::uint8_t state = 0;
    std::uint8_t stringIndex = 0;
    bool valid = false;
};

namespace dfu {
// bState values.
inline constexpr std::uint8_t kStateAppIdle = 0;
inline constexpr std::uint8_t kStateAppDetach = 1;
inline constexpr std::uint8_t kStateDfuIdle = 2;
inline constexpr std::uint8_t kStateDownloadSync = 3;
inline constexpr std::uint8_t kStateDownloadBusy = 4;
inline constexpr std::uint8_t kStateDownloadIdle = 5;
inline constexpr std::uint8_t kStateManifestSync = 6;
inline constexpr std::uint8_t kStateManifest = 7;
inline constexpr std::uint8_t kStateManifestWaitReset = 8;
inline constexpr std::uint8_t kStateUploadIdle = 9;
inline constexpr std::uint8_t kStateError = 10;

inline constexpr std::uint8_t kStatusOk = 0;
inline constexpr std::uint8_t kStatusVendor = 11;
inline constexpr std::uint8_t kStatusUnknown = 14;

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

const char* stateName(std::uint8_t state);
const char* statusText(std::uint8_t status);
const char* vendorErrorText(std::uint8_t stringIndex);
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
    };

    DfuInterface(const Identity& identity, std::string name, SharedDeviceHandle handle);
    ~DfuInterface();
    DfuInterface(const DfuInterface&) = delete;
    DfuInterface& operator=(const DfuInterface&) = delete;

    bool open();
    void release();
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

private:
    bool clearStatus();
    void logState(const DfuStatus& status) const;

    DfuFunctionalDescriptor functional_{};
    Identity identity_;
    std::string name_;
    SharedDeviceHandle handle_;
    bool claimed_ = false;
};
