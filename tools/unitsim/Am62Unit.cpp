#include "tools/unitsim/Am62Unit.h"

#include "dfu/DfuBootloaders.h"
#include "hardware/HardwareDescription.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint32_t kSectorSize = 4096;
constexpr std::uint8_t kStateManifestWaitReset = 8;  // DFU 1.1 dfuMANIFEST-WAIT-RESET
constexpr std::uint8_t kStatusNotTargeted = 1;   // image for another SoC type or key
constexpr std::uint8_t kStatusVendorCheck = 2;   // image fails the ROM's checks
constexpr char kStandInMarker[] = "MIRAMEND STAND-IN IMAGE\nname=";

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool parseHex(const std::string& text, std::uint8_t* out, std::size_t count)
{
    if (text.size() != 2 * count)
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        char* end = nullptr;
        out[i] = static_cast<std::uint8_t>(std::strtoul(pair, &end, 16));
        if (end != pair + 2)
            return false;
    }
    return true;
}

// Key index of an HS-SE unit's hash among the keys our bootloaders are signed for.
int keyIndexOf(const std::string& hash)
{
    for (int i = 0; i < 2; ++i) {
        if (hash == kKnownCustomerKeyHashes[i])
            return i;
    }
    return -1;
}

}  // namespace

const std::vector<SocIdDefectName>& socIdDefectNames()
{
    static const std::vector<SocIdDefectName> kNames = {
        {"short", SocIdDefect::Short},
        {"no-blocks", SocIdDefect::NoBlocks},
        {"block-type", SocIdDefect::WrongBlockType},
        {"block-size", SocIdDefect::SizeTooSmall},
        {"name", SocIdDefect::WrongName},
        {"secure-short", SocIdDefect::SecureShort},
        {"secure-type", SocIdDefect::SecureWrongType},
        {"secure-size", SocIdDefect::SecureSizeTooSmall},
        {"two-gp", SocIdDefect::TwoGpBlocks},
    };
    return kNames;
}

Am62Unit::Am62Unit(Am62UnitOptions options) : options_(std::move(options)) {}

Am62Unit::~Am62Unit()
{
    flash_.close();
    if (!temporaryPath_.empty())
        ::unlink(temporaryPath_.c_str());
}

std::shared_ptr<DfuDeviceModel> Am62Unit::device() const
{
    std::lock_guard lock(mutex_);
    return device_;
}

std::string Am62Unit::bootedImage() const
{
    std::lock_guard lock(mutex_);
    return bootedImage_;
}

std::string Am62Unit::refusal() const
{
    std::lock_guard lock(mutex_);
    return refusal_;
}

bool Am62Unit::resetRequested() const
{
    std::lock_guard lock(mutex_);
    return resetRequested_;
}

std::vector<std::string> Am62Unit::protocolErrors() const
{
    std::vector<std::shared_ptr<DfuDeviceModel>> devices;
    {
        std::lock_guard lock(mutex_);
        devices = presented_;
    }
    std::vector<std::string> errors;
    for (const auto& device : devices) {
        for (std::string& error : device->protocolErrors())
            errors.push_back(std::move(error));
    }
    return errors;
}

std::shared_ptr<DfuDeviceModel> Am62Unit::makeDevice(DfuDeviceModel::Identity identity,
                                                     std::vector<DfuDeviceModel::Function> functions,
                                                     const DfuDeviceModel::Faults& faults)
{
    identity.manifestationTolerant = options_.manifestationTolerant;
    identity.pollTimeoutMs = options_.pollTimeoutMs;
    if (!leftStateTaken_) {
        leftStateTaken_ = true;
        identity.initialState = options_.leftState;
        identity.initialStatus = options_.leftStatus;
        identity.initialBusyReplies = options_.leftBusyReplies;
    }
    auto device = std::make_shared<DfuDeviceModel>(identity, std::move(functions), faults);
    // A device that vanishes mid-download takes the unit off the bus for good.
    device->onVanish = [this] { bus_->reenumerate(slot_, nullptr, std::chrono::milliseconds(0)); };
    std::lock_guard lock(mutex_);
    presented_.push_back(device);
    return device;
}

