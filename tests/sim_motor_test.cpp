// The simulated scanner's carriage and lamp as the library drives them:
// _Open and CarriageHome, the calibration move, parking from anywhere, the
// home stop, the end of travel, the lamp status bit, and hardware pacing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "acquisition/readout.h"
#include "api/scan_params.h"
#include "api/scanner.h"
#include "calibration/builders.h"
#include "controller/asic.h"
#include "simulator/sim_device.h"
#include "support/env.h"
#include "support/library_state.h"
#include "transport/usb.h"

namespace {

class SimMotorTest : public ::testing::Test {
protected:
    void SetUp() override {
        Test_ResetLibraryState();
        Test_SetEnv("TRQSCAN_DEVICE", "sim");
        sim = Sim_CreateDevice(Sim_TestPage(), SimOptions{});
    }
    void TearDown() override {
        Test_ResetLibraryState();
        Test_SetEnv("TRQSCAN_DEVICE", "");
    }
    // Opens the simulated scanner and initialises the controller.
    void OpenAndInitialise() {
        g_sensorDpi = 1200;
        ASSERT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
        ASSERT_EQ(Asic_Initialize(), 1);
    }

    SimDevice* sim = nullptr;
};

TEST_F(SimMotorTest, OpenInitialisesTheControllerWithoutViolations) {
    ASSERT_EQ(Scanner_Open(), 1);
    EXPECT_TRUE(sim->IsOpen());
    EXPECT_EQ(sim->Register(0x0B), 0x6C);
    EXPECT_EQ(sim->Register(0xD1), 18);
    EXPECT_EQ(sim->AuxSetting(0x10), 0x0D);
    EXPECT_EQ(sim->AuxSetting(0x13), 0x0D);
    EXPECT_EQ(sim->AfeRegister(0), 0x68);
    EXPECT_EQ(sim->AfeRegister(2), 0x2F);
    EXPECT_EQ(sim->GammaEntry(2, 0), 256);
    EXPECT_EQ(sim->GammaEntry(1, 255), 0xFFFF);
    EXPECT_EQ(sim->CarriageSteps(), 0.0);
    EXPECT_EQ(sim->Violations().Total(), 0);
    Scanner_Close();
    EXPECT_FALSE(sim->IsOpen());
}

TEST_F(SimMotorTest, CarriageHomeParksFromAnywhereAndStopsAtTheSensor) {
    for (const double start : {3000.0, kSimTravelSteps, 0.5, 0.0}) {
        SCOPED_TRACE(start);
        sim->SetCarriageSteps(start);
        ASSERT_EQ(Scanner_CarriageHome(), 1);
        EXPECT_EQ(sim->CarriageSteps(), 0.0);
        EXPECT_FALSE(sim->MotorRunning());
        EXPECT_FALSE(sim->IsOpen());
        EXPECT_EQ(sim->Violations().Total(), 0);
    }
}

TEST_F(SimMotorTest, CalibrationMoveRunsForwardAndWaitsIdle) {
    OpenAndInitialise();
    // Speed 800 in step mode 2: the feed field's code runs four microsteps per
    // full step, so 250 programmed steps carry the carriage 125 full steps.
    ASSERT_EQ(Asic_MoveCarriage(800.0f, 250, 1), 1);
    EXPECT_TRUE(sim->MotorRunning());
    std::uint8_t busy = 0;
    ASSERT_EQ(Asic_ReadMotorBusy(&busy), 1);
    EXPECT_EQ(busy, 1);
    ASSERT_EQ(Asic_WaitMotorIdle(), 1);
    EXPECT_DOUBLE_EQ(sim->CarriageSteps(), 125.0);
    std::uint8_t home = 1;
    ASSERT_EQ(Asic_ReadHomeSensor(&home), 1);
    EXPECT_EQ(home, 0);
    ASSERT_EQ(Asic_ParkCarriage(), 1);
    EXPECT_EQ(sim->CarriageSteps(), 0.0);
    ASSERT_EQ(Asic_ReadHomeSensor(&home), 1);
    EXPECT_EQ(home, 1);
    EXPECT_EQ(sim->Violations().Total(), 0);
}

TEST_F(SimMotorTest, RunsWithoutTheHomeStopOrPastTheEndAreCounted) {
    OpenAndInitialise();
    sim->SetCarriageSteps(100.0);
    // Towards home without register 0x3A bit 2: the carriage hits the frame.
    ASSERT_EQ(Asic_MoveCarriage(800.0f, 250, 0), 1);
    ASSERT_EQ(Asic_WaitMotorIdle(), 1);
    EXPECT_EQ(sim->CarriageSteps(), 0.0);
    EXPECT_EQ(sim->Violations().endOfTravel, 1);
    // Away from home further than the travel allows.
    sim->SetCarriageSteps(kSimTravelSteps - 100.0);
    ASSERT_EQ(Asic_MoveCarriage(800.0f, 250, 1), 1);
    ASSERT_EQ(Asic_WaitMotorIdle(), 1);
    EXPECT_EQ(sim->CarriageSteps(), kSimTravelSteps);
    EXPECT_EQ(sim->Violations().endOfTravel, 2);
    EXPECT_EQ(sim->Violations().Total(), 2);
}

TEST_F(SimMotorTest, StartWhileTheMotorRunsIsCountedAndIgnored) {
    OpenAndInitialise();
    ASSERT_EQ(Asic_MoveCarriage(800.0f, 250, 1), 1);
    ASSERT_EQ(Asic_StartCommand(), 1);
    EXPECT_EQ(sim->Violations().startWhileRunning, 1);
    ASSERT_EQ(Asic_WaitMotorIdle(), 1);
    EXPECT_DOUBLE_EQ(sim->CarriageSteps(), 125.0);
}

TEST_F(SimMotorTest, LampFollowsRegister03AndItsSelector) {
    OpenAndInitialise();
    std::int32_t lit = -1;
    ASSERT_EQ(Asic_SetLamp(0, 1), 1);
    ASSERT_EQ(Asic_GetLampState(0, &lit), 1);
    EXPECT_EQ(lit, 1);
    EXPECT_TRUE(sim->LampLit());
    ASSERT_EQ(Asic_SetLamp(0, 0), 1);
    ASSERT_EQ(Asic_GetLampState(0, &lit), 1);
    EXPECT_EQ(lit, 0);
    EXPECT_FALSE(sim->LampLit());
}

TEST_F(SimMotorTest, TheDeviceOutlivesClosesAndFollowsTheSelector) {
    Sim_ResetDevice();
    Test_SetEnv("TRQSCAN_SIM_START", "250");
    ASSERT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
    Test_SetEnv("TRQSCAN_SIM_START", "");
    SimDevice* device = Sim_ActiveDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->CarriageSteps(), 250.0);
    device->SetCarriageSteps(300.0);
    Usb_CloseDevice();
    EXPECT_FALSE(device->IsOpen());

