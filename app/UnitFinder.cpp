#include "app/UnitFinder.h"

#include "app/UnitListing.h"
#include "base/PermissionHint.h"
#include "base/diag_api.h"
#include "dfu/DfuHardware.h"
#include "hardware/Hardware.h"
#include "hardware/Sam9G20Hardware.h"
#include "hardware/SamA5D3Hardware.h"
#include "hardware/SecureSamA5D2Hardware.h"
#include "hardware/StandardSamA5D2Hardware.h"
#include "samba/SamBaLink.h"
#include "samba/SamBaTty.h"
#include "samba/SecureSamBaLink.h"
#include "samba/SerialDeviceUtils.h"
#include "samba/StandardSamBaLink.h"

#include <libusb.h>

#include <cstdio>
#include <set>

namespace {

constexpr int kProbeAttempts = 10;
constexpr auto kProbeInterval = std::chrono::milliseconds(250);

// Standard-monitor controllers in the order they are tried.
using StandardProbe = bool (*)(std::unique_ptr<Hardware>&, StandardSamBaLink&, std::uint32_t);
constexpr StandardProbe kStandardProbes[] = {
    &SamA5D3Hardware::probe,
    &Sam9G20Hardware::probe,
    &StandardSamA5D2Hardware::probe,
};

// The SAM-BA ports, or only those whose USB device is at usbPort.
std::set<std::string> samBaPortsAt(const std::string& usbPort)
{
    if (usbPort.empty())
        return listSamBaPorts();
    std::set<std::string> ports;
    for (const auto& [port, portPath] : listSamBaPortPaths()) {
        if (portPath == usbPort)
            ports.insert(port);
    }
    return ports;
}

}  // namespace

UnitFinder::UnitFinder(Pause pause) : pause_(std::move(pause)) {}

UnitFinder::~UnitFinder() = default;

libusb_context* UnitFinder::usbContext()
{
    if (usbContext_ == nullptr)
        libusb_init(&usbContext_);
    return usbContext_;
}

bool UnitFinder::listUnits(bool json, const std::string& usbPort)
{
    std::vector<ListedUnit> units = findUnits(usbContext());
    if (!usbPort.empty())
        std::erase_if(units, [&usbPort](const ListedUnit& unit) { return unit.portPath != usbPort; });
    if (units.empty()) {
        // A script reads an empty list; the text is for people.
        if (!json)
            std::fputs("No units found\n", stdout);
        return false;
    }
    for (const ListedUnit& unit : units)
        std::printf("%s\n", (json ? formatUnitJson(unit) : formatUnit(unit)).c_str());
    return true;
}

bool UnitFinder::probeDevices(const std::string& deviceName, AppletTraceLevel appletTraceLevel, bool forceSecureBoot,
                              const std::string& usbPort)
{
    unitRefusedBootloader_ = false;
    unitDidNotComeBack_ = false;
    unitLacksDriver_ = false;
    if (!deviceName.empty())
        return connectSamBaDevice(deviceName, appletTraceLevel);
    usbContext();

    std::string portName;
    for (int attempt = 0; attempt < kProbeAttempts && portName.empty(); ++attempt) {
        const std::set<std::string> ports = samBaPortsAt(usbPort);
        DfuDeviceList dfuDevices = listDfuDevices(usbContext_, false, usbPort);
        if (!dfuDevices.ok) {
            // The unit is there and its lines have said what to do.
            unitLacksDriver_ = dfuDevices.missingDriver;
            if (!unitLacksDriver_)
                LOG_ERROR("Probing devices failed");
            return false;
        }
        if (ports.size() + dfuDevices.devices.size() >= 2) {
            LOG_ERROR("Multiple connected devices found");
            return false;
        }
        if (dfuDevices.devices.size() == 1) {
            auto& [key, interfaces] = *dfuDevices.devices.begin();
            LOG_INFO("Found DFU device 0x%04x/0x%04x on USB bus:%.3u/dev:%.3u", key.vendorId, key.productId,
                     static_cast<unsigned>(key.busNumber), static_cast<unsigned>(key.deviceAddress));
            return connectDfuDevice(interfaces, forceSecureBoot, usbPort);
        }
        if (ports.size() == 1) {
            portName = *ports.begin();
            LOG_INFO("Found SAM-BA device on %s", portName.c_str());
            break;
        }
        if (pause_(kProbeInterval))
            return false;
    }
    if (portName.empty()) {
        LOG_ERROR("No connected devices found");
        return false;
    }
    return connectSamBaDevice(portName, appletTraceLevel);
}

bool UnitFinder::connectSamBaDevice(const std::string& portName, AppletTraceLevel appletTraceLevel)
{
    if (const ErrorCode rc = detectLink(link_, portName)) {
        if (isPortInUseError(rc)) {
            LOG_ERROR("Failed to initialize SAM-BA link: %s is in use by another program (ModemManager, a terminal "
                      "program, a second miramend)",
                      portName.c_str());
            return false;
        }
        LOG_ERROR("Failed to initialize SAM-BA link: %s", errorText(rc));
        logPermissionHintFor(rc);
        return false;
    }
    LOG_INFO("SAM-BA version: %s", link_->versionText().c_str());
    // A Ctrl-C is honoured between the steps that change the unit.
    if (stopped())
        return false;
    if (auto* standard = dynamic_cast<StandardSamBaLink*>(link_.get())) {
        for (StandardProbe probe : kStandardProbes) {
            if (!probe(hardware_, *standard, appletTraceLevel) || stopped())
                break;
            if (hardware_)
                return true;
        }
    } else if (auto* secure = dynamic_cast<SecureSamBaLink*>(link_.get())) {
        if (SecureSamA5D2Hardware::probe(hardware_, *secure, appletTraceLevel) && hardware_)
            return true;
    }
    if (stopped())
        return false;
    LOG_ERROR("Unsupported device");
    return false;
}

bool UnitFinder::connectDfuDevice(DfuInterfaceMap& interfaces, bool forceSecureBoot, const std::string& usbPort)
{
    // Claimed at once and for the whole run, so that a second program
    // asking for the same unit is told so instead of meeting it half way.
    if (!DfuHardware::holdUnit(interfaces))
        return false;
    DfuProbeFailure failure = DfuProbeFailure::Unsupported;
    if (!DfuHardware::probe(hardware_, usbContext_, interfaces, forceSecureBoot, failure, pause_, usbPort)) {
        // A failed bootloader download, or a unit that took its bootloader
        // and went elsewhere, has said so; the unit is supported.
        unitRefusedBootloader_ = failure == DfuProbeFailure::BootloaderDownload;
        unitDidNotComeBack_ = failure == DfuProbeFailure::BootloaderNotBack;
        if (!unitRefusedBootloader_ && !unitDidNotComeBack_ && !stopped())
            LOG_ERROR("Unsupported device");
        return false;
    }
    return true;
}

bool UnitFinder::stopped() const
{
    return pause_ && pause_(std::chrono::milliseconds(0));
}
