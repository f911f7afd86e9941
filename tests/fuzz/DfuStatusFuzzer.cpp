// DFU_GETSTATUS replies as a device sends them: any length, any bytes. The
// decoding must give a usable record for 6 bytes and none for any other
// length, the host's reading of each state after a data block must be one
// of its three answers, and open must take only dfuIDLE for ready.
#include "dfu/DfuStatus.h"
#include "tests/fuzz/FuzzQuiet.h"

#include <cstring>

namespace {

void check(const std::uint8_t* reply, std::size_t length)
{
    const DfuStatus status = dfu::decodeStatus(reply, length);
    // A reply of another length is no status at all.
    if (status.valid != (length == dfu::kStatusReplyLength) || status.pollTimeout > 0xFFFFFF)
        __builtin_trap();
    // Every value has a printable name (the log prints them all).
    if (std::strlen(dfu::stateName(status.state)) == 0 || std::strlen(dfu::statusText(status.status)) == 0 ||
        std::strlen(dfu::vendorErrorText(status.stringIndex)) == 0)
        __builtin_trap();
    switch (dfu::dataBlockPoll(status.state)) {
    case dfu::DataBlockPoll::Again:
    case dfu::DataBlockPoll::Finished:
    case dfu::DataBlockPoll::Unexpected:
        break;
    default:
        __builtin_trap();
    }
    // open takes the device for ready in dfuIDLE only, and has a step for every state.
    const dfu::OpenStep step = dfu::openStep(status.state);
    if ((step == dfu::OpenStep::Ready) != (status.state == dfu::kStateDfuIdle))
        __builtin_trap();
    if (step == dfu::OpenStep::Refuse && status.state <= dfu::kStateError)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzQuietDiagnostics();
    // The whole input as one reply of its length, then as replies of 6 bytes.
    check(size == 0 ? nullptr : data, size);
    for (std::size_t at = 0; at + dfu::kStatusReplyLength <= size; at += dfu::kStatusReplyLength)
        check(data + at, dfu::kStatusReplyLength);
    return 0;
}
