// Writes UTF-8 text, file names included, so that a Windows console shows
// it as it is: the C runtime's console output may convert by the ANSI code
// page, so there the text goes to the console as UTF-16. Other outputs
// (files, pipes, terminals elsewhere) get the UTF-8 bytes.
#pragma once

#include <cstdio>
#include <string>

// stream is stdout or stderr; it is flushed first, so lines stay in order.
void printText(std::FILE* stream, const std::string& text);
