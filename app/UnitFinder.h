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
    // Waits between two looks for a unit; true when the run was stopped
    // during the wait.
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

private:
    bool connectDfuDevice(DfuInterfaceMap& interfaces, bool forceSecureBoot, const std::string& usbPort);
    libusb_context* usbContext();

    Pause pause_;
    // Destroyed in reverse order: the controller before the link it uses.
    std::unique_ptr<SamBaLink> link_;
    std::unique_ptr<Hardware> hardware_;
    libusb_context* usbContext_ = nullptr;  // kept until the process ends
};
