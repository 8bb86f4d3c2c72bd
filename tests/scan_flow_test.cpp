// StartScan and StopScan against the scripted test device: what is refused
// before the device is touched, the sensor and motor modes of the host's
// scan, and what each failure leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "api/scan_params.h"
#include "api/scanner.h"
#include "controller/asic.h"
#include "support/scratch_temp_dir.h"
#include "support/test_device_fixture.h"

namespace {

class ScanFlowTest : public TestDeviceFixture {
protected:
    void SetUp() override {
        dir_ = Test_UseScratchTempDir("scan-flow");
        TestDeviceFixture::SetUp();
    }
    std::filesystem::path dir_;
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

TEST_F(ScanFlowTest, ParametersRejectedLastAreNeverScanned) {
    // A call rejected for its pixel type stores the new resolution and window
    // with the old geometry; a scan must not run with that mixture.
    ASSERT_EQ(SetParameter(TRQSCAN_COLOR24, 600, 0, 0, 5100, 70), 1);
    EXPECT_EQ(SetParameter(2, 300, 0, 0, 5100, 70), 0);
    EXPECT_EQ(StartScan(nullptr), 0);
    EXPECT_EQ(SetParameter(TRQSCAN_GRAY8, 199, 0, 0, 100, 70), 0);
    EXPECT_EQ(StartScan(nullptr), 0);
    EXPECT_EQ(device.openCount, 0);
    // Accepted again: the scan starts.
    device.ScriptRegister8(0x101, {0x18});
    ASSERT_EQ(SetParameter(TRQSCAN_GRAY8, 300, 0, 0, 100, 70), 1);
    EXPECT_EQ(StartScan(nullptr), 1);
    EXPECT_EQ(StopScan(), 1);
}

TEST_F(ScanFlowTest, StopScanEndsTheScanSoAReadAfterItFailsAtOnce) {
    device.ScriptRegister8(0x101, {0x18});
    ASSERT_EQ(SetParameter(TRQSCAN_GRAY8, 300, 0, 0, 100, 70), 1);
    ASSERT_EQ(StartScan(nullptr), 1);
    EXPECT_EQ(StopScan(), 1);
    device.ClearRecord();
    std::vector<std::uint8_t> lines(70 * 100);
    std::int32_t read = -1;
    EXPECT_EQ(ReadScanData(lines.data(), 70, &read, 0), 0);
    EXPECT_EQ(read, -1);
    EXPECT_TRUE(device.transfers.empty());
    EXPECT_EQ(g_scanParams.firstRead, 0);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "Q370wia.tmp"));
}

TEST_F(ScanFlowTest, CarriageAwayFromHomeIsParkedBeforeCalibrationAndAFailedParkDoesNotFailStopScan) {
    // Status 0x101: idle (bit 0 clear) with data ready (bit 4); bit 3 is the
    // home sensor. Carriage runs are start commands (register 0x0F).
    ASSERT_EQ(SetParameter(TRQSCAN_GRAY8, 300, 0, 0, 100, 70), 1);
    device.ScriptRegister8(0x101, {0x18});
    ASSERT_EQ(StartScan(nullptr), 1);
    const std::size_t runsFromHome = device.WritesTo(0x0F).size();
    EXPECT_EQ(StopScan(), 1);

    // Away from home at the start: one run more, the park, before anything else.
    device.ClearRecord();
    device.ScriptRegister8(0x101, {0x10, 0x10, 0x18});
    ASSERT_EQ(StartScan(nullptr), 1);
    EXPECT_EQ(device.WritesTo(0x0F).size(), runsFromHome + 1);

    // The park at the end does not see the carriage home: the page was
    // delivered, so StopScan still succeeds and closes.
    device.ScriptRegister8(0x101, {0x10});
    EXPECT_EQ(StopScan(), 1);
    EXPECT_FALSE(device.isOpen);

    // The next StartScan brings the carriage home before anything else.
    device.ClearRecord();
    device.ScriptRegister8(0x101, {0x10, 0x10, 0x18});
    ASSERT_EQ(StartScan(nullptr), 1);
    EXPECT_EQ(device.WritesTo(0x0F).size(), runsFromHome + 1);
    EXPECT_EQ(StopScan(), 1);
}

TEST_F(ScanFlowTest, FailedLastReadOfTheParkDoesNotFailStopScan) {
    ASSERT_EQ(SetParameter(TRQSCAN_GRAY8, 300, 0, 0, 100, 70), 1);
    device.ScriptRegister8(0x101, {0x18});
    ASSERT_EQ(StartScan(nullptr), 1);
    const int readsBefore = device.Count(TransferKind::ControlIn);
    ASSERT_EQ(StopScan(), 1);
    const int stopReads = device.Count(TransferKind::ControlIn) - readsBefore;
    ASSERT_GT(stopReads, 0);

    // The same stop with its last register read (the home sensor's) failing.
    ASSERT_EQ(StartScan(nullptr), 1);
    device.FailNext(TransferKind::ControlIn, stopReads);
    EXPECT_EQ(StopScan(), 1);
    EXPECT_FALSE(device.isOpen);
    // A read-out that cannot be ended still fails StopScan.
    ASSERT_EQ(StartScan(nullptr), 1);
    device.FailNext(TransferKind::ControlOut, 1);
    EXPECT_EQ(StopScan(), 0);
    EXPECT_FALSE(device.isOpen);
}

}  // namespace
