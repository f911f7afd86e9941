// The rule for stand-in device images: sent only with
// MIRAMEND_ALLOW_STAND_IN_IMAGES=1, real images always.
#include "base/StandInImages.h"
#include "tests/hardware/LogCapture.h"
#include "tests/support/ScopedVariable.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

constexpr const char* kRefusalLine = "[ERR]:This build has no device images and can only serve the unit simulator\n";

TEST(StandInImages, OnlyTheValueOneAllowsStandInsAndRealImagesNeedNothing)
{
    struct Case {
        bool standIns;
        const char* value;  // null: not set
        bool allowed;
    };
    const Case cases[] = {
        {true, nullptr, false}, {true, "", false},   {true, "0", false},   {true, "yes", false},
        {true, "true", false},  {true, "1 ", false}, {true, " 1", false},  {true, "11", false},
        {true, "1", true},      {false, nullptr, true}, {false, "0", true}, {false, "1", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StandInImages::mayUse(c.standIns, c.value), c.allowed)
            << (c.standIns ? "stand-ins, " : "real images, ") << (c.value ? c.value : "(not set)");
}

TEST(StandInImages, SendingPointsRefuseAStandInWithoutThePermission)
{
    for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{"0"}}) {
        SCOPED_TRACE(value.value_or("(not set)"));
        ScopedVariable variable(StandInImages::kAllowVariable, value);
        LogCapture log;
        EXPECT_FALSE(StandInImages::maySend(true, "bootloader", "am62-hsfs"));
        EXPECT_EQ(log.text(), "[ERR]:Refusing to send stand-in bootloader 'am62-hsfs': this build has no device "
                              "images and can only serve the unit simulator\n");
        // A real image goes, without a word.
        LogCapture quiet;
        EXPECT_TRUE(StandInImages::maySend(false, "bootloader", "am62-hsfs"));
        EXPECT_EQ(quiet.text(), "");
    }
}

TEST(StandInImages, BuildCheckFollowsTheBuildAndTheVariable)
{
    for (const std::optional<std::string>& value :
         {std::optional<std::string>{}, std::optional<std::string>{"0"}, std::optional<std::string>{"1"}}) {
        SCOPED_TRACE(value.value_or("(not set)"));
        ScopedVariable variable(StandInImages::kAllowVariable, value);
        const bool usable = !StandInImages::inThisBuild() || value == "1";
        LogCapture log;
        EXPECT_EQ(StandInImages::checkBuildUsable(), usable);
        EXPECT_EQ(log.text(), usable ? "" : kRefusalLine);
    }
}

}  // namespace
