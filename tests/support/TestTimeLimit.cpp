// Linked into a test program, ends it with a line naming the test when one
// test runs longer than the limit: a hang in the code under test then fails
// cleanly and says where, instead of the runner killing the whole program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr std::chrono::seconds kLimit{120};

class TestTimeLimit : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo& test) override
    {
        std::lock_guard lock(mutex_);
        if (!watcher_.joinable()) {
            // The report goes where fd 2 pointed at the start, not into a capture.
            output_ = dup(STDERR_FILENO);
            watcher_ = std::thread([this] { watch(); });
        }
        name_ = std::string(test.test_suite_name()) + "." + test.name();
        deadline_ = std::chrono::steady_clock::now() + kLimit;
        running_ = true;
        wake_.notify_all();
    }

    void OnTestEnd(const ::testing::TestInfo&) override
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        wake_.notify_all();
    }

    void OnTestProgramEnd(const ::testing::UnitTest&) override
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_all();
        }
        if (watcher_.joinable())
            watcher_.join();
    }

private:
    void watch()
    {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (!running_) {
                wake_.wait(lock);
                continue;
            }
            if (wake_.wait_until(lock, deadline_) == std::cv_status::timeout && running_ && !stopping_ &&
                std::chrono::steady_clock::now() >= deadline_) {
                char line[512];
                const int n = std::snprintf(line, sizeof line, "[  TIMEOUT ] %s ran longer than %lld s: stopped\n",
                                            name_.c_str(), static_cast<long long>(kLimit.count()));
                if (n > 0)
                    (void)!write(output_, line, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1);
                std::_Exit(EXIT_FAILURE);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread watcher_;
    std::string name_;
    std::chrono::steady_clock::time_point deadline_{};
    bool running_ = false;
    bool stopping_ = false;
    int output_ = -1;
};

[[maybe_unused]] const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestTimeLimit);
    return true;
}();

}  // namespace