    // The same device answers the next open, with the carriage where it was.
    ASSERT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
    EXPECT_EQ(Sim_ActiveDevice(), device);
    EXPECT_EQ(device->CarriageSteps(), 300.0);
    Usb_CloseDevice();

    // A page file that cannot be read: no scanner.
    Test_SetEnv("TRQSCAN_DEVICE", "sim:/nonexistent/page.ppm");
    EXPECT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 0);
    EXPECT_EQ(g_usbDevice.deviceHandle, -1);
    // A readable one goes under the glass of the same device.
    const std::string path = ::testing::TempDir() + "sim_motor_page.pgm";
    {
        std::ofstream file(path, std::ios::binary);
        file << "P5\n2 2\n255\n" << std::string(4, '\x80');
    }
    Test_SetEnv("TRQSCAN_DEVICE", "sim:" + path + "@150");
    ASSERT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
    EXPECT_EQ(Sim_ActiveDevice(), device);
    EXPECT_EQ(device->CarriageSteps(), 300.0);
    std::remove(path.c_str());
}

TEST_F(SimMotorTest, RealTimingPacesRunsAndLines) {
    SimOptions options;
    options.realTiming = true;
    sim = Sim_CreateDevice(Sim_TestPage(), options);
    OpenAndInitialise();
    // 125 full steps at 800 steps per second: far more than a few polls.
    ASSERT_EQ(Asic_MoveCarriage(800.0f, 250, 1), 1);
    for (int poll = 0; poll < 3 * kSimFastPolls; ++poll) {
        std::uint8_t busy = 0;
        ASSERT_EQ(Asic_ReadMotorBusy(&busy), 1);
        EXPECT_EQ(busy, 1);
    }
    ASSERT_EQ(Asic_WaitMotorIdle(), 1);
    EXPECT_DOUBLE_EQ(sim->CarriageSteps(), 125.0);

    // 100 grey lines of 2.727 ms: data arrives line by line, and a read of
    // all of them waits until they are made.
    ASSERT_EQ(Scanner_SetParameter(1, 600, 0, 0, 100, 100, 16), 1);
    g_sensorDpi = 2400;
    ASSERT_EQ(Asic_Initialize(), 1);
    ASSERT_EQ(Calib_SetupStationaryScan(1, 0, 0, &g_scanParams), 1);
    ASSERT_EQ(Asic_BeginReadout(), 1);
    std::uint32_t ready = 0;
    ASSERT_EQ(Asic_ReadRegister32(0x102, &ready), 1);
    EXPECT_GT(ready, 0u);
    EXPECT_LT(ready, 100 * g_rawLineBytes);
    std::vector<std::uint8_t> lines(static_cast<std::size_t>(g_rawLineBytes) * 100);
    ASSERT_EQ(Asic_ReadLines(lines.data(), 100), 1);
    ASSERT_EQ(Asic_EndReadout(), 1);
    EXPECT_EQ(sim->Violations().Total(), 0);
}

}  // namespace
