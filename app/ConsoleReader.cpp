#include "app/ConsoleReader.h"

ConsoleReader& ConsoleReader::instance()
{
    // Never destroyed: a Ctrl-C may still arrive while the process ends.
    static ConsoleReader* reader = new ConsoleReader();
    return *reader;
}

bool ConsoleReader::next(char& c)
{
    if (taken_ == used_ && !fill())
        return false;
    c = buffer_[taken_++];
    return true;
}
