#include "tools/unitsim/DfuDeviceModel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// States 0 and 1 (appIDLE, appDETACH) belong to run-time mode, which the
// unit never shows: it enumerates in DFU mode.
constexpr std::uint8_t kStateIdle = 2;
constexpr std::uint8_t kStateDownloadSync = 3;
constexpr std::uint8_t kStateDownloadBusy = 4;
constexpr std::uint8_t kStateDownloadIdle = 5;
constexpr std::uint8_t kStateManifestSync = 6;
constexpr std::uint8_t kStateManifest = 7;
constexpr std::uint8_t kStateManifestWaitReset = 8;
constexpr std::uint8_t kStateUploadIdle = 9;
constexpr std::uint8_t kStateError = 10;

constexpr std::uint8_t kStatusWrite = 3;
constexpr std::uint8_t kStatusStalled = 15;

constexpr std::uint8_t kAttributesTolerant = 0x07;  // download, upload, manifestation tolerant
constexpr std::uint8_t kAttributesNotTolerant = 0x03;

const char* requestName(std::uint8_t request)
{
    static const char* const kNames[] = {"DETACH", "DNLOAD", "UPLOAD", "GETSTATUS", "CLRSTATUS", "GETSTATE", "ABORT"};
    return request < sizeof kNames / sizeof kNames[0] ? kNames[request] : "request";
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

DfuDeviceModel::DfuDeviceModel(const Identity& identity, std::vector<Function> functions, const Faults& faults)
    : identity_(identity),
      functions_(std::move(functions)),
      faults_(faults),
      state_(identity.initialState),
      status_(identity.initialStatus),
      busyReplies_(identity.initialBusyReplies > 0 ? identity.initialBusyReplies : 0),
      hung_(identity.initialBusyReplies == kBusyForEver)
{
    if (state_ == kStateManifestWaitReset && identity.initialManifesting >= 0 &&
        static_cast<std::size_t>(identity.initialManifesting) < functions_.size())
        manifesting_ = &functions_[static_cast<std::size_t>(identity.initialManifesting)];
}

std::vector<std::uint8_t> DfuDeviceModel::descriptors() const
{
    std::vector<std::uint8_t> out = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
    put16(out, identity_.vendorId);
    put16(out, identity_.productId);
    put16(out, identity_.release);
    out.insert(out.end(), {1, 2, 0, 1});

    std::vector<std::uint8_t> config = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    for (std::size_t i = 0; i < functions_.size(); ++i) {
        config.insert(config.end(), {9, 4, 0, static_cast<std::uint8_t>(i), 0, 0xFE, 0x01, 0x02,
                                     static_cast<std::uint8_t>(3 + i)});
    }
    if (identity_.functional == FunctionalPlacement::LastAlternate) {
        config.insert(config.end(), {9, 0x21,
                                     identity_.manifestationTolerant ? kAttributesTolerant : kAttributesNotTolerant,
                                     0xFF, 0x00});
        put16(config, identity_.transferSize);
        put16(config, 0x0110);
    } else {
        // Class-specific bytes of another kind: searched, nothing found.
        config.insert(config.end(), {5, 0x24, 0, 0x10, 0x01, 5, 0x24, 1, 0, 1});
    }
    config[2] = static_cast<std::uint8_t>(config.size());
    config[3] = static_cast<std::uint8_t>(config.size() >> 8);
    out.insert(out.end(), config.begin(), config.end());
    return out;
}

int DfuDeviceModel::setInterface(unsigned interface, unsigned alternate)
{
    std::lock_guard lock(mutex_);
    if (interface != 0 || alternate >= functions_.size())
        return -EINVAL;
    alternate_ = alternate;
    return 0;
}

int DfuDeviceModel::reset()
{
    std::lock_guard lock(mutex_);
    ++counters_.resets;
    Function* manifesting = state_ == kStateManifestWaitReset ? manifesting_ : nullptr;
    manifesting_ = nullptr;
    // A hung device keeps saying it is busy; only power would help.
    state_ = hung_ ? kStateDownloadBusy : kStateIdle;
    status_ = 0;
    busyReplies_ = 0;
    stuckBusy_ = false;
    silent_ = false;
    readyAt_ = {};
    // The reset that dfuMANIFEST-WAIT-RESET waits for completes the download.
    if (manifesting != nullptr && manifesting->manifest && manifesting->manifest(manifestLength_))
        return -ENODEV;
    return 0;
}

bool DfuDeviceModel::gone() const
{
    return gone_;
}

void DfuDeviceModel::leaveBus()
{
    gone_ = true;
}

DfuDeviceModel::Counters DfuDeviceModel::counters() const
{
    std::lock_guard lock(mutex_);
    return counters_;
}

std::uint8_t DfuDeviceModel::state() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

std::vector<std::string> DfuDeviceModel::protocolErrors() const
{
    std::lock_guard lock(mutex_);
    return protocolErrors_;
}

int DfuDeviceModel::control(const UsbSetupPacket& setup, std::uint8_t* data)
{
    const std::uint8_t type = setup.bmRequestType & 0x60;
    if (type == 0x00)
        return standardRequest(setup, data);
    if (type == 0x20)
        return classRequest(setup, data);
    return -EPIPE;
}

int DfuDeviceModel::standardRequest(const UsbSetupPacket& setup, std::uint8_t* data)
{
    auto answer = [&](const std::vector<std::uint8_t>& bytes) {
        const std::size_t n = bytes.size() < setup.wLength ? bytes.size() : setup.wLength;
        std::memcpy(data, bytes.data(), n);
        return static_cast<int>(n);
    };
    switch (setup.bRequest) {
    case 0x00:  // GET_STATUS
        return answer({0, 0});
    case 0x08:  // GET_CONFIGURATION
        return answer({1});
    case 0x09:  // SET_CONFIGURATION
    case 0x0B:  // SET_INTERFACE
        return 0;
    case 0x06: {  // GET_DESCRIPTOR
        const std::uint8_t kind = setup.wValue >> 8;
        const std::uint8_t index = setup.wValue & 0xFF;
        const std::vector<std::uint8_t> all = descriptors();
        if (kind == 1)
            return answer(std::vector<std::uint8_t>(all.begin(), all.begin() + 18));
        if (kind == 2)
            return answer(std::vector<std::uint8_t>(all.begin() + 18, all.end()));
        if (kind == 0x21 && identity_.functional == FunctionalPlacement::LastAlternate)
            return answer(std::vector<std::uint8_t>(all.end() - 9, all.end()));
        if (kind != 3)
            return -EPIPE;
        if (index == 0)
            return answer({4, 3, 0x09, 0x04});
        std::string text;
        if (index == 1)
            text = identity_.manufacturer;
        else if (index == 2)
            text = identity_.product;
        else if (index - 3u < functions_.size())
            text = functions_[index - 3].name;
        else
            return -EPIPE;
        std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
        for (char c : text)
            bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0});
        return answer(bytes);
    }
    default:
        return -EPIPE;
    }
}

