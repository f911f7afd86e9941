#include "app/ConsoleWindow.h"

#include <windows.h>

bool consoleWindowIsOwn()
{
    // A console opened from cmd, PowerShell or a terminal also holds the
    // shell; one made for this process alone holds only it.
    DWORD processes[2] = {};
    return GetConsoleProcessList(processes, 2) == 1;
}
