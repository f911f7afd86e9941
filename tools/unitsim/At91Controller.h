// The AT91 controller kinds the simulator plays, as data: chip id, where the
// board's hardware id appears on the PIO pins, and the applet images each
// ROM accepts (recognised by load address and size, and by the stand-in
// marker where sizes are equal).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

enum class At91ControllerKind : std::uint8_t {
    Sam9G20,
    SamA5D3,
    SamA5D2,
    SamA5D2Secure,
};

enum class SimAppletRole : std::uint8_t {
    Flash,
    Reset,
    Lowlevel,
    InternalRc,
    BootConfig,
};

// ROM generation of a secure SAMA5D2 (v1.6 and later is the newer one).
enum class SecureRom : std::uint8_t { None, Older, Newer };

struct SimAppletImage {
    At91ControllerKind kind;
    SecureRom rom;
    SimAppletRole role;
    std::uint32_t loadAddress;
    std::uint32_t size;
    const char* markerId;  // the stand-in's name= line
};

// One PIO pin-level register and which hardware id bit each of its lines shows.
struct PinGroup {
    std::uint32_t levelRegister;
    // idBitForLine: pairs of (line, id bit).
    std::array<std::pair<std::uint8_t, std::uint8_t>, 8> lines;
    std::uint8_t lineCount;
};

struct At91ControllerInfo {
    At91ControllerKind kind;
    const char* name;  // "sam9g20", "sama5d3", "sama5d2", "sama5d2-secure"
    std::uint32_t chipIdRegister;  // 0 when the monitor offers no register access
    std::uint32_t chipId;          // low 5 bits clear
    std::array<PinGroup, 3> pinGroups;
    std::uint8_t pinGroupCount;
    std::uint32_t pmcStatusRegister;  // 0 when none is modelled
    std::uint32_t bufferAddress;      // where the flash applet keeps its buffer
};

const At91ControllerInfo& controllerInfo(At91ControllerKind kind);
std::optional<At91ControllerKind> controllerKindFromName(std::string_view name);
std::span<const SimAppletImage> simAppletImages();

// The stand-in marker's id, or empty when the bytes carry no marker.
std::string standInMarkerId(const std::uint8_t* image, std::size_t size);
// The image a ROM runs: candidates by load address (when given) and size,
// the marker deciding between equal sizes. nullptr when none fits.
const SimAppletImage* recogniseApplet(At91ControllerKind kind, std::optional<std::uint32_t> loadAddress,
                                      std::uint32_t size, const std::string& markerId);
