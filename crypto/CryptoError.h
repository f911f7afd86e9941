// Text of the crypto library's error queue, for log messages.
#pragma once

#include <string>

// Drains the calling thread's error queue, oldest entry first, as
// "library:reason" lines joined by "\n".
std::string cryptoErrorText();
