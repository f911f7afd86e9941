// One line that names the operating system the program runs on, for the
// header of the log file.
#pragma once

#include <string>

std::string operatingSystemDescription();
