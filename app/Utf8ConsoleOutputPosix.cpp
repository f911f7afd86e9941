#include "app/Utf8ConsoleOutput.h"

// Terminals here take the bytes as the locale says; nothing to switch.
Utf8ConsoleOutput::Utf8ConsoleOutput() = default;

Utf8ConsoleOutput::~Utf8ConsoleOutput() = default;
