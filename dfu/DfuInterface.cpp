#include "dfu/DfuInterface.h"

#include "base/diag_api.h"
#include "dfu/DfuPollBudget.h"

#include <utility>

namespace {

constexpr std::uint8_t kRequestOut = 0x21;  // host to device, class, interface
constexpr std::uint8_t kRequestIn = 0xA1;   // device to host, class, interface

// What a request to a device that has reset, left the bus or gone silent
// ends with; after the end of a download that resets the device, these mean
// it did what was asked.
bool toleratedWhileDisconnecting(int result)
{
    return result == LIBUSB_ERROR_IO || result == LIBUSB_ERROR_NO_DEVICE || result == LIBUSB_ERROR_PIPE ||
           result == LIBUSB_ERROR_TIMEOUT;
}

double seconds(std::chrono::milliseconds duration)
{
    return static_cast<double>(duration.count()) / 1000.0;
}

}  // namespace

DfuInterface::DfuInterface(const Identity& identity, std::string name, SharedDeviceHandle handle)
    : identity_(identity), name_(std::move(name)), handle_(std::move(handle))
{
}

DfuInterface::~DfuInterface()
{
    release();
}

std::uint32_t DfuInterface::transferSize() const
{
    return functional_.wTransferSize < dfu::kMaxTransferSize ? functional_.wTransferSize : dfu::kMaxTransferSize;
}

void DfuInterface::logState(const DfuStatus& status) const
{
    LOG_DEBUG("DFU[%s]: state(%u) = %s, status(%u) = %s", name_.c_str(), status.state, dfu::stateName(status.state),
              status.status, dfu::statusText(status.status));
}

bool DfuInterface::claim()
{
    LOG_DEBUG("DFU[%s]: Claiming interface", name_.c_str());
    const int result = usbTransport().claimInterface(handle_.get(), identity_.interfaceNumber);
    if (result == LIBUSB_ERROR_BUSY) {
        LOG_ERROR("Failed to open DFU device at USB port %s: it is in use by another program (a second miramend, "
                  "dfu-util)",
                  identity_.portPath.empty() ? "?" : identity_.portPath.c_str());
        return false;
    }
    if (result < 0) {
        LOG_ERROR("DFU[%s]: Cannot claim interface: %s", name_.c_str(), libusb_error_name(result));
        return false;
    }
    claimed_ = true;
    return true;
}

bool DfuInterface::open()
{
    leftBusOnReset_ = false;
    if (!claim())
        return false;

    // The device's poll timeouts may ask for hours; open waits at most the limit.
    const DfuPollBudget budget(statusPollLimit_);
    bool selectSetting = identity_.selectAlternateSetting;
    // Each clean-up once: a device it leaves where it was is not asked again.
    bool aborted = false;
    bool cleared = false;
    bool reset = false;
    bool ok = false;
    for (;;) {
        if (selectSetting) {
            LOG_DEBUG("DFU[%s]: Setting alternate interface #%d", name_.c_str(), identity_.alternateSetting);
            const int result = usbTransport().setAlternateSetting(handle_.get(), identity_.interfaceNumber,
                                                                identity_.alternateSetting);
            if (result < 0) {
                LOG_ERROR("DFU[%s]: Cannot set alternate interface: %s", name_.c_str(), libusb_error_name(result));
                break;
            }
            selectSetting = false;
        }

        const DfuStatus status = getStatus(false);
        if (!status.valid)
            break;
        logState(status);
        budget.wait(status.pollTimeout);

        const dfu::OpenStep step = dfu::openStep(status.state);
        if (step == dfu::OpenStep::Ready) {
            // A status left from earlier stays: CLRSTATUS outside dfuERROR is stalled.
            budget.wait(status.pollTimeout);
            ok = true;
            break;
        }
        if (step == dfu::OpenStep::RunTime) {
            LOG_ERROR("DFU[%s]: Device still in Run-Time Mode!", name_.c_str());
            break;
        }
        if (step == dfu::OpenStep::Refuse) {
            LOG_ERROR("DFU[%s]: Cannot use the device in state(%u) = %s", name_.c_str(), status.state,
                      dfu::stateName(status.state));
            break;
        }
        if (step == dfu::OpenStep::Poll) {
            // Left working by a run that ended early: it answers only GETSTATUS until it is done.
            if (!budget.exhausted())
                continue;
            LOG_ERROR("DFU[%s]: Device still in state(%u) = %s after %.1f s", name_.c_str(), status.state,
                      dfu::stateName(status.state), seconds(budget.limit()));
            // A busy device takes neither ABORT nor CLRSTATUS; a reset spares the next run the wait.
            endBusyState(status);
            break;
        }

        bool& done = step == dfu::OpenStep::Abort ? aborted : step == dfu::OpenStep::ClearError ? cleared : reset;
        if (done) {
            LOG_ERROR("DFU[%s]: Cannot bring the device out of state(%u) = %s", name_.c_str(), status.state,
                      dfu::stateName(status.state));
            break;
        }
        done = true;
        if (!cleanUp(step, status))
            break;
        // After a USB reset the device is back at its first alternate setting.
        if (step == dfu::OpenStep::Reset)
            selectSetting = identity_.selectAlternateSetting;
    }

    if (!ok)
        release();
    return ok;
}

