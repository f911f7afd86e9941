// The DFU_GETSTATUS reply: its decoding, the names of its states and
// statuses, which states the DFU 1.1 state diagram allows while the host
// polls after a data block, and what brings an interface from each state
// to dfuIDLE.
#pragma once

#include <cstddef>
#include <cstdint>

struct DfuStatus {
    std::uint8_t status = 0;
    std::uint32_t pollTimeout = 0;  // milliseconds, 24 bits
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

inline constexpr std::size_t kStatusReplyLength = 6;

const char* stateName(std::uint8_t state);
const char* statusText(std::uint8_t status);
const char* vendorErrorText(std::uint8_t stringIndex);

// A reply of other than 6 bytes is no status: the record is not valid (a
// device that sends one may be in any state, and a clean-up guessed from it,
// such as CLRSTATUS outside dfuERROR, is a protocol error).
DfuStatus decodeStatus(const std::uint8_t* reply, std::size_t length);

// What a state reported after a data block means for the host.
enum class DataBlockPoll {
    Again,       // dfuDNLOAD-SYNC or dfuDNBUSY: the device is still working
    Finished,    // dfuDNLOAD-IDLE or dfuERROR: the block is done, the status tells how
    Unexpected,  // no transition of the DFU 1.1 state diagram leads there
};
DataBlockPoll dataBlockPoll(std::uint8_t state);

// What open does in each state to reach dfuIDLE, the one state a transfer
// may start in. A run that ended early (killed, or out of time) can leave
// the device in any of them, and a strict device stalls every request the
// DFU 1.1 state diagram does not allow there.
enum class OpenStep {
    Ready,       // dfuIDLE, whatever the status says
    Poll,        // dfuDNLOAD-SYNC, dfuDNBUSY, dfuMANIFEST-SYNC, dfuMANIFEST: the device is working
    Abort,       // dfuDNLOAD-IDLE, dfuUPLOAD-IDLE: a transfer is open
    ClearError,  // dfuERROR
    Reset,       // dfuMANIFEST-WAIT-RESET: only a USB reset goes on
    RunTime,     // appIDLE, appDETACH: not in DFU mode
    Refuse,      // no such state
};
OpenStep openStep(std::uint8_t state);
}  // namespace dfu
