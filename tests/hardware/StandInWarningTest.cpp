// Its own program: the warning is once per process. Stand-in applets go
// only with the permission.
#include "base/StandInImages.h"
#include "hardware/LowlevelApplet.h"
#include "tests/hardware/LogCapture.h"
#include "tests/hardware/SimulatedUnit.h"
#include "tests/support/ScopedVariable.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// This build's low-level applet for a SAMA5D2 and a connected simulated
// unit; skipped in a build with the real images.
class StandInApplet : public ::testing::Test {
protected:
    void SetUp() override
    {
        image_ = findAppletImage(AppletTarget::SamA5D2, AppletKind::Lowlevel);
        ASSERT_NE(image_, nullptr);
        if (!image_->standIn)
            GTEST_SKIP() << "built with the real applet images";
        At91UnitConfig config;
        config.kind = At91ControllerKind::SamA5D2;
        sim_ = std::make_unique<SimulatedUnit>(config);
        ASSERT_TRUE(sim_->connect());
    }

    const AppletImage* image_ = nullptr;
    std::unique_ptr<SimulatedUnit> sim_;
};

TEST_F(StandInApplet, OneWarningWhenTheFirstIsSent)
{
    LogCapture log;
    LowlevelApplet applet(sim_->link(), *image_, 0, 0);
    ASSERT_TRUE(applet.initialize());
    ASSERT_TRUE(applet.initialize());
    EXPECT_EQ(log.count("[WRN]:Sending stand-in applet image 'sama5d2-lowlevel'"), 1u);
    EXPECT_EQ(log.count("stand-in"), 1u);
}

TEST_F(StandInApplet, UploadRefusedWithoutThePermission)
{
    const std::size_t sentBefore = sim_->tty().bytesWritten();
    LowlevelApplet applet(sim_->link(), *image_, 0, 0);
    {
        ScopedVariable variable(StandInImages::kAllowVariable, std::nullopt);
        LogCapture log;
        EXPECT_FALSE(applet.initialize());
        EXPECT_EQ(log.count("[ERR]:Refusing to send stand-in applet image 'sama5d2-lowlevel': this build has no "
                            "device images and can only serve the unit simulator\n"),
                  1u)
            << log.text();
    }
    EXPECT_EQ(sim_->tty().bytesWritten(), sentBefore) << "bytes went to the unit";
    EXPECT_TRUE(sim_->unit().appletCalls().empty());
    // With the permission the same applet goes and runs.
    ASSERT_TRUE(applet.initialize());
    EXPECT_GT(sim_->tty().bytesWritten(), sentBefore);
    EXPECT_FALSE(sim_->unit().appletCalls().empty());
}

}  // namespace
