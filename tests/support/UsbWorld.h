// Test fixture: an emulated USB bus with simulated AM62 units and a libusb
// context that sees it; diagnostic lines plain, at debug level.
#pragma once

#include "dfu/UsbHandles.h"
#include "tests/support/PlainDiagnostics.h"
#include "tools/unitsim/Am62Unit.h"
#include "tools/unitsim/UmockdevUsbBus.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class UsbWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!UmockdevUsbBus::preloadActive())
            GTEST_SKIP() << "umockdev preload library not active: the emulated USB bus is unavailable "
                            "(install umockdev, or run under umockdev-wrapper)";
        bus_ = std::make_unique<UmockdevUsbBus>();
        ASSERT_TRUE(bus_->started()) << bus_->failure();
        plainDiagnostics(kLogDebug);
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

    // Null (and a failure) when the unit cannot be plugged in.
    Am62Unit* addUnit(const Am62UnitOptions& options)
    {
        units_.push_back(std::make_unique<Am62Unit>(options));
        std::string error;
        if (!units_.back()->plugInto(*bus_, error)) {
            ADD_FAILURE() << "cannot plug the unit in: " << error;
            return nullptr;
        }
        return units_.back().get();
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
