// --backup-config FILE however the run ends: a complete copy readable by its
// owner only under FILE, or no FILE at all; the temporary name the copy is
// written under never stays behind (only a kill that nothing can handle
// leaves it), and no other path is touched, not even one that someone else
// put under either name while the run waited at the warning.
#include "tests/e2e/E2eFixture.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* kWarningPrompt = "Do you really want to erase all user data [y/n]? ";
constexpr const char* kStoppedBeforeChanges =
    "\nStopped on user request (Ctrl-C). The flash of the unit has not been changed.\n";

std::set<std::string> namesIn(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

class BackupLifecycle : public E2eTest {
protected:
    enum class Signal { None, AtWarning, DuringRead };
    enum class Replaced { Nothing, TemporaryName, FinalName };
    enum class Outcome { Kept, NoFile, KilledMidway, TheirsKept, Swapped };

    struct Case {
        const char* what;
        std::vector<std::string> unit;  // further simulator options
        Signal when;
        int signal;
        std::string answer;  // typed at the warning (and the final prompt)
        Replaced replaced;
        std::map<std::string, std::string> env;
        int status;
        Outcome outcome;
        std::string errorLine;  // one line the run must log, if any
    };

    void runCase(const Case& c)
    {
        SCOPED_TRACE(c.what);
        const std::vector<LayoutSlot> layout = boardLayout(0x18);
        prepareFlash(32u << 20);
        const std::string folder = path("backups");
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        const std::string file = folder + "/cfg.bin";
        std::vector<std::string> unit = {"--controller", "sama5d3", "--hardware-id", "0x18"};
        unit.insert(unit.end(), c.unit.begin(), c.unit.end());
        const std::string port = startAt91(unit);
        ASSERT_FALSE(port.empty()) << simulatorLog();
        const std::set<std::string> before = namesIn(dir_);

        ProcessOptions options;
        options.keepStdinOpen = true;
        options.env = c.env;
        ChildProcess run({buildPath("app/miramend"), "--erase-config", "--backup-config", file, port}, options);
        const auto deadline = ChildProcess::Clock::now() + 120s;
        ASSERT_TRUE(run.waitForOutput(kWarningPrompt, deadline)) << run.sofar().out << run.sofar().err;
        std::string theirs;
        if (c.replaced == Replaced::TemporaryName) {
            const std::set<std::string> names = namesIn(folder);
            ASSERT_EQ(names.size(), 1u);
            theirs = folder + "/" + *names.begin();
            std::filesystem::remove(theirs);
            std::ofstream(theirs) << "someone else's";
        } else if (c.replaced == Replaced::FinalName) {
            theirs = file;
            std::ofstream(theirs) << "someone else's";
        }
        if (c.when == Signal::AtWarning) {
            run.signal(c.signal);
        } else {
            run.type(c.answer);
            if (c.when == Signal::DuringRead) {
                ASSERT_TRUE(run.waitForOutput("\rSaving config data", deadline)) << run.sofar().out;
                run.signal(c.signal);
            }
        }
        const ProcessResult r = run.finish(deadline);
        simulator_.reset();
        EXPECT_EQ(r.exitStatus, c.status) << r.out << r.err;
        if (!c.errorLine.empty()) {
            EXPECT_NE(r.err.find(c.errorLine), std::string::npos) << r.err;
        }
        if (c.signal != 0 && c.signal != SIGKILL) {
            EXPECT_NE(r.out.find(kStoppedBeforeChanges), std::string::npos) << r.out;
        }

        const std::set<std::string> left = namesIn(folder);
        switch (c.outcome) {
        case Outcome::Kept: {
            EXPECT_EQ(left, std::set<std::string>{"cfg.bin"});
            const LayoutSlot& slot = slotNamed(layout, "flashdisk");
            const std::string bytes = fileText(file);
            EXPECT_TRUE(bytes.size() == slot.size &&
                        std::equal(bytes.begin(), bytes.end(), original_.begin() + slot.offset,
                                   [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
                << "the backup is not the slot";
            struct stat info {};
            ASSERT_EQ(::stat(file.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
            expectFlash(layout, {{"flashdisk", {}}});
            break;
        }
        case Outcome::NoFile:
            EXPECT_TRUE(left.empty()) << "left: " << *left.begin();
            expectFlashUntouched();
            break;
        case Outcome::KilledMidway:
            // Only the temporary name can stay; never the final one.
            EXPECT_LE(left.size(), 1u);
            for (const std::string& name : left) {
                EXPECT_EQ(name.rfind("cfg.bin.tmp-", 0), 0u) << name;
            }
            expectFlashUntouched();
            break;
        case Outcome::Swapped: {
            // The copy went to NAME.moved; FILE never became what was put
            // under the temporary name.
            EXPECT_EQ(left.count("cfg.bin"), 0u) << "FILE was kept";
            std::size_t moved = 0;
            for (const std::string& name : left) {
                EXPECT_EQ(name.rfind("cfg.bin.tmp-", 0), 0u) << name;
                moved += name.size() > 6 && name.compare(name.size() - 6, 6, ".moved") == 0 ? 1 : 0;
            }
            EXPECT_EQ(moved, 1u);
            expectFlashUntouched();
            break;
        }
        case Outcome::TheirsKept:
            EXPECT_EQ(left, std::set<std::string>{std::filesystem::path(theirs).filename().string()});
            EXPECT_TRUE(fileText(theirs) == "someone else's") << "their file was replaced";
            expectFlashUntouched();
            break;
        }
        EXPECT_EQ(namesIn(dir_), before) << "a path beside the backup's folder changed";
    }
};

TEST_F(BackupLifecycle, EveryEndLeavesACompleteOwnerOnlyFileOrNone)
{
    // 32 KiB reads, each after the applet's completion wait: the read of the
    // slot lasts long enough to be interrupted.
    const std::vector<std::string> slowRead = {"--buffer-size", "0x8000"};
    const std::string io = "Backup failed, nothing has been erased: cannot write ";
    const std::vector<Case> cases = {
        {"success", {}, Signal::None, 0, "y\n\n", Replaced::Nothing, {}, 0, Outcome::Kept, ""},
        {"answer n", {}, Signal::None, 0, "n\n\n", Replaced::Nothing, {}, 1, Outcome::NoFile, ""},
        {"failed read", {"--fail-read", "2"}, Signal::None, 0, "y\n\n", Replaced::Nothing, {}, 1, Outcome::NoFile,
         "[ERR]:Backup failed, nothing has been erased: cannot read 'flashdisk' from the unit\n"},
        {"SIGINT at the warning", {}, Signal::AtWarning, SIGINT, "", Replaced::Nothing, {}, 1, Outcome::NoFile, ""},
        {"SIGTERM at the warning", {}, Signal::AtWarning, SIGTERM, "", Replaced::Nothing, {}, 1, Outcome::NoFile, ""},
        {"SIGHUP at the warning", {}, Signal::AtWarning, SIGHUP, "", Replaced::Nothing, {}, 1, Outcome::NoFile, ""},
        {"SIGINT during the read", slowRead, Signal::DuringRead, SIGINT, "y\n", Replaced::Nothing, {}, 1,
         Outcome::NoFile, ""},
        {"SIGTERM during the read", slowRead, Signal::DuringRead, SIGTERM, "y\n", Replaced::Nothing, {}, 1,
         Outcome::NoFile, ""},
        {"SIGHUP during the read", slowRead, Signal::DuringRead, SIGHUP, "y\n", Replaced::Nothing, {}, 1,
         Outcome::NoFile, ""},
        {"SIGKILL during the read", slowRead, Signal::DuringRead, SIGKILL, "y\n", Replaced::Nothing, {}, -1,
         Outcome::KilledMidway, ""},
        {"temporary name replaced at the warning, then n", {}, Signal::None, 0, "n\n\n", Replaced::TemporaryName, {},
         1, Outcome::TheirsKept, ""},
        {"final name taken at the warning, then y", {}, Signal::None, 0, "y\n\n", Replaced::FinalName, {}, 1,
         Outcome::TheirsKept, io + path("backups/cfg.bin") + ": File exists\n"},
    };
    for (const Case& c : cases)
        runCase(c);
}

// The environment of a run with the test's preload library, which plays a
// failing disk, a file system without links or someone renaming files.
std::map<std::string, std::string> preloadEnvironment(std::map<std::string, std::string> env)
{
    std::string asan = "verify_asan_link_order=0";
    if (const char* current = std::getenv("ASAN_OPTIONS"); current != nullptr && *current != '\0')
        asan = std::string(current) + ":" + asan;
    const std::string preload = buildPath("tests/support/libmiramend_failing_sync.so");
    EXPECT_TRUE(std::filesystem::exists(preload)) << preload;
    env["LD_PRELOAD"] = preload;
    env["ASAN_OPTIONS"] = asan;
    return env;
}

// A copy that may not have reached the disk is no backup: the erase must
// not follow it.
TEST_F(BackupLifecycle, CopyWhoseSyncOrCloseFailsIsNotKeptAndNothingIsErased)
{
    const std::string io = "[ERR]:Backup failed, nothing has been erased: cannot write " + path("backups/cfg.bin") +
                           ": Input/output error\n";
    for (const char* step : {"sync", "close"}) {
        const std::map<std::string, std::string> env = preloadEnvironment({{"MIRAMEND_TEST_FAIL", step}});
        runCase({step, {}, Signal::None, 0, "y\n\n", Replaced::Nothing, env, 1, Outcome::NoFile, io});
    }
}

// FILE gets its name from the temporary one: someone who can rename files
// in the folder may put a symbolic link or a file of theirs under that name
// after the copy is closed. FILE must then not exist (never their link or
// file), and nothing is erased. Where the file system has no hard links the
// copy is renamed instead, which must never replace a FILE made meanwhile.
TEST_F(BackupLifecycle, TemporaryNameSwappedAndFileSystemsWithoutLinks)
{
    const std::string file = path("backups/cfg.bin");
    const std::string replaced =
        " was replaced before it got the name " + file + ": that is not the copy this run wrote\n"
        "[ERR]:Backup failed, nothing has been erased: cannot write " + file + ": Stale file handle\n";
    using Env = std::map<std::string, std::string>;
    const std::vector<Case> cases = {
        {"temporary name swapped for a symbolic link", {}, Signal::None, 0, "y\n\n", Replaced::Nothing,
         preloadEnvironment(Env{{"MIRAMEND_TEST_SWAP", "symlink"}}), 1, Outcome::Swapped, replaced},
        {"temporary name swapped for a file", {}, Signal::None, 0, "y\n\n", Replaced::Nothing,
         preloadEnvironment(Env{{"MIRAMEND_TEST_SWAP", "file"}}), 1, Outcome::Swapped, replaced},
        {"no hard links, temporary name swapped for a symbolic link", {}, Signal::None, 0, "y\n\n", Replaced::Nothing,
         preloadEnvironment(Env{{"MIRAMEND_TEST_SWAP", "symlink"}, {"MIRAMEND_TEST_FAIL", "link"}}), 1,
         Outcome::Swapped, replaced},
        {"no hard links: the copy is renamed", {}, Signal::None, 0, "y\n\n", Replaced::Nothing,
         preloadEnvironment(Env{{"MIRAMEND_TEST_FAIL", "link"}}), 0, Outcome::Kept, ""},
        {"no hard links, final name taken at the warning", {}, Signal::None, 0, "y\n\n", Replaced::FinalName,
         preloadEnvironment(Env{{"MIRAMEND_TEST_FAIL", "link"}}), 1, Outcome::TheirsKept,
         "[ERR]:Backup failed, nothing has been erased: cannot write " + file + ": File exists\n"},
    };
    for (const Case& c : cases)
        runCase(c);
}

}  // namespace
