// Fixture that installs a fresh test device for each test, on a library that
// remembers nothing of earlier tests.
#pragma once

#include <gtest/gtest.h>

#include "controller/asic.h"
#include "support/library_state.h"
#include "support/test_device.h"
#include "transport/usb.h"

class TestDeviceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Test_ResetLibraryState();
        Usb_InstallTestDevice(&device);
    }
    void TearDown() override { Test_ResetLibraryState(); }
    // Opens the device and forgets the open in the record.
    void OpenDevice() {
        ASSERT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
        device.ClearRecord();
    }

    TestDevice device;
};
