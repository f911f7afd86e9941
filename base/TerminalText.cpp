#include "base/TerminalText.h"

#include "base/StringHelpers.h"

std::string terminalText(std::string_view text)
{
    std::string printable;
    printable.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F)
            appendFormat(printable, "\\%02X", byte);
        else if (c == '\\')
            printable += "\\\\";
        else
            printable += c;
    }
    return printable;
}
