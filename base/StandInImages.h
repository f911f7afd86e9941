// A build without the real device programs (applets, bootloaders) carries
// stand-ins that only the unit simulator runs; on a real unit they would run
// arbitrary bytes as code. They are sent only where the environment says so
// (MIRAMEND_ALLOW_STAND_IN_IMAGES=1: the simulator's "-- COMMAND" mode, the
// demo and the tests); a build with the real images ignores the variable.
#pragma once

#include <string_view>

class StandInImages {
public:
    static constexpr const char* kAllowVariable = "MIRAMEND_ALLOW_STAND_IN_IMAGES";
    static constexpr const char* kRefusal = "This build has no device images and can only serve the unit simulator";

    // True when this build carries stand-ins in place of the real images.
    static bool inThisBuild();
    // True when the environment allows sending stand-ins.
    static bool allowed();
    // The rule: stand-ins need the variable set to exactly "1" (allowValue
    // null: not set); real images need nothing.
    static bool mayUse(bool standIns, const char* allowValue);

    // Before anything is sent to a unit: false, after one error line, when
    // this build's images may not be sent.
    static bool checkBuildUsable();
    // At a point that sends the image named id (kind: "applet image",
    // "bootloader"): false, after one error line, for a stand-in that may
    // not be sent; the first stand-in sent in the process gets one warning.
    static bool maySend(bool standIn, const char* kind, std::string_view id);
};