bool DfuInterface::cleanUp(dfu::OpenStep step, const DfuStatus& status)
{
    switch (step) {
    case dfu::OpenStep::Abort:
        LOG_DEBUG("DFU[%s]: Aborting previous incomplete DFU transfer", name_.c_str());
        return abort();
    case dfu::OpenStep::ClearError:
        LOG_DEBUG("DFU[%s]: Clearing DFU error status", name_.c_str());
        return clearStatus();
    default: {
        // The download was complete; the reset ends its manifestation.
        LOG_DEBUG("DFU[%s]: Resetting USB to leave state(%u) = %s", name_.c_str(), status.state,
                  dfu::stateName(status.state));
        const int result = usbTransport().resetDevice(handle_.get());
        if (result == LIBUSB_ERROR_NOT_FOUND) {
            // The device re-enumerated: a boot ROM left here holds a whole
            // image, and the reset has started it.
            LOG_DEBUG("DFU[%s]: Device left the bus on the reset", name_.c_str());
            leftBusOnReset_ = true;
            return false;
        }
        if (result < 0) {
            LOG_ERROR("DFU[%s]: Resetting USB device failed: %s", name_.c_str(), libusb_error_name(result));
            return false;
        }
        return true;
    }
    }
}

void DfuInterface::endBusyState(const DfuStatus& status)
{
    LOG_DEBUG("DFU[%s]: Resetting USB to end state(%u) = %s", name_.c_str(), status.state,
              dfu::stateName(status.state));
    const int result = usbTransport().resetDevice(handle_.get());
    // Not found: the device re-enumerated, which ends its state too.
    if (result < 0 && result != LIBUSB_ERROR_NOT_FOUND)
        LOG_ERROR("DFU[%s]: Resetting USB device failed: %s", name_.c_str(), libusb_error_name(result));
}

void DfuInterface::release()
{
    if (!claimed_)
        return;
    claimed_ = false;
    if (keepClaimed_)
        return;
    LOG_DEBUG("DFU[%s]: Releasing interface", name_.c_str());
    usbTransport().releaseInterface(handle_.get(), identity_.interfaceNumber);
}

DfuStatus DfuInterface::getStatus(bool expectDisconnect)
{
    DfuStatus status{};
    std::uint8_t reply[6] = {};
    const int result = usbTransport().controlTransfer(handle_.get(), kRequestIn, dfu::kRequestGetStatus, 0,
                                               identity_.interfaceNumber, reply, sizeof reply, dfu::kRequestTimeoutMs);
    if (result < 0) {
        const bool tolerated = expectDisconnect && toleratedWhileDisconnecting(result);
        if (tolerated) {
            LOG_DEBUG("DFU[%s]: Getting DFU status failed: %s", name_.c_str(), libusb_error_name(result));
            LOG_DEBUG("Faking success status");
            status.state = dfu::kStateDfuIdle;
            status.valid = true;
        } else {
            LOG_ERROR("DFU[%s]: Getting DFU status failed: %s", name_.c_str(), libusb_error_name(result));
        }
        return status;
    }
    status = dfu::decodeStatus(reply, static_cast<std::size_t>(result));
    if (!status.valid)
        LOG_ERROR("DFU[%s]: Malformed DFU status reply: %d bytes instead of %u", name_.c_str(), result,
                  static_cast<unsigned>(dfu::kStatusReplyLength));
    return status;
}

