// StartScan and StopScan against the scripted test device: what is refused
// before the device is touched, the sensor and motor modes of the host's
// scan, and what each failure leaves behind.
#include <gtest/gtest.h>

#include "api/scan_params.h"
#include "api/scanner.h"
#include "controller/asic.h"
#include "support/scratch_temp_dir.h"
#include "support/test_device_fixture.h"

namespace {

class ScanFlowTest : public TestDeviceFixture {
protected:
    void SetUp() override {
        Test_UseScratchTempDir("scan-flow");
        TestDeviceFixture::SetUp();
    }
};

TEST_F(ScanFlowTest, UnprogrammedResolutionFailsBeforeOpening) {
    for (const std::int32_t resolution : {250, 400, 900, 4800}) {
        ASSERT_EQ(SetParameter(TRQSCAN_COLOR24, resolution, 0, 0, 64, 4), 1) << resolution;
        EXPECT_EQ(StartScan(nullptr), 0) << resolution;
        EXPECT_EQ(device.openCount, 0) << resolution;
        EXPECT_EQ(g_scanParams.firstRead, 0);
    }
}

TEST_F(ScanFlowTest, RejectedWindowIsNotScanned) {
    // SetParameter stores the values of a window it rejects; the scan must
    // not run with them.
    ASSERT_EQ(SetParameter(TRQSCAN_COLOR24, 300, 0, 0, 100000, 4), 0);
    EXPECT_EQ(StartScan(nullptr), 0);
    EXPECT_EQ(device.openCount, 0);
}

TEST_F(ScanFlowTest, NoScannerFails) {
    device.present = false;
    ASSERT_EQ(SetParameter(TRQSCAN_COLOR24, 300, 0, 0, 64, 4), 1);
    EXPECT_EQ(StartScan(nullptr), 0);
    EXPECT_FALSE(device.isOpen);
}

TEST_F(ScanFlowTest, FailureAfterOpenLeavesDeviceOpenAndStopScanCloses) {
    ASSERT_EQ(SetParameter(TRQSCAN_COLOR24, 300, 0, 0, 64, 4), 1);
    g_scanParams.firstRead = 0;
    // Every register write fails from the first: the initialisation fails.
    device.FailFrom(TransferKind::ControlOut, 1);
    EXPECT_EQ(StartScan(nullptr), 0);
    EXPECT_TRUE(device.isOpen);
    EXPECT_EQ(g_scanParams.firstRead, 0);

    // No worker and no cache: StopScan goes on to end the read-out, which
    // fails on the dead device, and closes.
    EXPECT_EQ(StopScan(), 0);
    EXPECT_FALSE(device.isOpen);
}

TEST_F(ScanFlowTest, StopScanAfterFailedStartEndsReadoutAndCloses) {
    ASSERT_EQ(SetParameter(TRQSCAN_COLOR24, 300, 0, 0, 64, 4), 1);
    device.present = false;
    EXPECT_EQ(StartScan(nullptr), 0);
    device.present = true;
    ASSERT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
    device.ClearRecord();
    EXPECT_EQ(StopScan(), 1);
    EXPECT_FALSE(device.isOpen);
    // No worker, no cache: the read-out is still ended (scan enable cleared).
    EXPECT_GT(device.registerWriteCount[0x01], 0);
    EXPECT_EQ(device.registers[0x01] & 0x01, 0);
}

struct ModeCase {
    std::int32_t resolution;
    std::int32_t sensorDpi;
    std::int32_t stepMode;
};

TEST_F(ScanFlowTest, SensorAndMotorModesFollowResolution) {
    // Idle, at home, image data ready: every calibration read finds data.
    device.ScriptRegister8(0x101, {0x18});
    for (const ModeCase c : {ModeCase{200, 1200, 4}, ModeCase{300, 1200, 4},
                             ModeCase{600, 2400, 8}}) {
        ASSERT_EQ(SetParameter(TRQSCAN_GRAY8, c.resolution, 0, 0, 32, 2), 1);
        g_scanParams.firstRead = 0;
        ASSERT_EQ(StartScan(nullptr), 1) << c.resolution;
        EXPECT_EQ(g_baseDpi, static_cast<std::uint32_t>(c.sensorDpi)) << c.resolution;
        EXPECT_EQ(g_sensorDpi, c.sensorDpi);
        EXPECT_EQ(g_motorStepMode, c.stepMode);
        EXPECT_EQ(g_scanParams.firstRead, 1);
        EXPECT_EQ(g_scanParams.progressCallback, nullptr);
        // Runs towards home stop at the home sensor.
        EXPECT_EQ(device.registers[0x3A] & 0x04, 0x04);
        EXPECT_EQ(StopScan(), 1);
        EXPECT_FALSE(device.isOpen);
    }
}

}  // namespace
