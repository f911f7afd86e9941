#include "dfu/DfuHardware.h"

#include "base/StandInImages.h"
#include "base/StringHelpers.h"
#include "base/Time.h"
#include "base/diag_api.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr std::uint32_t kBlockReadLimit = 1024;
constexpr std::uint32_t kTraceBufferLimit = 4096;
constexpr std::uint32_t kInfoMagic = 0x5365D8F8;
constexpr std::size_t kInfoMinimum = 11;
constexpr int kReconnectAttempts = 5;
constexpr std::uint64_t kSlowSendNs = 2000000000ull;
constexpr std::uint8_t kHardwareIdLargeFlash = 0x28;

std::uint16_t read16(const ByteBuffer& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t read32(const ByteBuffer& b, std::size_t at)
{
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

struct SocIdResult {
    SocType socType = SocType::Gp;
    std::int32_t keyIndex = -1;
    bool keyKnown = false;
};

// Checks and logs the SoC ID block; false when it does not describe an AM62.
bool decodeSocId(const ByteBuffer& block, SocIdResult& result)
{
    if (block.size() < 32)
        return false;
    const std::uint32_t blockCount = read32(block, 0);
    const std::uint8_t blockSize = block[5];
    if (blockCount == 0 || block[4] != 1 || blockSize < 26)
        return false;

    const char* name = reinterpret_cast<const char*>(&block[8]);
    const char* type = reinterpret_cast<const char*>(&block[20]);
    const std::uint32_t dmsc = read32(block, 24);
    const std::uint32_t r5 = read32(block, 28);
    LOG_DEBUG("\n-----------------------\nSoC ID Public ROM Info:\n-----------------------\n"
              "DeviceName:       %.*s\nDeviceType:       %.*s\nDMSC ROM Version: %u.%u.%u.%u\n"
              "R5 ROM Version:   %u.%u.%u.%u\n",
              static_cast<int>(strnlen(name, 11)), name, 4, type, dmsc >> 24, (dmsc >> 16) & 0xFF,
              (dmsc >> 8) & 0xFF, dmsc & 0xFF, r5 >> 24, (r5 >> 16) & 0xFF, (r5 >> 8) & 0xFF, r5 & 0xFF);
    if (std::string(name, strnlen(name, 12)) != "am62x")
        return false;
    const std::string deviceType(type, 4);

    if (blockCount == 1) {
        if (deviceType != "GP  ")
            return false;
        result.socType = SocType::Gp;
        return true;
    }

    const std::size_t b = 6u + blockSize;
    if (block.size() < static_cast<std::size_t>(blockSize) + 174 || block[b] != 2 || block[b + 1] < 166)
        return false;
    const std::string tiHash = toHex(&block[b + 8], 64);
    const std::string customerHash = toHex(&block[b + 72], 64);
    const std::string uniqueId = toHex(&block[b + 136], 32);
    LOG_DEBUG("\n-----------------------\nSoC ID Secure ROM Info:\n-----------------------\nPrime:             %u\n"
              "Key Revision:      %u\nKey Count:         %u\nTI MPK Hash:       %s\nCustomer MPK Hash: %s\n"
              "Unique ID:         %s\n",
              read16(block, b + 2), read16(block, b + 4), read16(block, b + 6), tiHash.c_str(),
              customerHash.c_str(), uniqueId.c_str());
    if (deviceType == "HSFS") {
        result.socType = SocType::HsFs;
        return true;
    }
    if (deviceType != "HSSE")
        return false;
    result.socType = SocType::HsSe;
    for (std::int32_t index = 0; index < 2; ++index) {
        if (customerHash == kKnownCustomerKeyHashes[index]) {
            result.keyIndex = index;
            result.keyKnown = true;
        }
    }
    return true;
}

}  // namespace

DfuHardware::DfuHardware(DfuInterfaceMap interfaces, SocType socType, std::uint32_t flashSizeMiB)
    : interfaces_(std::move(interfaces)), socType_(socType), flashSizeMiB_(flashSizeMiB)
{
}

DfuHardware::~DfuHardware() = default;

ByteBuffer DfuHardware::readInterface(DfuInterface& interface, std::uint32_t maxLength)
{
    ByteBuffer bytes;
    if (!interface.open())
        return bytes;
    const bool ok = interface.upload(maxLength, [&bytes](const std::uint8_t* data, std::uint32_t count) {
        bytes.insert(bytes.end(), data, data + count);
        return true;
    });
    interface.release();
    if (!ok)
        bytes.clear();
    return bytes;
}

bool DfuHardware::sendBootloader(DfuInterface& interface, SocType socType, std::int32_t keyIndex, bool keyKnown,
                                 bool forceSecureBoot)
{
    BootloaderImage image;
    if (!chooseBootloader(socType, keyIndex, keyKnown, forceSecureBoot, image)) {
        LOG_ERROR("No builtin bootloader for this device");
        return false;
    }
    if (!StandInImages::maySend(image.standIn, "bootloader", image.id))
        return false;
    if (!interface.open())
        return false;
    LOG_INFO("Sending bootloader...");
    std::uint32_t position = 0;
    const bool ok = interface.download(
        image.size,
        [&image, &position](std::uint8_t* buffer, std::uint32_t& count) {
            const std::uint32_t n = std::min(count, image.size - position);
            std::memcpy(buffer, image.data + position, n);
            position += n;
            count = n;
            return true;
        },
        true);
    interface.release();
    return ok;
}

bool DfuHardware::holdUnit(DfuInterfaceMap& interfaces)
{
    if (interfaces.empty())
        return true;
    // The alternate settings share one interface of one handle.
    for (auto& entry : interfaces)
        entry.second->keepClaimedUntilClosed();
    DfuInterface& first = *interfaces.begin()->second;
    if (!first.claim())
        return false;
    first.release();
    return true;
}

bool DfuHardware::identifyAndSend(const ByteBuffer& block, DfuInterfaceMap& interfaces, bool forceSecureBoot,
                                  DfuProbeFailure& failure, const StopWait& stopWait, std::uint64_t& elapsed)
{
    DIAG_HEXDUMP(kDiagProgram, kLogDebug, "SocId", block.data(), block.size());
    SocIdResult soc;
    if (!decodeSocId(block, soc))
        return false;
    LOG_INFO("Detected SoC via SocId: %s", socTypeName(static_cast<std::int32_t>(soc.socType)));
    if (soc.socType == SocType::HsSe) {
        if (!soc.keyKnown) {
            LOG_ERROR("The SoC uses an unsupported secure boot key");
            return false;
        }
        LOG_INFO("Device provisioned with %s secure boot key.", secureKeyOwnerName(soc.keyIndex));
    }

    auto boot = interfaces.find("bootloader");
    if (boot == interfaces.end())
        return false;
    if (stopWait && stopWait(std::chrono::milliseconds(0))) {
        LOG_DEBUG("Stopped before sending the bootloader");
        return false;
    }
    const std::uint64_t start = monotonicNanoseconds();
    const bool sent = sendBootloader(*boot->second, soc.socType, soc.keyIndex, soc.keyKnown, forceSecureBoot);
    elapsed = monotonicNanoseconds() - start;
    LOG_DEBUG("Sending bootloader took %llu seconds", static_cast<unsigned long long>(elapsed / 1000000000ull));
    // Without an image for the unit the INFO check decides. A download that
    // failed leaves the ROM where it was: looking for the bootloader would
    // only find the ROM again.
    BootloaderImage image;
    if (!sent && chooseBootloader(soc.socType, soc.keyIndex, soc.keyKnown, forceSecureBoot, image)) {
        LOG_ERROR("Sending the bootloader to the boot ROM failed");
        failure = DfuProbeFailure::BootloaderDownload;
        return false;
    }
    return true;
}

bool DfuHardware::waitForBootloader(libusb_context* context, DfuInterfaceMap& interfaces, const std::string& portPath,
                                    const std::string& unitPort, std::uint64_t elapsed, DfuProbeFailure& failure,
                                    const StopWait& stopWait)
{
    LOG_INFO("Looking for DFU interfaces...");
    for (int attempt = 1;; ++attempt) {
        if (!stopWait) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        } else if (stopWait(std::chrono::seconds(1))) {
            LOG_DEBUG("Stopped while waiting for the bootloader's interfaces");
            return false;
        }
        const bool last = attempt == kReconnectAttempts;
        DfuDeviceList list = listDfuDevices(context, !last, portPath);
        if (!list.ok) {
            if (last) {
                LOG_ERROR("Probing devices failed");
                return false;
            }
            LOG_DEBUG("Probing devices failed. Will retry...");
            continue;
        }
        if (list.devices.empty()) {
            if (last) {
                // Moved to a port other than the one asked for, or the
                // bootloader never started: the unit is not where this run
                // can follow it.
                if (unitPort.empty())
                    LOG_ERROR("The unit took its bootloader and did not come back within %d seconds",
                              kReconnectAttempts);
                else
                    LOG_ERROR("The unit took its bootloader and did not come back at USB port %s within %d seconds",
                              unitPort.c_str(), kReconnectAttempts);
                failure = DfuProbeFailure::BootloaderNotBack;
                return false;
            }
            LOG_DEBUG("No connected devices found. Will retry...");
            continue;
        }
        if (list.devices.size() > 1) {
            LOG_ERROR("Multiple connected devices found");
            return false;
        }
        if (elapsed >= kSlowSendNs) {
            LOG_WARNING("Sending the bootloader took a long time and indicates a slow USB connection.\n"
                        "Possible workarounds:\n"
                        "  - using an USB port on the PC's backpanel instead of the frontpanel\n"
                        "  - using an USB2 instead of an USB3 port\n"
                        "  - using an USB2 or USB3 hub\n"
                        "  - using a short high quality USB cable with ferrite chokes\n"
                        "Also try combinations of the above!\n\n"
                        "The slow USB has a large performance impact and may cause further errors!\n\n"
                        "The warning will not appear again until next bootloader download (BMS button)");
        }
        auto& found = *list.devices.begin();
        LOG_INFO("Found DFU device 0x%04x/0x%04x on USB bus:%.3u/dev:%.3u", found.first.vendorId,
                 found.first.productId, found.first.busNumber, found.first.deviceAddress);
        interfaces = std::move(found.second);
        return holdUnit(interfaces);
    }
}

