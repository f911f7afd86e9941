#include "app/ConsoleInput.h"
#include "app/ConsoleReader.h"
#include "app/Recovery.h"

int main(int argc, char** argv)
{
    ConsoleReader::instance();
    bool completed = false;
    {
        Recovery recovery;
        completed = recovery.run(argc, argv);
        if (std::optional<int> status = recovery.earlyExitStatus())
            return *status;
        // After Ctrl-C the operator wants out, not another prompt; a script
        // (--yes) has nobody to press Enter.
        if (recovery.wantsFinalPrompt())
            readLine("\n--- Press Enter ---\n");
    }
    return completed ? 0 : 1;
}
