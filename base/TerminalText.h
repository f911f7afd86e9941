// Texts from outside (a firmware file's header, a port's name) on their way
// to a terminal: escaped as certificate names are, so that none can move the
// cursor, retitle the window or pass for a line of the program's own.
#pragma once

#include <string>
#include <string_view>

// Control characters, DEL and bytes above 127 as \XX (two upper-case hex
// digits), a backslash doubled; every other byte as it is, so ordinary
// texts print unchanged.
std::string terminalText(std::string_view text);
