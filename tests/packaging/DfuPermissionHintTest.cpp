// An AM62 unit whose USB device node the user may not open: the enumeration's
// open error line, then the advice. The unit sits on the emulated USB bus,
// so the real libusb open path runs and answers LIBUSB_ERROR_ACCESS.
#include "base/PermissionHint.h"
#include "dfu/DfuUtils.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/UsbWorld.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Runs the calling thread (only) as nobody while alive, so the bus's own
// threads keep serving the testbed. A non-root user needs no switch: mode 000
// refuses its owner too.
class UnprivilegedThread {
public:
    UnprivilegedThread()
    {
        if (geteuid() != 0)
            return;
        const int count = getgroups(0, nullptr);
        groups_.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
        if (count > 0 && getgroups(count, groups_.data()) != count) {
            failed_ = true;
            return;
        }
        // Raw system calls: the C library's wrappers would switch every thread.
        switched_ = syscall(SYS_setgroups, 0, nullptr) == 0 && syscall(SYS_setresgid, -1, kNobody, -1) == 0 &&
                    syscall(SYS_setresuid, -1, kNobody, -1) == 0;
        failed_ = !switched_;
        if (failed_)
            restore();
    }
    ~UnprivilegedThread()
    {
        if (switched_)
            restore();
    }
    UnprivilegedThread(const UnprivilegedThread&) = delete;
    UnprivilegedThread& operator=(const UnprivilegedThread&) = delete;

    bool failed() const { return failed_; }

private:
    void restore()
    {
        (void)syscall(SYS_setresuid, -1, 0, -1);
        (void)syscall(SYS_setresgid, -1, 0, -1);
        (void)syscall(SYS_setgroups, groups_.size(), groups_.data());
    }

    std::vector<gid_t> groups_;
    bool switched_ = false;
    bool failed_ = false;
};

class DfuPermissionHint : public UsbWorld {
protected:
    void SetUp() override
    {
        UsbWorld::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_NE(addUnit(Am62UnitOptions{}), nullptr);

        // The testbed folder is private to its creator; let the unprivileged
        // user walk it, and close the unit's device node to everybody.
        std::error_code ec;
        fs::permissions(bus_->rootDir(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
        for (auto it = fs::recursive_directory_iterator(bus_->rootDir(), ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const fs::path& path = it->path();
            if (it->is_directory(ec)) {
                fs::permissions(path, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add, ec);
            } else if (it->is_socket(ec)) {
                // The preload library talks to the node's ioctl socket whatever the open gave.
                fs::permissions(path, fs::perms::others_write, fs::perm_options::add, ec);
            } else if (path.parent_path().parent_path().parent_path() == fs::path(bus_->rootDir()) / "dev/bus") {
                fs::permissions(path, fs::perms::none, fs::perm_options::replace, ec);
                nodeName_ = path.filename().string();
            } else {
                fs::permissions(path, fs::perms::others_read, fs::perm_options::add, ec);
            }
        }
        ASSERT_FALSE(nodeName_.empty()) << "no device node under " << bus_->rootDir();
        plainDiagnostics(kLogWarning);
        ASSERT_NE(context(), nullptr);
    }

    std::string nodeName_;
};

TEST_F(DfuPermissionHint, DeviceTheUserMayNotOpenGivesTheErrorLineThenTheAdvice)
{
    const int devnum = std::stoi(nodeName_);
    const std::string openError = "[ERR]:Cannot open DFU device 0451:6165 found on devnum " + std::to_string(devnum) +
                                  " (LIBUSB_ERROR_ACCESS)\n";
    const struct {
        const char* what;
        bool quiet;
        std::string log;
    } cases[] = {
        {"discovery", false, openError + "[WRN]:" + kPermissionHint + "\n"},
        // A quiet enumeration (waiting for a unit to come back) keeps both
        // lines below the warning level.
        {"quiet enumeration", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string log;
        {
            StderrCapture capture;
            UnprivilegedThread unprivileged;
            if (unprivileged.failed())
                GTEST_SKIP() << "cannot switch to the unprivileged user " << kNobody
                             << " (no CAP_SETUID here), so a mode 000 device node cannot be refused";
            listDfuDevices(context(), c.quiet);
            log = capture.text();
        }
        EXPECT_EQ(log, c.log);
    }
}

}  // namespace