bool Am62Unit::plugInto(UmockdevUsbBus& bus, std::string& error)
{
    const HardwareDescription* board = findHardwareDescription(options_.hardwareId);
    flashSizeMiB_ = options_.flashSizeMiB != 0 ? options_.flashSizeMiB : (board ? board->flashSizeMiB : 32);
    layout_.clear();
    if (board != nullptr && board->layoutText != nullptr) {
        const char* p = board->layoutText;
        while (*p != '\0') {
            unsigned size = 0;
            unsigned offset = 0;
            char name[64] = {};
            int used = 0;
            if (std::sscanf(p, "%x@%x(%63[^)])%n", &size, &offset, name, &used) != 3)
                break;
            layout_.push_back({name, offset, size});
            p += used;
            if (*p == ',')
                ++p;
        }
    }
    layout_.push_back({"all", 0, flashSizeMiB_ * 1048576u});

    std::string path = options_.flashPath;
    if (path.empty()) {
        char name[] = "/tmp/miramend-am62-flash.XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) {
            error = "cannot create a flash file";
            return false;
        }
        ::close(fd);
        path = temporaryPath_ = name;
    }
    if (!flash_.open(path, flashSizeMiB_ * 1048576u, options_.keepFlash)) {
        error = "cannot open the flash file " + path;
        return false;
    }
    flash_.setTiming(options_.flashTiming);

    std::shared_ptr<DfuDeviceModel> first = options_.startInBootloader ? makeBootloader(0) : makeRom();
    {
        std::lock_guard lock(mutex_);
        device_ = first;
    }
    bus_ = &bus;
    slot_ = bus.plug(first, options_.placement);
    if (slot_ == 0) {
        error = bus.failure().empty() ? "cannot plug the unit into the USB bus" : bus.failure();
        return false;
    }
    return true;
}

std::vector<std::uint8_t> Am62Unit::socIdBlock() const
{
    const SocIdDefect defect = options_.socIdDefect;
    const bool gp = options_.soc == Am62UnitOptions::Soc::Gp || defect == SocIdDefect::TwoGpBlocks;
    const bool secure = options_.soc != Am62UnitOptions::Soc::Gp || defect == SocIdDefect::TwoGpBlocks;
    std::vector<std::uint8_t> block(secure ? 200 : 32, 0);
    put32(block, 0, secure ? 2 : 1);
    block[4] = 1;
    block[5] = 26;
    std::memcpy(&block[8], defect == SocIdDefect::WrongName ? "am64x" : "am62x", 5);
    const char* type = gp ? "GP  " : options_.soc == Am62UnitOptions::Soc::HsFs ? "HSFS" : "HSSE";
    std::memcpy(&block[20], type, 4);
    put32(block, 24, 0x09000200);  // DMSC ROM version 9.0.2.0
    put32(block, 28, 0x01010000);  // R5 ROM version 1.1.0.0
    if (secure) {
        const std::size_t b = 32;
        block[b] = 2;
        block[b + 1] = 166;
        block[b + 2] = 1;  // prime
        block[b + 4] = 1;  // key revision
        block[b + 6] = 1;  // key count
        for (int i = 0; i < 64; ++i)
            block[b + 8 + i] = static_cast<std::uint8_t>(0xA0 + i);  // TI MPK hash
        if (options_.soc == Am62UnitOptions::Soc::HsSe)
            parseHex(options_.customerKeyHash, &block[b + 72], 64);
        for (int i = 0; i < 32; ++i)
            block[b + 136 + i] = static_cast<std::uint8_t>(options_.hardwareId + i);
    }
    switch (defect) {
    case SocIdDefect::Short:
        block.resize(31);
        break;
    case SocIdDefect::NoBlocks:
        put32(block, 0, 0);
        break;
    case SocIdDefect::WrongBlockType:
        block[4] = 2;
        break;
    case SocIdDefect::SizeTooSmall:
        block[5] = 25;
        break;
    case SocIdDefect::SecureShort:
        block.resize(block[5] + 173u);
        break;
    case SocIdDefect::SecureWrongType:
        block[32] = 1;
        break;
    case SocIdDefect::SecureSizeTooSmall:
        block[33] = 165;
        break;
    case SocIdDefect::None:
    case SocIdDefect::WrongName:
    case SocIdDefect::TwoGpBlocks:
        break;
    }
    return block;
}

