#include "app/ProgressDisplay.h"

#include <cstdio>
#include <string>

void ProgressDisplay::show(std::uint32_t entryDone, std::uint32_t entrySize)
{
    if (total_ == 0) {
        std::fputs("\n", stdout);
        return;
    }
    const std::uint64_t done = std::uint64_t{finished_} + entryDone;
    const unsigned percent = static_cast<unsigned>(done * 100 / total_);
    const std::string bar(percent * 50 / 100, '#');
    std::printf("\r%-19s [%-50s] [%3d%%]", label_, bar.c_str(),
                static_cast<int>(percent));
    // At info and below the next report redraws this line; at debug and trace
    // each report stands on its own line between the log lines.
    if (logLevel_ <= kLogInfo)
        std::fflush(stdout);
    else
        std::fputs("\n", stdout);
    if (entryDone == entrySize)
        finished_ += entrySize;
    if (percent == 100)
        std::fputs("\n", stdout);
}
