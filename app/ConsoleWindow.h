// Whether the console the program writes to is its own: started by a
// double-click or a shortcut that keeps no shell, the window closes with
// the process, so the last lines must wait for Enter to be read at all.
#pragma once

// True only on Windows, when no other process shares the console.
bool consoleWindowIsOwn();
