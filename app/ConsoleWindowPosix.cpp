#include "app/ConsoleWindow.h"

// A terminal here outlives the program in it.
bool consoleWindowIsOwn()
{
    return false;
}