bool DfuHardware::probe(std::unique_ptr<Hardware>& hardware, libusb_context* context, DfuInterfaceMap& interfaces,
                        bool forceSecureBoot, DfuProbeFailure& failure, const StopWait& stopWait,
                        const std::string& portPath)
{
    failure = DfuProbeFailure::Unsupported;
    LOG_DEBUG("Probing for supported DFU hardware");
    bool bootloaderSent = false;

    if (auto socId = interfaces.find("SocId"); socId != interfaces.end()) {
        // Where the unit is: the port the bootloader is to come up at.
        const std::string unitPort = !portPath.empty() ? portPath : socId->second->identity().portPath;
        std::uint64_t elapsed = 0;
        const ByteBuffer block = readInterface(*socId->second, kBlockReadLimit);
        if (block.empty()) {
            if (!socId->second->leftBusOnReset())
                return false;
            // A run that ended after the whole bootloader was sent left the
            // ROM waiting for the reset, which has started it: as after a
            // download of our own, the bootloader is to come up.
            LOG_INFO("The boot ROM has started the bootloader an earlier run sent");
        } else if (!identifyAndSend(block, interfaces, forceSecureBoot, failure, stopWait, elapsed)) {
            return false;
        }
        if (!waitForBootloader(context, interfaces, portPath, unitPort, elapsed, failure, stopWait))
            return false;
        bootloaderSent = true;
    }

    auto infoInterface = interfaces.find("INFO");
    if (infoInterface == interfaces.end())
        return false;
    const ByteBuffer info = readInterface(*infoInterface->second, kBlockReadLimit);
    if (info.empty())
        return false;
    DIAG_HEXDUMP(kDiagProgram, kLogDebug, "INFO", info.data(), info.size());
    if (info.size() < kInfoMinimum)
        return false;
    if (read32(info, 0) != kInfoMagic) {
        if (bootloaderSent)
            LOG_ERROR("Internal error: Incompatible bootloader.");
        else
            LOG_ERROR("Incompatible bootloader running. Please retry after pressing BMS button for 4 seconds.");
        return false;
    }
    const std::uint8_t socByte = info[5];
    if (socByte < 1 || socByte > 3)
        return false;
    const auto socType = static_cast<SocType>(socByte - 1);
    LOG_INFO("Detected SoC via DFU INFO interface: %s", socTypeName(static_cast<std::int32_t>(socType)));
    const std::uint8_t expectedVariant = socType == SocType::HsFs && forceSecureBoot ? 1 : 0;
    if (info[4] != expectedVariant) {
        LOG_ERROR("Incompatible bootloader variant running. Please retry after pressing BMS button for 4 seconds.");
        return false;
    }

    auto created = std::make_unique<DfuHardware>(std::move(interfaces), socType, read32(info, 7));
    interfaces.clear();
    if (!created->setHardwareId(info[6], false))
        return false;
    hardware = std::move(created);
    return true;
}

