// Fixture that installs a fresh test device for each test, with a register
// shadow that remembers nothing of earlier tests.
#pragma once

#include <gtest/gtest.h>

#include "controller/asic.h"
#include "transport/test_device.h"
#include "transport/usb.h"

class TestDeviceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& slot : g_registerShadow) {
            slot.value = 0;
        }
        Usb_InstallTestDevice(&device);
    }
    void TearDown() override {
        Usb_CloseDevice();
        Usb_InstallTestDevice(nullptr);
    }
    // Opens the device and forgets the open in the record.
    void OpenDevice() {
        ASSERT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
        device.ClearRecord();
    }

    TestDevice device;
};