bool DfuInterface::clearStatus()
{
    const int result = usbTransport().controlTransfer(handle_.get(), kRequestOut, dfu::kRequestClearStatus, 0,
                                               identity_.interfaceNumber, nullptr, 0, dfu::kRequestTimeoutMs);
    if (result < 0) {
        LOG_ERROR("DFU[%s]: Clearing DFU error status failed: %s", name_.c_str(), libusb_error_name(result));
        return false;
    }
    return true;
}

bool DfuInterface::abort()
{
    const int result = usbTransport().controlTransfer(handle_.get(), kRequestOut, dfu::kRequestAbort, 0,
                                               identity_.interfaceNumber, nullptr, 0, dfu::kRequestTimeoutMs);
    if (result < 0) {
        LOG_ERROR("DFU[%s]: Abort operation failed: %s", name_.c_str(), libusb_error_name(result));
        return false;
    }
    return true;
}

bool DfuInterface::download(std::uint32_t length, const DataSource& source, bool expectReset)
{
    if (length == 0)
        return true;
    const std::uint32_t chunkSize = transferSize();
    if (chunkSize == 0) {
        // A zero transfer size would never move a byte.
        LOG_ERROR("DFU[%s]: Invalid transfer size 0", name_.c_str());
        return false;
    }

    ByteBuffer buffer(chunkSize);
    std::uint32_t remaining = length;
    std::uint16_t block = 0;
    while (remaining > 0) {
        std::uint32_t count = remaining < chunkSize ? remaining : chunkSize;
        const std::uint32_t requested = count;
        if (!source(buffer.data(), count))
            return false;
        if (count > requested)
            count = requested;
        if (count == 0) {
            // An empty data block would end the transfer on the device early.
            LOG_ERROR("DFU[%s]: Download data ended early", name_.c_str());
            return false;
        }
        const int result = usbTransport().controlTransfer(handle_.get(), kRequestOut, dfu::kRequestDownload, block,
                                                   identity_.interfaceNumber, buffer.data(),
                                                   static_cast<std::uint16_t>(count), dfu::kRequestTimeoutMs);
        if (result < 0) {
            LOG_ERROR("DFU[%s]: Download operation failed: %s", name_.c_str(), libusb_error_name(result));
            return false;
        }
        if (static_cast<std::uint32_t>(result) < count) {
            LOG_ERROR("Short DFU write");
            return false;
        }
        if (!pollDataBlock())
            return false;
        ++block;
        remaining -= count;
    }

    // The source learns that its last bytes were used; nothing more is taken.
    std::uint32_t none = 0;
    if (!source(buffer.data(), none))
        return false;
    bool deviceGone = false;
    if (!sendFinalBlock(block, buffer.data(), expectReset, deviceGone))
        return false;
    return deviceGone || pollFinalBlock(expectReset);
}

bool DfuInterface::sendFinalBlock(std::uint16_t block, std::uint8_t* buffer, bool expectReset, bool& deviceGone)
{
    const int result = usbTransport().controlTransfer(handle_.get(), kRequestOut, dfu::kRequestDownload, block,
                                               identity_.interfaceNumber, buffer, 0, dfu::kRequestTimeoutMs);
    if (result >= 0)
        return true;
    if (expectReset && toleratedWhileDisconnecting(result)) {
        // The device had every byte and reset before it confirmed the end.
        LOG_DEBUG("DFU[%s]: Download operation failed: %s", name_.c_str(), libusb_error_name(result));
        LOG_DEBUG("DFU[%s]: Device reset at the end of the download", name_.c_str());
        deviceGone = true;
        return true;
    }
    LOG_ERROR("DFU[%s]: Download operation failed: %s", name_.c_str(), libusb_error_name(result));
    return false;
}

bool DfuInterface::pollDataBlock()
{
    const DfuPollBudget budget(statusPollLimit_);
    for (;;) {
        const DfuStatus status = getStatus(false);
        if (!status.valid)
            return false;
        budget.wait(status.pollTimeout);
        switch (dfu::dataBlockPoll(status.state)) {
        case dfu::DataBlockPoll::Finished:
            // dfuERROR fails the block even with status 0: the device takes no further block.
            if (status.status == dfu::kStatusOk && status.state != dfu::kStateError)
                return true;
            logState(status);
            LOG_ERROR("DFU[%s]: Download failed", name_.c_str());
            return false;
        case dfu::DataBlockPoll::Unexpected:
            logState(status);
            LOG_ERROR("DFU[%s]: Download failed: state(%u) = %s is not allowed after a data block", name_.c_str(),
                      status.state, dfu::stateName(status.state));
            return false;
        case dfu::DataBlockPoll::Again:
            if (budget.exhausted()) {
                logState(status);
                LOG_ERROR("DFU[%s]: Download failed: still in state(%u) = %s after %.1f s", name_.c_str(),
                          status.state, dfu::stateName(status.state), seconds(budget.limit()));
                endBusyState(status);
                return false;
            }
            break;
        }
    }
}

