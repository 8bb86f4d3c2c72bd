// _Open and CarriageHome flows through the test device.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "api/scanner.h"
#include "controller/asic.h"
#include "support/test_device_fixture.h"

namespace {

class OpenHomeTest : public TestDeviceFixture {
protected:
    void SetUp() override {
        TestDeviceFixture::SetUp();
        // Both values differ from the 1200 and 2 that opening sets, so a test can tell a fresh
        // setting from a leftover one.
        g_sensorDpi = 2400;
        g_motorStepMode = 8;
    }
};

TEST_F(OpenHomeTest, OpenInitialisesIn1200DpiAndStaysOpen) {
    ASSERT_EQ(Scanner_Open(), 1);
    EXPECT_TRUE(device.isOpen);
    EXPECT_EQ(g_sensorDpi, 1200);
    EXPECT_EQ(g_motorStepMode, 2);
    EXPECT_EQ(g_baseDpi, 1200u);
    EXPECT_EQ(device.registers[0x0B], 0x6C);
    EXPECT_EQ(device.registers[0xD1], 18);
}

TEST_F(OpenHomeTest, OpenReportsAFailedInitialisationWithTheDeviceOpen) {
    // The first outgoing control transfer belongs to the initialisation. A result of 0 here still
    // leaves an open device, unlike the case with no scanner.
    device.FailNth(TransferKind::ControlOut, 1);
    EXPECT_EQ(Scanner_Open(), 0);
    EXPECT_TRUE(device.isOpen);
    EXPECT_EQ(device.closeCount, 0);
}

TEST_F(OpenHomeTest, OpenWithoutAScannerLeavesNothingOpen) {
    device.present = false;
    EXPECT_EQ(Scanner_Open(), 0);
    EXPECT_FALSE(device.isOpen);
    EXPECT_EQ(g_usbDevice.deviceHandle, -1);
    EXPECT_EQ(device.Count(TransferKind::ControlOut), 0);
}

TEST_F(OpenHomeTest, HomeAwayFromHomeStartsTheParkRunAndCloses) {
    // Not at home and idle, then the run ends after one busy poll.
    device.ScriptRegister8(0x101, {0x00, 0x00, 0x01, 0x00});
    ASSERT_EQ(Scanner_CarriageHome(), 1);
    EXPECT_EQ(g_sensorDpi, 1200);
    EXPECT_EQ(g_motorStepMode, 8);  // only _Open sets it
    EXPECT_EQ(device.WritesTo(0x0F), std::vector<std::uint8_t>{0xFF});
    // 47280 is 0xB8B0, too large for one eight-bit register, so it is checked across several.
    EXPECT_EQ(device.RegisterValue(0x3D, 3), 47280u);
    EXPECT_EQ(device.registers[0x02] & 0x04, 0x04);  // towards home
    // The bit is set for the run and cleared once the run has ended.
    EXPECT_EQ(device.WritesTo(0x3A), (std::vector<std::uint8_t>{0x04, 0x00}));
    EXPECT_FALSE(device.isOpen);
    EXPECT_EQ(device.closeCount, 1);
}

TEST_F(OpenHomeTest, HomeAtHomeInitialisesButWritesNoMove) {
    // No status is scripted, so this test depends on the test device answering register 0x101 as
    // at home by default.
    ASSERT_EQ(Scanner_CarriageHome(), 1);
    EXPECT_EQ(device.registers[0x0B], 0x6C);  // initialised
    EXPECT_EQ(device.registerWriteCount[0x0F], 0);
    EXPECT_EQ(device.registerWriteCount[0x3A], 0);
    EXPECT_TRUE(device.LastMemoryWrite(0x1000C000).empty());
    EXPECT_FALSE(device.isOpen);
}

TEST_F(OpenHomeTest, HomeWithAFailingInitialisationStartsNoRun) {
    device.ScriptRegister8(0x101, {0x00});
    // The result is 1 although the initialisation fails. The scripted status reads as away from
    // home, so a park that was tried would have shown up as reads and writes.
    device.FailNth(TransferKind::ControlOut, 1);
    EXPECT_EQ(Scanner_CarriageHome(), 1);
    EXPECT_EQ(device.Count(TransferKind::ControlIn), 0);  // the park was not tried
    EXPECT_EQ(device.registerWriteCount[0x0F], 0);
    EXPECT_FALSE(device.isOpen);
    EXPECT_EQ(device.closeCount, 1);
}

TEST_F(OpenHomeTest, HomeIgnoresAFailedParkAndFailsOnlyWithoutADevice) {
    device.ScriptRegister8(0x101, {0x00});
    // The first register read fails, so the park breaks off after a good initialisation. The
    // result stays 1 and the device is still closed.
    device.FailNth(TransferKind::ControlIn, 1);
    EXPECT_EQ(Scanner_CarriageHome(), 1);
    EXPECT_FALSE(device.isOpen);

    device.present = false;
    EXPECT_EQ(Scanner_CarriageHome(), 0);
}

}  // namespace
