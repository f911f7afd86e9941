// Inventory of the serial ports that belong to a SAM-BA monitor (USB
// 03eb:6124).
#pragma once

#include <set>
#include <string>

// Ports as "/dev/NAME", sorted bytewise; empty when none or on failure. The
// sysfs root is a parameter so that tests can hand in a fake tree.
std::set<std::string> listSamBaPorts(const std::string& sysfsRoot = "/sys");

