// The Hardware of AM62 units, reached through USB DFU: the probe identifies
// the SoC through the boot ROM, sends the matching bootloader and picks up
// the bootloader's interfaces; flash is then written and read through the
// interfaces named after the layout slots.
#pragma once

#include "dfu/DfuBootloaders.h"
#include "dfu/DfuUtils.h"
#include "hardware/Hardware.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Why a probe failed, for the caller's advice to the operator.
enum class DfuProbeFailure {
    Unsupported,         // not a unit this utility serves, or it did not come up
    BootloaderDownload,  // the boot ROM took no bootloader: the unit was found, the cable works
    BootloaderNotBack,   // the unit took its bootloader and did not come back at its port in time
};

class DfuHardware : public Hardware {
public:
    DfuHardware(DfuInterfaceMap interfaces, SocType socType, std::uint32_t flashSizeMiB);
    ~DfuHardware() override;

    // Waits up to the given time and says whether the run is to stop; it
    // returns at once when a stop comes.
    using StopWait = std::function<bool(std::chrono::milliseconds)>;

    // On success hardware holds the new object and interfaces is left empty.
    // With stopWait a stop requested before the bootloader is sent ends the
    // probe without sending it, and one during the wait for the bootloader's
    // interfaces ends the wait at once (false, without an error line).
    // On failure, failure tells why. With a portPath the bootloader is
    // looked for at that USB port path only (the unit keeps its port when it
    // re-enumerates).
    static bool probe(std::unique_ptr<Hardware>& hardware, libusb_context* context, DfuInterfaceMap& interfaces,
                      bool forceSecureBoot, DfuProbeFailure& failure, const StopWait& stopWait = {},
                      const std::string& portPath = "");
    // Holds the unit's interface for the rest of the run; false (with the
    // error logged) when another program holds it.
    static bool holdUnit(DfuInterfaceMap& interfaces);
    // Opens, uploads up to maxLength bytes and releases; empty on failure.
    static ByteBuffer readInterface(DfuInterface& interface, std::uint32_t maxLength);
    static bool sendBootloader(DfuInterface& interface, SocType socType, std::int32_t keyIndex, bool keyKnown,
                               bool forceSecureBoot);

    bool flashInfo(FlashInfo& info) override;
    bool eraseFlash(MemoryArea& area, const EraseProgress& progress) override;
    bool writeFlash(MemoryArea& area, const DataSource& source) override;
    bool readFlash(MemoryArea& area, const DataSink& sink) override;
    bool readRam(MemoryArea& area, const DataSink& sink) override;
    bool restart() override;
    std::uint32_t ramSize() const override { return 0; }
    bool usesSamBa() const override { return false; }
    bool requiresErase() const override { return false; }
    std::int32_t at91bootstrapVariant() const override { return -1; }
    std::int32_t tiboot3Variant() const override;

    void forceSecureBoot();
    std::vector<std::string> readTraceBuffer();

    SocType socType() const { return socType_; }
    std::uint32_t flashSizeMiB() const { return flashSizeMiB_; }
    const DfuInterfaceMap& interfaces() const { return interfaces_; }

private:
    // Identifies the SoC from the boot ROM's SocId block and sends it its
    // bootloader; elapsed receives how long the sending took.
    static bool identifyAndSend(const ByteBuffer& block, DfuInterfaceMap& interfaces, bool forceSecureBoot,
                                DfuProbeFailure& failure, const StopWait& stopWait, std::uint64_t& elapsed);
    // Waits for the bootloader's interfaces at portPath (anywhere when
    // empty) and holds them in interfaces; unitPort names where the unit
    // was, for the line that says it did not come back.
    static bool waitForBootloader(libusb_context* context, DfuInterfaceMap& interfaces, const std::string& portPath,
                                  const std::string& unitPort, std::uint64_t elapsed, DfuProbeFailure& failure,
                                  const StopWait& stopWait);
    DfuInterface* findInterface(const std::string& name);

    DfuInterfaceMap interfaces_;
    SocType socType_;
    std::uint32_t flashSizeMiB_;
};