bool DfuDeviceModel::stallInjected(std::uint8_t request)
{
    if (request < requestCounts_.size())
        ++requestCounts_[request];
    if (faults_.stallStatusAfterFinal && request == 3 && finalSeen_)
        return true;
    if (faults_.stallRequest != request || request >= requestCounts_.size())
        return false;
    const int seen = requestCounts_[request] - 1;
    if (seen < faults_.stallSkip)
        return false;
    return faults_.stallCount < 0 || seen < faults_.stallSkip + faults_.stallCount;
}

int DfuDeviceModel::stall(std::uint8_t status)
{
    state_ = kStateError;
    status_ = status;
    return -EPIPE;
}

int DfuDeviceModel::refused(std::uint8_t request)
{
    return protocolError(std::string(requestName(request)) + " in state(" + std::to_string(state_) + ")");
}

int DfuDeviceModel::protocolError(std::string what)
{
    protocolErrors_.push_back(std::move(what));
    return stall(kStatusStalled);
}

bool DfuDeviceModel::tooEarly(std::uint8_t request, std::string& what) const
{
    const auto now = std::chrono::steady_clock::now();
    if (now >= readyAt_ || (request != 3 && !busyUntilReady_))
        return false;
    const auto early = std::chrono::duration_cast<std::chrono::microseconds>(readyAt_ - now).count();
    char text[160];
    std::snprintf(text, sizeof text, "%s came %lld.%03lld ms before the poll timeout of %u ms had passed",
                  requestName(request), static_cast<long long>(early / 1000), static_cast<long long>(early % 1000),
                  lastPollMs_);
    what = text;
    return true;
}

