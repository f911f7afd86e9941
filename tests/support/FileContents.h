// The whole contents of a file, read in large pieces: flash files of the
// simulated units run to tens of MiB, and a read character by character
// costs seconds in a sanitizer build. A file that cannot be opened reads as
// empty.
#pragma once

#include "base/Types.h"

#include <string>

ByteBuffer fileBytes(const std::string& file);
std::string fileText(const std::string& file);
