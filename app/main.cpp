#include "app/ConsoleInput.h"
#include "app/Recovery.h"

int main(int argc, char** argv)
{
    bool completed = false;
    {
        Recovery recovery;
        completed = recovery.run(argc, argv);
        if (std::optional<int> status = recovery.earlyExitStatus())
            return *status;
        readLine("\n--- Press Enter ---\n");
    }
    return completed ? 0 : 1;
}
