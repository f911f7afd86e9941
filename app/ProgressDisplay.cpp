#include "app/ProgressDisplay.h"

#include <cstdio>
#include <string>

void ProgressDisplay::report(const PlanEntry& entry)
{
    if (total_ == 0) {
        std::fputs("\n", stdout);
        return;
    }
    const std::uint64_t done = std::uint64_t{finished_} + entry.area.bytesDone;
    const unsigned percent = static_cast<unsigned>(done * 100 / total_);
    const std::string bar(percent * 50 / 100, '#');
    std::printf("\r%-19s [%-50s] [%3d%%]", eraseConfig_ ? "Erasing config data" : "Writing data", bar.c_str(),
                static_cast<int>(percent));
    // At info and below the next report redraws this line; at debug and trace
    // each report stands on its own line between the log lines.
    if (logLevel_ <= kLogInfo)
        std::fflush(stdout);
    else
        std::fputs("\n", stdout);
    if (entry.area.bytesDone == entry.area.size)
        finished_ += entry.area.size;
    if (percent == 100)
        std::fputs("\n", stdout);
}