std::vector<std::uint8_t> Am62Unit::infoBlock(std::uint8_t variant) const
{
    std::vector<std::uint8_t> block(16, 0);
    put32(block, 0, options_.foreignBootloader ? 0x12345678 : kInfoMagic);
    block[4] = variant;
    block[5] = static_cast<std::uint8_t>(static_cast<int>(options_.soc) + 1);
    block[6] = options_.hardwareId;
    put32(block, 7, flashSizeMiB_);
    return block;
}

std::uint8_t Am62Unit::checkImage(std::uint8_t& variant)
{
    const std::size_t markerLength = sizeof kStandInMarker - 1;
    if (image_.size() < markerLength || std::memcmp(image_.data(), kStandInMarker, markerLength) != 0) {
        refusal_ = "not a stand-in image; the simulator cannot run it";
        return kStatusVendorCheck;
    }
    const char* text = reinterpret_cast<const char*>(image_.data());
    const char* idEnd = static_cast<const char*>(std::memchr(text + markerLength, '\n', image_.size() - markerLength));
    if (idEnd == nullptr) {
        refusal_ = "stand-in marker without a name";
        return kStatusVendorCheck;
    }
    const std::string id(text + markerLength, idEnd);
    unsigned long declared = 0;
    if (std::sscanf(idEnd + 1, "size=%lu", &declared) != 1 || declared != image_.size()) {
        refusal_ = "image " + id + " arrived with " + std::to_string(image_.size()) + " bytes";
        return kStatusVendorCheck;
    }
    variant = 0;
    bool accepted = false;
    switch (options_.soc) {
    case Am62UnitOptions::Soc::Gp:
        break;
    case Am62UnitOptions::Soc::HsFs:
        accepted = id == kBootloaderHsFs || id == kBootloaderHsFsOtp;
        variant = id == kBootloaderHsFsOtp ? 1 : 0;
        break;
    case Am62UnitOptions::Soc::HsSe: {
        const int key = keyIndexOf(options_.customerKeyHash);
        accepted = (key == 0 && id == kBootloaderHsSeKey0) || (key == 1 && id == kBootloaderHsSeKey1);
        break;
    }
    }
    if (!accepted) {
        refusal_ = "image " + id + " is not signed for this SoC type or key";
        return kStatusNotTargeted;
    }
    bootedImage_ = id;
    return 0;
}

std::shared_ptr<DfuDeviceModel> Am62Unit::makeRom()
{
    DfuDeviceModel::Identity identity;
    identity.transferSize = kRomTransferSize;
    identity.product = "AM62x ROM DFU";
    std::vector<DfuDeviceModel::Function> functions;

    const std::vector<std::uint8_t> socId = socIdBlock();
    DfuDeviceModel::Function socIdFunction;
    socIdFunction.name = "SocId";
    socIdFunction.read = [socId](std::uint32_t offset, std::uint8_t* data, std::uint32_t length) {
        if (offset >= socId.size())
            return std::uint32_t{0};
        const std::uint32_t n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(socId.size() - offset));
        std::memcpy(data, socId.data() + offset, n);
        return n;
    };
    functions.push_back(socIdFunction);

    DfuDeviceModel::Function boot;
    boot.name = "bootloader";
    boot.write = [this](std::uint32_t offset, const std::uint8_t* data, std::uint32_t length) {
        std::lock_guard lock(mutex_);
        if (offset == 0)
            image_.clear();
        if (offset != image_.size())
            return false;
        image_.insert(image_.end(), data, data + length);
        return true;
    };
    boot.finish = [this](std::uint32_t) -> std::uint8_t {
        std::lock_guard lock(mutex_);
        refusal_.clear();
        return checkImage(imageVariant_);
    };
    boot.manifest = [this](std::uint32_t) {
        std::shared_ptr<DfuDeviceModel> rom;
        std::uint8_t variant = 0;
        {
            std::lock_guard lock(mutex_);
            rom = device_;
            variant = imageVariant_;
        }
        // The ROM starts the image and drops off the bus; the bootloader
        // enumerates after it has come up.
        rom->leaveBus();
        std::shared_ptr<DfuDeviceModel> next;
        if (!options_.bootloaderNeverReturns)
            next = makeBootloader(variant);
        {
            std::lock_guard lock(mutex_);
            if (next)
                device_ = next;
        }
        bus_->reenumerate(slot_, next, options_.bootDelay, options_.bootloaderPort);
        return true;
    };
    functions.push_back(boot);
    if (!leftStateTaken_ && options_.leftState == kStateManifestWaitReset) {
        // A ROM gets there only after a whole image: the run that left it
        // had sent the unit's bootloader, which the reset starts.
        identity.initialManifesting = static_cast<int>(functions.size() - 1);
        imageVariant_ = 0;
    }
    return makeDevice(identity, std::move(functions), options_.romFaults);
}

