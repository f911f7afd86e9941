#include "base/ConsoleText.h"

void printText(std::FILE* stream, const std::string& text)
{
    std::fputs(text.c_str(), stream);
}
