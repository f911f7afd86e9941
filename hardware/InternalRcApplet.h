// Applet that switches the controller to its internal RC oscillator, which
// fuse writes need.
#pragma once

#include "hardware/Applet.h"

class InternalRcApplet : public Applet {
public:
    using Applet::Applet;
    const char* name() const override { return "InternalRcApplet"; }
    bool initialize() { return uploadAndInitialize({}, false); }
};
