#include "app/Utf8ConsoleOutput.h"

#include <windows.h>

Utf8ConsoleOutput::Utf8ConsoleOutput()
{
    const UINT current = GetConsoleOutputCP();
    if (current != 0 && current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
        previous_ = current;
}

Utf8ConsoleOutput::~Utf8ConsoleOutput()
{
    if (previous_ != 0)
        SetConsoleOutputCP(previous_);
}
