// libusb reaches the emulated USB bus only in a process that runs behind
// umockdev's preload library: the program starts itself again behind it.
#pragma once

#include <string>
#include <vector>

// Executes /proc/self/exe again with the arguments (argv[0] first) behind
// the preload library, once; returns only when the library is loaded
// already, a restart was tried before, or the exec fails.
void restartBehindUmockdevPreload(const std::vector<std::string>& arguments);
