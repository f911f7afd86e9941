// Its own program: the warning is once per process.
#include "hardware/LowlevelApplet.h"
#include "tests/hardware/LogCapture.h"
#include "tests/hardware/SimulatedUnit.h"

#include <gtest/gtest.h>

namespace {

TEST(StandInImages, OneWarningWhenTheFirstIsSent)
{
    const AppletImage* image = findAppletImage(AppletTarget::SamA5D2, AppletKind::Lowlevel);
    ASSERT_NE(image, nullptr);
    if (!image->standIn)
        GTEST_SKIP() << "built with the real applet images";
    At91UnitConfig config;
    config.kind = At91ControllerKind::SamA5D2;
    SimulatedUnit sim(config);
    ASSERT_TRUE(sim.connect());
    LogCapture log;
    LowlevelApplet applet(sim.link(), *image, 0, 0);
    ASSERT_TRUE(applet.initialize());
    ASSERT_TRUE(applet.initialize());
    EXPECT_EQ(log.count("[WRN]:Sending stand-in applet image 'sama5d2-lowlevel'"), 1u);
    EXPECT_EQ(log.count("stand-in"), 1u);
}

}  // namespace
