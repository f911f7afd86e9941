// Test fixture: an emulated USB bus with simulated AM62 units, a libusb
// context that sees it, and a capture of the diagnostic lines.
#pragma once

#include "base/Diag.h"
#include "base/StringHelpers.h"
#include "dfu/UsbHandles.h"
#include "tools/unitsim/Am62Unit.h"
#include "tools/unitsim/UmockdevUsbBus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

// Redirects file descriptor 2 into a temporary file while alive.
class LogCapture {
public:
    LogCapture()
    {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(STDERR_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~LogCapture()
    {
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text()
    {
        std::fflush(stderr);
        std::string out;
        std::rewind(file_);
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
            out.append(buffer, n);
        return out;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

inline std::size_t countOf(const std::string& text, const std::string& needle)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

class UsbWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!UmockdevUsbBus::preloadActive())
            GTEST_SKIP() << "umockdev preload library not active: the emulated USB bus is unavailable "
                            "(install umockdev, or run under umockdev-wrapper)";
        bus_ = std::make_unique<UmockdevUsbBus>();
        ASSERT_TRUE(bus_->started()) << bus_->failure();
        diagSetVerboseFlags(kDiagNoColour, ~kDiagNoColour);
        diagSetAllLevels(kLogDebug);
        diagSetConsoleLevel(kLogDebug);
        diagSetEventLogHook([](LogLevel, const char*) {});
    }

    void TearDown() override
    {
        // The bus goes before the units: its handlers call into them.
        context_.reset();
        bus_.reset();
        units_.clear();
        diagSetEventLogHook(nullptr);
    }

    // A fresh bus for the next case of a table. The old testbed must be
    // gone before the new one starts: both use the same environment.
    void restartWorld()
    {
        context_.reset();
        bus_.reset();
        units_.clear();
        bus_ = std::make_unique<UmockdevUsbBus>();
        ASSERT_TRUE(bus_->started()) << bus_->failure();
    }

    Am62Unit& addUnit(const Am62UnitOptions& options)
    {
        units_.push_back(std::make_unique<Am62Unit>(options));
        std::string error;
        EXPECT_TRUE(units_.back()->plugInto(*bus_, error)) << error;
        return *units_.back();
    }

    // Created on first use, after the units are plugged in.
    libusb_context* context()
    {
        if (!context_) {
            libusb_context* raw = nullptr;
            EXPECT_EQ(libusb_init(&raw), LIBUSB_SUCCESS);
            context_.reset(raw);
        }
        return context_.get();
    }

    std::unique_ptr<UmockdevUsbBus> bus_;
    std::vector<std::unique_ptr<Am62Unit>> units_;
    LibusbContextPtr context_;
};