DfuDeviceModel::Function Am62Unit::flashFunction(const Slot& slot)
{
    DfuDeviceModel::Function function;
    function.name = slot.name;
    auto erasedUpTo = std::make_shared<std::uint32_t>(0);
    function.write = [this, slot, erasedUpTo](std::uint32_t offset, const std::uint8_t* data, std::uint32_t length) {
        if (offset > slot.size || length > slot.size - offset)
            return false;
        // Like the bootloader's flash driver: erase each sector before its first write.
        if (offset == 0)
            *erasedUpTo = 0;
        const std::uint32_t end = offset + length;
        if (end > *erasedUpTo) {
            std::uint32_t eraseEnd = (end + kSectorSize - 1) / kSectorSize * kSectorSize;
            eraseEnd = std::min(eraseEnd, slot.size);
            if (!flash_.erase(slot.offset + *erasedUpTo, eraseEnd - *erasedUpTo))
                return false;
            *erasedUpTo = eraseEnd;
        }
        return flash_.program(slot.offset + offset, data, length);
    };
    function.finish = [](std::uint32_t) -> std::uint8_t { return 0; };
    function.read = [this, slot](std::uint32_t offset, std::uint8_t* data, std::uint32_t length) {
        if (offset >= slot.size)
            return std::uint32_t{0};
        const std::uint32_t n = std::min(length, slot.size - offset);
        return flash_.read(slot.offset + offset, data, n) ? n : std::uint32_t{0};
    };
    return function;
}

std::shared_ptr<DfuDeviceModel> Am62Unit::makeBootloader(std::uint8_t variant)
{
    DfuDeviceModel::Identity identity;
    identity.transferSize = kBootloaderTransferSize;
    identity.product = "AM62x USB download gadget";
    std::vector<DfuDeviceModel::Function> functions;

    const std::vector<std::uint8_t> info = infoBlock(variant);
    auto readBytes = [](std::vector<std::uint8_t> bytes) {
        return [bytes](std::uint32_t offset, std::uint8_t* data, std::uint32_t length) {
            if (offset >= bytes.size())
                return std::uint32_t{0};
            const std::uint32_t n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(bytes.size() - offset));
            std::memcpy(data, bytes.data() + offset, n);
            return n;
        };
    };
    DfuDeviceModel::Function infoFunction;
    infoFunction.name = "INFO";
    infoFunction.read = readBytes(info);
    functions.push_back(infoFunction);

    DfuDeviceModel::Function reset;
    reset.name = "RESET";
    reset.write = [](std::uint32_t, const std::uint8_t*, std::uint32_t) { return true; };
    reset.finish = [](std::uint32_t) -> std::uint8_t { return 0; };
    reset.manifest = [this](std::uint32_t length) {
        if (length == 0)
            return false;
        std::shared_ptr<DfuDeviceModel> self;
        {
            std::lock_guard lock(mutex_);
            resetRequested_ = true;
            self = device_;
        }
        // The unit restarts into its firmware: no DFU device any more.
        self->leaveBus();
        bus_->reenumerate(slot_, nullptr, std::chrono::milliseconds(0));
        return true;
    };
    functions.push_back(reset);

    char trace[160];
    std::snprintf(trace, sizeof trace,
                  "U-Boot SPL stand-in (unit simulator)\nSoC type %d, hardware id 0x%02x\nFlash: %u MiB\nDFU ready\n",
                  static_cast<int>(options_.soc), options_.hardwareId, flashSizeMiB_);
    DfuDeviceModel::Function traceFunction;
    traceFunction.name = "TRACEBUF";
    traceFunction.read = readBytes(std::vector<std::uint8_t>(trace, trace + std::strlen(trace)));
    functions.push_back(traceFunction);

    for (const Slot& slot : layout_)
        functions.push_back(flashFunction(slot));
    return makeDevice(identity, std::move(functions), options_.bootloaderFaults);
}
