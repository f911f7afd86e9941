#include "app/ProgramArguments.h"

ProgramArguments::ProgramArguments(int argc, char** argv) : texts_(argv, argv + argc)
{
    for (const std::string& text : texts_)
        pointers_.push_back(text.c_str());
}
