// The program's texts are UTF-8 (file names included); a console shows
// bytes in its output code page, so for as long as this object lives the
// console takes UTF-8, and then gets its code page back (it is shared with
// the shell that started the program). Output that is no console is left
// as it is: it gets the UTF-8 bytes.
#pragma once

class Utf8ConsoleOutput {
public:
    Utf8ConsoleOutput();
    ~Utf8ConsoleOutput();
    Utf8ConsoleOutput(const Utf8ConsoleOutput&) = delete;
    Utf8ConsoleOutput& operator=(const Utf8ConsoleOutput&) = delete;

private:
    // Only the Windows console has a code page to give back.
    [[maybe_unused]] unsigned previous_ = 0;  // 0: nothing changed
};