bool DfuDeviceModel::downloadFaultStrikes(const Function& function, std::uint32_t length) const
{
    const DownloadFault& fault = faults_.downloadFault;
    if (fault.kind == DownloadFault::Kind::None || downloadFaultSpent_ || function.name != fault.function)
        return false;
    if (length == 0)
        return offset_ == fault.offset && fault.kind != DownloadFault::Kind::CorruptByte;
    return fault.offset >= offset_ && fault.offset - offset_ < length;
}

int DfuDeviceModel::classRequest(const UsbSetupPacket& setup, std::uint8_t* data)
{
    std::chrono::microseconds delay{0};
    int result = 0;
    bool vanished = false;
    {
        std::lock_guard lock(mutex_);
        if (silent_)
            return kNoAnswer;
        if (stallInjected(setup.bRequest))
            return -EPIPE;
        std::string early;
        if (tooEarly(setup.bRequest, early))
            return protocolError(early);
        if (setup.bRequest != 3) {
            // Any other request starts a new step: the last poll timeout is over.
            readyAt_ = {};
            busyUntilReady_ = false;
        }
        Function* function = alternate_ < functions_.size() ? &functions_[alternate_] : nullptr;

        switch (setup.bRequest) {
        case 1:  // DNLOAD
            ++counters_.downloads;
            counters_.downloadBlocks.push_back(setup.wValue);
            delay = faults_.downloadDelay;
            result = download(setup, data, function);
            vanished = result == -ENODEV;
            break;
        case 2:  // UPLOAD
            ++counters_.uploads;
            return upload(setup, data, function);
        case 3:  // GETSTATUS
            ++counters_.statusRequests;
            return status(setup, data);
        case 4:  // CLRSTATUS
            ++counters_.clears;
            if (state_ != kStateError)
                return refused(setup.bRequest);
            state_ = kStateIdle;
            status_ = 0;
            stringIndex_ = 0;
            return 0;
        case 5:  // GETSTATE
            if (setup.wLength < 1)
                return -EPIPE;
            data[0] = state_;
            return 1;
        case 6:  // ABORT
            ++counters_.aborts;
            // DFU 1.1 takes it only in dfuIDLE and the idle states of a transfer.
            if (state_ != kStateIdle && state_ != kStateDownloadIdle && state_ != kStateUploadIdle)
                return refused(setup.bRequest);
            state_ = kStateIdle;
            return 0;
        default:
            return stall(kStatusStalled);
        }
    }
    if (vanished && onVanish)
        onVanish();
    if (delay.count() > 0)
        std::this_thread::sleep_for(delay);
    return result;
}

int DfuDeviceModel::download(const UsbSetupPacket& setup, std::uint8_t* data, Function* function)
{
    if (function == nullptr || !function->write)
        return stall(kStatusStalled);  // a function that takes no download
    if (state_ == kStateIdle && setup.wLength > 0) {
        offset_ = 0;
        nextBlock_ = 0;
        finalSeen_ = false;
        status_ = 0;  // a status left from before belongs to no request of this transfer
    } else if (state_ != kStateDownloadIdle) {
        return refused(setup.bRequest);
    }
    if (setup.wValue != nextBlock_) {
        return protocolError("DNLOAD block " + std::to_string(setup.wValue) + " of '" + function->name +
                             "', expected " + std::to_string(nextBlock_));
    }
    nextBlock_ = static_cast<std::uint16_t>(setup.wValue + 1);

    if (downloadFaultStrikes(*function, setup.wLength)) {
        const DownloadFault& fault = faults_.downloadFault;
        downloadFaultSpent_ = true;
        switch (fault.kind) {
        case DownloadFault::Kind::Error:
            state_ = kStateError;
            status_ = fault.status;
            offset_ += setup.wLength;
            return setup.wLength;
        case DownloadFault::Kind::StuckBusy:
            stuckBusy_ = true;
            state_ = kStateDownloadBusy;
            offset_ += setup.wLength;
            return setup.wLength;
        case DownloadFault::Kind::Vanish:
            gone_ = true;
            return -ENODEV;
        case DownloadFault::Kind::Silent:
            silent_ = true;
            return kNoAnswer;
        case DownloadFault::Kind::CorruptByte:
            data[fault.offset - offset_] ^= 0x01;
            break;
        case DownloadFault::Kind::None:
            break;
        }
    }

    if (setup.wLength > 0) {
        if (!function->write(offset_, data, setup.wLength)) {
            state_ = kStateError;
            status_ = kStatusWrite;
        } else {
            state_ = kStateDownloadSync;
        }
        offset_ += setup.wLength;
        return setup.wLength;
    }

    ++counters_.zeroLengthDownloads;
    finalSeen_ = true;
    std::uint8_t status = function->finish ? function->finish(offset_) : 0;
    if (faults_.finalErrorStatus != 0) {
        status = faults_.finalErrorStatus;
        stringIndex_ = faults_.finalErrorString;
    }
    if (status != 0) {
        state_ = kStateError;
        status_ = status;
        return 0;
    }
    state_ = kStateManifestSync;
    if (identity_.manifestationTolerant) {
        if (function->manifest)
            function->manifest(offset_);
    } else {
        manifesting_ = function;
        manifestLength_ = offset_;
    }
    return 0;
}

