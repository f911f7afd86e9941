#include "base/diag_api.h"
#include "samba/SerialDeviceUtils.h"
#include "tests/windows/StderrHandleCapture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// The whole COM and WMI sequence runs; a machine without a SAM-BA unit (Wine
// lists no serial ports at all) gives an empty set and no failure line. The
// debug lines name every COM-port entity the query returned.
TEST(ListSamBaPorts, MachineWithoutUnitGivesAnEmptySetWithoutFailures)
{
    diagSetAllLevels(kLogDebug);
    diagSetConsoleLevel(kLogDebug);
    StderrHandleCapture capture;
    const std::set<std::string> ports = listSamBaPorts();
    // COM can be initialised once more on the same thread.
    const std::set<std::string> again = listSamBaPorts();
    const std::string log = capture.text();
    diagSetAllLevels(3);
    diagSetConsoleLevel(2);
    EXPECT_TRUE(ports.empty());
    EXPECT_EQ(again, ports);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("[DBG]:Device detection: ", 0), 0u) << line;
}

}  // namespace
