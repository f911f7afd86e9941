// A Windows program run by Wine on a pseudo-terminal: Wine makes that a
// real console (its conhost renders the screen onto the terminal and turns
// the keys typed there into console input), so the program meets what it
// meets in a console window. The test reads the screen as text and types
// keys once the program waits for them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

class ConsoleSession {
public:
    ConsoleSession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
    ~ConsoleSession();
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

    // Whether the screen shows text within the time; the search starts after
    // the text found by the previous call.
    bool waitFor(const std::string& text, int timeoutSeconds);
    // Types keys (UTF-8; "\r" is Enter, "\x03" Ctrl-C) once the console has
    // taken the terminal over (raw mode), so none is cooked by the terminal.
    bool type(const std::string& keys, int timeoutSeconds = 30);
    // Whether the program is still running (it has not exited by now).
    bool running();
    // The exit status; -1 when it did not exit in time (then killed).
    int finish(int timeoutSeconds);
    // Everything shown so far, without the terminal's control sequences.
    std::string screen() const;

private:
    void readAvailable(int waitMilliseconds);

    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    bool exited_ = false;
    std::string raw_;
    std::size_t searchFrom_ = 0;
};
