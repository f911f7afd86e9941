// The applet images the program carries and where each is placed on the unit.
#pragma once

#include <cstdint>

enum class AppletTarget : std::uint8_t {
    Sam9G20,
    SamA5D3,
    SamA5D2,
    SamA5D2SecureNewRom,
    SamA5D2SecureOldRom,
};

enum class AppletKind : std::uint8_t {
    NorFlash,
    SerialFlash,
    Reset,
    Lowlevel,
    InternalRc,
    BootConfig,
};

struct AppletImage {
    const char* id = "";  // e.g. "sama5d2-serialflash"
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t loadAddress = 0;
    std::uint32_t mailboxAddress = 0;  // always loadAddress + 4
    bool standIn = false;              // generated placeholder, runs only in the simulator
};

// The image for a controller and applet kind; nullptr when the controller
// has no such applet.
const AppletImage* findAppletImage(AppletTarget target, AppletKind kind);
