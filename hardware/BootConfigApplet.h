// Applet that reads and writes the boot configuration: index 0 the boot
// sequence controller register, 1 to 4 the backup boot words, 5 the fuses.
#pragma once

#include "hardware/Applet.h"

class BootConfigApplet : public Applet {
public:
    using Applet::Applet;
    const char* name() const override { return "BootConfigApplet"; }
    bool initialize() { return uploadAndInitialize({}, false); }

    // Both load the applet first when another one is loaded.
    bool readBootConfig(std::uint32_t index, std::uint32_t& value);
    bool writeBootConfig(std::uint32_t index, std::uint32_t value);

private:
    bool ensureLoaded() { return isReady() || initialize(); }
};
