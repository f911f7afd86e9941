// The secure monitor's applet host for a simulated unit: images are
// authenticated by the unit's ROM before they are placed, so one for the
// other ROM generation is refused with a CMAC authentication status.
#pragma once

#include "tools/unitsim/At91Unit.h"
#include "tools/unitsim/SecureAppletHost.h"

class UnitAppletHost : public BusAppletHost {
public:
    explicit UnitAppletHost(At91Unit& unit)
        : BusAppletHost(unit, kDefaultLoadAddress, controllerInfo(unit.config().kind).bufferAddress), unit_(unit)
    {
    }

    std::int32_t uploadApplet(const std::uint8_t* image, std::size_t size) override
    {
        if (std::int32_t status = unit_.authenticateSecureImage(image, size); status != 0)
            return status;
        return BusAppletHost::uploadApplet(image, size);
    }

private:
    At91Unit& unit_;
};
