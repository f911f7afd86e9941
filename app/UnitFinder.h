// Discovery: finds the one unit of a run, on a named serial port or among the
// units the system shows, and connects it (link and controller).
#pragma once

#include "app/CommandLine.h"
#include "dfu/DfuUtils.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class Hardware;
class SamBaLink;
struct libusb_context;

class UnitFinder {
public:
    // Waits between two looks for a unit, or for an AM62 unit's bootloader;
    // true, at once, when the run was stopped (before or during the wait).
    using Pause = std::function<bool(std::chrono::milliseconds)>;

    explicit UnitFinder(Pause pause);
    UnitFinder(const UnitFinder&) = delete;
    UnitFinder& operator=(const UnitFinder&) = delete;
    ~UnitFinder();

    // Finds exactly one unit and connects it; false with the error logged.
    // With a usbPort only the unit at that USB port path counts: units
    // elsewhere are neither opened nor in the way.
    bool probeDevices(const std::string& deviceName, AppletTraceLevel appletTraceLevel, bool forceSecureBoot,
                      const std::string& usbPort = "");
    bool connectSamBaDevice(const std::string& portName, AppletTraceLevel appletTraceLevel);

    // Prints the units in recovery mode (at usbPort only, when given), one
    // line or one JSON object each; false when none.
    bool listUnits(bool json, const std::string& usbPort);

    Hardware* hardware() const { return hardware_.get(); }
    // The last probeDevices met an AM62 unit whose boot ROM did not take its
    // bootloader: the unit is there, so advice on cable and button is beside
    // the point.
    bool unitRefusedBootloader() const { return unitRefusedBootloader_; }
    // The last probeDevices met an AM62 unit that took its bootloader and
    // did not come back at its USB port in time.
    bool unitDidNotComeBack() const { return unitDidNotComeBack_; }
    // The last probeDevices met a unit without a usable USB driver (Windows).
    bool unitLacksDriver() const { return unitLacksDriver_; }

private:
    bool connectDfuDevice(DfuInterfaceMap& interfaces, bool forceSecureBoot, const std::string& usbPort);
    // Whether the run has been stopped (a pause of no time).
    bool stopped() const;
    libusb_context* usbContext();

    Pause pause_;
    // Destroyed in reverse order: the controller before the link it uses.
    std::unique_ptr<SamBaLink> link_;
    std::unique_ptr<Hardware> hardware_;
    libusb_context* usbContext_ = nullptr;  // kept until the process ends
    bool unitRefusedBootloader_ = false;
    bool unitDidNotComeBack_ = false;
    bool unitLacksDriver_ = false;
};
