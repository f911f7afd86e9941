// Applet that resets the controller; the link breaks when it works.
#pragma once

#include "hardware/Applet.h"

class ResetApplet : public Applet {
public:
    using Applet::Applet;
    const char* name() const override { return "ResetApplet"; }
    bool resetDevice() { return uploadAndInitialize({}, true); }
};
