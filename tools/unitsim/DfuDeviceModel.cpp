#include "tools/unitsim/DfuDeviceModel.h"

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

constexpr std::uint8_t kStateAppIdle = 0;
constexpr std::uint8_t kStateIdle = 2;
constexpr std::uint8_t kStateDownloadSync = 3;
constexpr std::uint8_t kStateDownloadIdle = 5;
constexpr std::uint8_t kStateManifestSync = 6;
constexpr std::uint8_t kStateUploadIdle = 9;
constexpr std::uint8_t kStateError = 10;

constexpr std::uint8_t kStatusWrite = 3;
constexpr std::uint8_t kStatusStalled = 15;

void put16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

DfuDeviceModel::DfuDeviceModel(const Identity& identity, std::vector<Function> functions, const Faults& faults)
    : identity_(identity), functions_(std::move(functions)), faults_(faults), state_(identity.initialState)
{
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
        config.insert(config.end(), {9, 0x21, 0x07, 0xFF, 0x00});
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
    std::function<int()> handler;
    {
        std::lock_guard lock(mutex_);
        handler = onReset;
        state_ = kStateIdle;
        status_ = 0;
    }
    return handler ? handler() : 0;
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

int DfuDeviceModel::classRequest(const UsbSetupPacket& setup, std::uint8_t* data)
{
    std::chrono::microseconds delay{0};
    int result = 0;
    {
        std::lock_guard lock(mutex_);
        if (stallInjected(setup.bRequest))
            return -EPIPE;
        Function* function = alternate_ < functions_.size() ? &functions_[alternate_] : nullptr;

        switch (setup.bRequest) {
        case 1: {  // DNLOAD
            ++counters_.downloads;
            counters_.downloadBlocks.push_back(setup.wValue);
            delay = faults_.downloadDelay;
            if (state_ == kStateIdle && setup.wLength > 0) {
                offset_ = 0;
                finalSeen_ = false;
            } else if (state_ != kStateDownloadIdle || function == nullptr || !function->write) {
                return stall(kStatusStalled);
            }
            if (setup.wLength > 0) {
                if (!function->write(offset_, data, setup.wLength)) {
                    state_ = kStateError;
                    status_ = kStatusWrite;
                } else {
                    state_ = kStateDownloadSync;
                }
                offset_ += setup.wLength;
                result = setup.wLength;
                break;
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
            } else {
                state_ = kStateManifestSync;
            }
            result = 0;
            break;
        }
        case 2: {  // UPLOAD
            ++counters_.uploads;
            if (state_ == kStateIdle) {
                offset_ = 0;
            } else if (state_ != kStateUploadIdle) {
                return stall(kStatusStalled);
            }
            if (function == nullptr || !function->read)
                return stall(kStatusStalled);
            const std::uint32_t n = function->read(offset_, data, setup.wLength);
            offset_ += n;
            state_ = n < setup.wLength ? kStateIdle : kStateUploadIdle;
            return static_cast<int>(n);
        }
        case 3: {  // GETSTATUS
            ++counters_.statusRequests;
            if (state_ == kStateDownloadSync)
                state_ = kStateDownloadIdle;
            else if (state_ == kStateManifestSync)
                state_ = kStateIdle;
            if (setup.wLength < 6)
                return -EPIPE;
            const std::uint32_t poll = faults_.pollTimeoutMs;
            const std::uint8_t reply[6] = {status_,
                                           static_cast<std::uint8_t>(poll),
                                           static_cast<std::uint8_t>(poll >> 8),
                                           static_cast<std::uint8_t>(poll >> 16),
                                           state_,
                                           state_ == kStateError ? stringIndex_ : std::uint8_t{0}};
            std::memcpy(data, reply, sizeof reply);
            return faults_.shortStatus ? 5 : 6;
        }
        case 4:  // CLRSTATUS
            ++counters_.clears;
            if (state_ != kStateError)
                return stall(kStatusStalled);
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
            if (state_ == kStateAppIdle || state_ == 1 || state_ == kStateError)
                return stall(kStatusStalled);
            state_ = kStateIdle;
            return 0;
        default:
            return stall(kStatusStalled);
        }
    }
    if (delay.count() > 0)
        std::this_thread::sleep_for(delay);
    return result;
}
