#pragma once

#include <string>

// Prints the prompt, reads one line from standard input and returns it
// without surrounding blanks, tabs and line ends. End of input gives what
// was read, possibly nothing; so does an interrupted read (Ctrl-C), and
// every read after it.
std::string readLine(const char* prompt);

// A file name as typed at the prompt: without one pair of surrounding
// quotes (' or "), which consoles add to a file dragged into them.
std::string unquoteFileName(std::string text);