DfuInterface* DfuHardware::findInterface(const std::string& name)
{
    auto it = interfaces_.find(name);
    return it == interfaces_.end() ? nullptr : it->second.get();
}

bool DfuHardware::flashInfo(FlashInfo& info)
{
    info = FlashInfo{};
    info.pageSize = 1;
    info.flashSize = flashSizeMiB_ * 1048576u;
    info.eraseBlockSizes = {1};
    return true;
}

bool DfuHardware::eraseFlash(MemoryArea& area, const EraseProgress& progress)
{
    std::uint32_t handedOut = 0;
    const DataSource ones = [&area, &progress, &handedOut](std::uint8_t* buffer, std::uint32_t& count) {
        area.bytesDone += handedOut;
        if (progress && !progress(area.bytesDone))
            return false;
        const std::uint32_t remaining = area.bytesDone < area.size ? area.size - area.bytesDone : 0;
        handedOut = std::min(count, remaining);
        std::memset(buffer, 0xFF, handedOut);
        count = handedOut;
        return true;
    };
    return writeFlash(area, ones);
}

bool DfuHardware::writeFlash(MemoryArea& area, const DataSource& source)
{
    LOG_DEBUG("Writing to DFU interface %s", area.name.c_str());
    DfuInterface* interface = findInterface(area.name);
    if (interface == nullptr) {
        LOG_ERROR("DFU interface '%s' not found", area.name.c_str());
        return false;
    }
    if (!interface->open())
        return false;
    bool sourceStopped = false;
    const DataSource watched = [&source, &sourceStopped](std::uint8_t* buffer, std::uint32_t& count) {
        sourceStopped = !source(buffer, count);
        return !sourceStopped;
    };
    const bool ok = interface->download(area.size, watched, false);
    // A download its source ended (the operator stopped the run) is aborted,
    // so that the next run finds the interface idle rather than mid-transfer.
    if (!ok && sourceStopped)
        interface->abort();
    interface->release();
    return ok;
}

