// The command line as UTF-8, whatever characters it holds: on Windows the
// arguments main receives are in the ANSI code page ("??.bin" for a name
// outside it), so they are taken from the wide command line instead.
#pragma once

#include <string>
#include <vector>

class ProgramArguments {
public:
    ProgramArguments(int argc, char** argv);

    int count() const { return static_cast<int>(pointers_.size()); }
    const char* const* values() const { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<const char*> pointers_;
};