int DfuDeviceModel::upload(const UsbSetupPacket& setup, std::uint8_t* data, Function* function)
{
    if (function == nullptr || !function->read)
        return stall(kStatusStalled);  // a function that gives no upload
    if (state_ == kStateIdle) {
        offset_ = 0;
        nextBlock_ = 0;
        status_ = 0;
    } else if (state_ != kStateUploadIdle) {
        return refused(setup.bRequest);
    }
    if (setup.wValue != nextBlock_) {
        return protocolError("UPLOAD block " + std::to_string(setup.wValue) + " of '" + function->name +
                             "', expected " + std::to_string(nextBlock_));
    }
    nextBlock_ = static_cast<std::uint16_t>(setup.wValue + 1);
    const std::uint32_t n = function->read(offset_, data, setup.wLength);
    offset_ += n;
    state_ = n < setup.wLength ? kStateIdle : kStateUploadIdle;
    return static_cast<int>(n);
}

int DfuDeviceModel::status(const UsbSetupPacket& setup, std::uint8_t* data)
{
    std::uint32_t poll = identity_.pollTimeoutMs;
    const bool tolerant = identity_.manifestationTolerant;
    if (hung_) {
        state_ = kStateDownloadBusy;
        poll = identity_.busyPollMs;
    } else if (stuckBusy_) {
        state_ = kStateDownloadBusy;
        poll = faults_.downloadFault.pollMs;
    } else if ((state_ == kStateDownloadBusy || state_ == kStateManifest) && busyReplies_ > 0) {
        // Left working by an earlier run: still programming, or still manifesting.
        --busyReplies_;
        poll = identity_.busyPollMs;
    } else if (state_ == kStateDownloadSync) {
        // A device with a programming time says dfuDNBUSY while it programs the block.
        state_ = tolerant && poll == 0 ? kStateDownloadIdle : kStateDownloadBusy;
    } else if (state_ == kStateDownloadBusy) {
        state_ = kStateDownloadIdle;
    } else if (state_ == kStateManifestSync) {
        state_ = tolerant ? kStateIdle : kStateManifest;
    } else if (state_ == kStateManifest) {
        state_ = tolerant ? kStateIdle : kStateManifestWaitReset;
    }
    if (setup.wLength < 6)
        return -EPIPE;
    const std::uint8_t reply[6] = {status_,
                                   static_cast<std::uint8_t>(poll),
                                   static_cast<std::uint8_t>(poll >> 8),
                                   static_cast<std::uint8_t>(poll >> 16),
                                   state_,
                                   state_ == kStateError ? stringIndex_ : std::uint8_t{0}};
    std::memcpy(data, reply, sizeof reply);
    lastPollMs_ = poll;
    readyAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(poll);
    busyUntilReady_ = state_ == kStateDownloadBusy || state_ == kStateManifest;
    return faults_.shortStatus ? 5 : 6;
}
