// Applet that sets up the controller's clocks for the other applets.
#pragma once

#include "hardware/Applet.h"

class LowlevelApplet : public Applet {
public:
    using Applet::Applet;
    const char* name() const override { return "LowlevelApplet"; }
    bool initialize() { return uploadAndInitialize({}, false); }
};
