// The advice a user gets when the unit's device node is closed to them: only
// for permission errors, one warning line, and the serial path really yields
// such an error for a port the user may not open.
#include "base/Diag.h"
#include "base/ErrorCode.h"
#include "base/PermissionHint.h"
#include "samba/SamBaLink.h"
#include "tests/support/PlainDiagnostics.h"
#include "tests/support/StderrCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSkipStatus = 77;
constexpr uid_t kNobody = 65534;

const std::string& hintLine()
{
    static const std::string line = std::string("[WRN]:") + kPermissionHint + "\n";
    return line;
}

TEST(PermissionHint, OnlyPermissionErrorsGetTheAdvice)
{
    plainDiagnostics(kLogWarning);
    const struct {
        const char* what;
        ErrorCode code;
        bool hint;
    } cases[] = {
        {"EACCES", EACCES, true},
        {"EPERM", EPERM, true},
        {"EACCES as a module-0 code", err::fromErrno(EACCES), true},
        {"EPERM as a module-0 code", err::fromErrno(EPERM), true},
        {"no such port", ENOENT, false},
        {"port busy", EBUSY, false},
        {"monitor timeout", err::samba::kTimeout, false},
        {"success", err::kSuccess, false},
        {"generic error", err::kGeneric, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StderrCapture capture;
        logPermissionHintFor(c.code);
        EXPECT_EQ(capture.text(), c.hint ? hintLine() : "");
    }
}

TEST(PermissionHint, AdviceIsOneLineNamingTheRulesAndTheGroup)
{
    const std::string hint = kPermissionHint;
    EXPECT_EQ(hint.find('\n'), std::string::npos);
    EXPECT_NE(hint.find("60-miramend.rules"), std::string::npos);
    EXPECT_NE(hint.find("dialout"), std::string::npos);
    EXPECT_NE(hint.find("log in again"), std::string::npos);
}

// A pseudo-terminal whose device node nobody but root may open (mode 000),
// reachable by its path and, where /dev is writable, by a bare name that the
// channel tries under /dev/.
class PermissionHintPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
        path_ = ttyname(slave_);
        ASSERT_EQ(chmod(path_.c_str(), 0), 0) << std::strerror(errno);
        bareName_ = "miramend-hint-test-" + std::to_string(getpid());
        if (symlink(path_.c_str(), ("/dev/" + bareName_).c_str()) != 0)
            bareName_.clear();
    }
    void TearDown() override
    {
        if (!bareName_.empty())
            unlink(("/dev/" + bareName_).c_str());
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
    }

    // Runs link detection on the port as an unprivileged user and returns
    // the log: the caller's error line, then the advice. Root switches to
    // nobody in a child; a non-root user is refused by mode 000 already.
    std::string detectAsUnprivileged(const std::string& portName)
    {
        std::FILE* out = std::tmpfile();
        const pid_t child = fork();
        if (child == 0) {
            if (geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
                _exit(kSkipStatus);
            if (chdir("/") != 0)
                _exit(2);
            dup2(fileno(out), STDERR_FILENO);
            plainDiagnostics(kLogWarning);
            std::unique_ptr<SamBaLink> link;
            const ErrorCode rc = detectLink(link, portName);
            LOG_ERROR("Failed to initialize SAM-BA link: %s", errorText(rc));
            logPermissionHintFor(rc);
            _exit(link ? 3 : 0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        const std::string text = streamText(out);
        std::fclose(out);
        if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipStatus) {
            skipped_ = true;
            return {};
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        return text;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::string bareName_;
    bool skipped_ = false;
};

TEST_F(PermissionHintPort, SerialPortTheUserMayNotOpenGivesTheErrorLineThenTheAdvice)
{
    std::vector<std::string> names{path_};
    if (!bareName_.empty())
        names.push_back(bareName_);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string log = detectAsUnprivileged(name);
        if (skipped_)
            GTEST_SKIP() << "cannot switch to the unprivileged user " << kNobody
                         << " (no CAP_SETUID here), so a mode 000 port cannot be refused";
        EXPECT_EQ(log, "[ERR]:Failed to initialize SAM-BA link: Permission denied\n" + hintLine());
    }
}

TEST_F(PermissionHintPort, MissingPortGetsNoAdvice)
{
    const std::string log = detectAsUnprivileged("/dev/miramend-no-such-port");
    if (skipped_)
        GTEST_SKIP() << "cannot switch to the unprivileged user " << kNobody;
    EXPECT_EQ(log, "[ERR]:Failed to initialize SAM-BA link: No such file or directory\n");
}

}  // namespace
