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
    if (entryDone == entrySize)
        finished_ += entrySize;
    if (style_.tenthLines) {
        // Each tenth reached gets its line, even when one report passes several.
        for (const int tenth = static_cast<int>(percent / 10); tenthsShown_ < tenth;) {
            ++tenthsShown_;
            const std::string bar(static_cast<std::size_t>(tenthsShown_) * 5, '#');
            std::printf("%-19s [%-50s] [%3d%%]\n", label_, bar.c_str(), tenthsShown_ * 10);
        }
        std::fflush(stdout);
        return;
    }
    const std::string bar(percent * 50 / 100, '#');
    std::printf("\r%-19s [%-50s] [%3d%%]", label_, bar.c_str(),
                static_cast<int>(percent));
    // At info and below the next report redraws this line; at debug and trace
    // each report stands on its own line between the log lines.
    if (style_.logLevel <= kLogInfo)
        std::fflush(stdout);
    else
        std::fputs("\n", stdout);
    if (percent == 100)
        std::fputs("\n", stdout);
}
