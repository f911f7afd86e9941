#pragma once

#include <string>

// Prints the prompt, reads one line from standard input and returns it
// without surrounding blanks, tabs and line ends. End of input gives what
// was read, possibly nothing.
std::string readLine(const char* prompt);