bool DfuInterface::pollFinalBlock(bool expectReset)
{
    const DfuPollBudget budget(statusPollLimit_);
    for (;;) {
        const DfuStatus status = getStatus(expectReset);
        if (!status.valid)
            return false;
        budget.wait(status.pollTimeout);
        logState(status);
        switch (status.state) {
        case dfu::kStateManifestSync:
        case dfu::kStateManifest:
            if (budget.exhausted()) {
                LOG_ERROR("DFU[%s]: Download failed: still in state(%u) = %s after %.1f s", name_.c_str(),
                          status.state, dfu::stateName(status.state), seconds(budget.limit()));
                endBusyState(status);
                return false;
            }
            continue;
        case dfu::kStateManifestWaitReset: {
            LOG_DEBUG("DFU[%s]: Resetting USB to switch back to runtime mode", name_.c_str());
            const int reset = usbTransport().resetDevice(handle_.get());
            if (reset == LIBUSB_SUCCESS || reset == LIBUSB_ERROR_NOT_FOUND)
                return true;
            LOG_ERROR("DFU[%s]: Resetting USB device after download failed: %s", name_.c_str(),
                      libusb_error_name(reset));
            return false;
        }
        case dfu::kStateDfuIdle:
            return true;
        default:
            if (status.state == dfu::kStateError && status.status == dfu::kStatusVendor)
                LOG_ERROR("DFU[%s]: %s", name_.c_str(), dfu::vendorErrorText(status.stringIndex));
            else
                LOG_ERROR("DFU[%s]: Download failed", name_.c_str());
            return false;
        }
    }
}

bool DfuInterface::upload(std::uint32_t maxLength, const DataSink& sink)
{
    const std::uint32_t chunkSize = transferSize();
    ByteBuffer buffer(chunkSize);
    if (!sink(buffer.data(), 0))
        return false;
    if (maxLength == 0)
        return true;
    if (chunkSize == 0) {
        LOG_ERROR("DFU[%s]: Invalid transfer size 0", name_.c_str());
        return false;
    }

    std::uint32_t wanted = maxLength;
    std::uint16_t block = 0;
    for (;;) {
        const int result = usbTransport().controlTransfer(handle_.get(), kRequestIn, dfu::kRequestUpload, block,
                                                   identity_.interfaceNumber, buffer.data(),
                                                   static_cast<std::uint16_t>(chunkSize), dfu::kRequestTimeoutMs);
        if (result < 0) {
            LOG_ERROR("DFU[%s]: Upload operation failed: %s", name_.c_str(), libusb_error_name(result));
            return false;
        }
        const std::uint32_t received = static_cast<std::uint32_t>(result);
        const std::uint32_t n = received < wanted ? received : wanted;
        if (n != 0 && !sink(buffer.data(), n))
            return false;
        wanted -= n;
        ++block;
        if (n < chunkSize) {
            // The device sent a full block of which only part was wanted: its
            // upload is still open, and the next open would have to abort it.
            if (received >= chunkSize)
                return abort();
            return true;
        }
        if (wanted == 0)
            break;
    }
    // After a full last block the device still owes the short block that ends its upload.
    const int result = usbTransport().controlTransfer(handle_.get(), kRequestIn, dfu::kRequestUpload, block,
                                               identity_.interfaceNumber, buffer.data(),
                                               static_cast<std::uint16_t>(chunkSize), dfu::kRequestTimeoutMs);
    if (result < 0) {
        LOG_ERROR("DFU[%s]: Upload operation failed: %s", name_.c_str(), libusb_error_name(result));
        return false;
    }
    // Another full block: the device's upload is still open, and the next
    // open would find it in dfuUPLOAD-IDLE.
    if (static_cast<std::uint32_t>(result) >= chunkSize)
        return abort();
    return true;
}
