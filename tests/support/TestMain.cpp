// The main of the test programs. The suites drive this build's device
// programs (stand-ins in a build without the real images) against the unit
// simulator, so they may send stand-ins; the tests of the refusal take that
// permission away themselves.
#include "base/StandInImages.h"

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    setenv(StandInImages::kAllowVariable, "1", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
