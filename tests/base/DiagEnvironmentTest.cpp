// DIAG_LOG_LEVEL is read once, at the first use of the facility, so each
// case runs in a fresh process.
#include "tests/support/RunProcess.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DiagEnvironment, LevelOfEveryContextFromEnvironment)
{
    struct Case {
        const char* value;
        const char* levels;
    };
    const Case cases[] = {
        {nullptr, "3 3 3\n"}, {"5", "5 5 5\n"}, {"  4", "4 4 4\n"}, {"4 ", "0 0 0\n"}, {"x", "0 0 0\n"},
        {"", "0 0 0\n"},      {"-1", "0 0 0\n"}, {"999", "255 255 255\n"},
    };
    for (const Case& c : cases) {
        ProcessOptions options;
        if (c.value != nullptr)
            options.env["DIAG_LOG_LEVEL"] = c.value;
        std::vector<std::string> argv = {buildPath("tests/base/diag_env_probe")};
        if (c.value == nullptr)
            argv = {"/usr/bin/env", "-u", "DIAG_LOG_LEVEL", buildPath("tests/base/diag_env_probe")};
        const ProcessResult result = runProcess(argv, options);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.out, c.levels) << (c.value ? c.value : "(unset)");
    }
}

}  // namespace
