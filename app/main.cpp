#include "app/ConsoleInput.h"
#include "app/ConsoleReader.h"
#include "app/ConsoleWindow.h"
#include "app/ProgramArguments.h"
#include "app/Recovery.h"
#include "app/Utf8ConsoleOutput.h"

namespace {

constexpr const char* kPressEnter = "\n--- Press Enter ---\n";

}  // namespace

int main(int argc, char** argv)
{
    ConsoleReader::instance();
    // Asked before anything runs: a window of its own closes with the
    // process, so then every way the run ends waits for Enter.
    const bool ownWindow = consoleWindowIsOwn();
    const ProgramArguments arguments(argc, argv);
    const Utf8ConsoleOutput utf8Output;
    int status = 0;
    bool waitForEnter = false;
    {
        Recovery recovery;
        const bool completed = recovery.run(arguments.count(), arguments.values());
        if (std::optional<int> early = recovery.earlyExitStatus()) {
            status = *early;
            waitForEnter = ownWindow && recovery.operatorPresent();
        } else {
            status = completed ? 0 : 1;
            // After Ctrl-C the operator wants out, not another prompt; a
            // script (--yes) has nobody to press Enter.
            if (recovery.wantsFinalPrompt())
                readLine(kPressEnter);
            else
                waitForEnter = ownWindow && recovery.operatorPresent();
        }
    }
    if (waitForEnter) {
        // A Ctrl-C has ended the reads of the run, not this one.
        ConsoleReader::instance().resume();
        readLine(kPressEnter);
    }
    return status;
}