bool DfuHardware::readFlash(MemoryArea& area, const DataSink& sink)
{
    LOG_DEBUG("Reading from DFU interface %s", area.name.c_str());
    DfuInterface* interface = findInterface(area.name);
    if (interface == nullptr) {
        LOG_ERROR("DFU interface '%s' not found", area.name.c_str());
        return false;
    }
    if (!interface->open())
        return false;
    bool sinkStopped = false;
    const DataSink watched = [&sink, &sinkStopped](const std::uint8_t* data, std::uint32_t count) {
        sinkStopped = !sink(data, count);
        return !sinkStopped;
    };
    const bool ok = interface->upload(area.size, watched);
    // An upload its sink ended (a difference found, the operator stopped)
    // is aborted, so that the interface is left idle, not mid-upload.
    if (!ok && sinkStopped)
        interface->abort();
    interface->release();
    return ok;
}

bool DfuHardware::readRam(MemoryArea&, const DataSink&)
{
    return false;
}

bool DfuHardware::restart()
{
    LOG_DEBUG("Resetting device...");
    DfuInterface* interface = findInterface("RESET");
    if (interface == nullptr) {
        LOG_ERROR("DFU interface 'RESET' not found. Cannot restart device!");
        return false;
    }
    if (!interface->open())
        return false;
    bool sent = false;
    const bool ok = interface->download(
        1,
        [&sent](std::uint8_t* buffer, std::uint32_t& count) {
            count = sent || count == 0 ? 0 : 1;
            if (count != 0)
                buffer[0] = 0x01;
            sent = true;
            return true;
        },
        true);
    interface->release();
    if (!ok) {
        LOG_ERROR("Resetting device failed");
        return false;
    }
    return true;
}

std::int32_t DfuHardware::tiboot3Variant() const
{
    switch (socType_) {
    case SocType::Gp:
        return 24;
    case SocType::HsFs:
        return 25;
    case SocType::HsSe:
        return (description_.id & 0xFF) == kHardwareIdLargeFlash ? 27 : 26;
    }
    return -1;
}

void DfuHardware::forceSecureBoot()
{
    if (socType_ == SocType::HsFs)
        socType_ = SocType::HsSe;
    else
        LOG_ERROR("Forcing secure boot not supported for this SoC type");
}

std::vector<std::string> DfuHardware::readTraceBuffer()
{
    std::vector<std::string> lines;
    DfuInterface* interface = findInterface("TRACEBUF");
    if (interface == nullptr)
        return lines;
    const ByteBuffer bytes = readInterface(*interface, kTraceBufferLimit);
    std::string current;
    for (std::uint8_t byte : bytes) {
        if (byte == '\n') {
            lines.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(static_cast<char>(byte));
        }
    }
    if (!current.empty())
        lines.push_back(std::move(current));
    return lines;
}
