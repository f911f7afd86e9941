// Prints the context levels a fresh process sees, then changes the
// environment to show it is not read a second time.
#include "base/Diag.h"

#include <cstdio>
#include <cstdlib>

int main()
{
    const unsigned first = diagContextLevel(0);
    setenv("DIAG_LOG_LEVEL", "1", 1);
    std::printf("%u %u %u\n", first, diagContextLevel(59), diagContextLevel(141));
    return 0;
}
