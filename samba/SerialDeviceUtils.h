// Inventory of the serial ports that belong to a SAM-BA monitor (USB
// 03eb:6124).
#pragma once

#include <map>
#include <set>
#include <string>

#ifdef _WIN32
// COM port names from the system's device inventory, sorted bytewise; empty
// when none or on failure (each failure is logged).
std::set<std::string> listSamBaPorts();
#else
// Ports as "/dev/NAME", sorted bytewise; empty when none or on failure. The
// sysfs root is a parameter so that tests can hand in a fake tree.
std::set<std::string> listSamBaPorts(const std::string& sysfsRoot = "/sys");
#endif

// The same ports, each with the USB port path of the device behind it
// ("1-2.3"; "" where the system does not tell it).
#ifdef _WIN32
std::map<std::string, std::string> listSamBaPortPaths();
#else
std::map<std::string, std::string> listSamBaPortPaths(const std::string& sysfsRoot = "/sys");
#endif

