// Motor tables and carriage moves through the test device: slope tables of
// the calibration move, the park and the scan, step modes, prescaler, moves,
// the wait for the motor, parking and the lamp.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "controller/asic.h"
#include "platform/platform.h"
#include "support/test_device_fixture.h"
#include "support/words.h"

namespace {

// Copies and length registers pair up by index. Each copy is uploaded before its length register
// is written, so a failed upload leaves that register and the later ones unwritten.
constexpr std::uint32_t kScanCopies[3] = {0x10000000, 0x10004000, 0x10008000};
constexpr std::uint16_t kScanLengthRegisters[3] = {0xA4, 0xAA, 0xAC};
constexpr std::uint32_t kFeedCopies[2] = {0x1000C000, 0x10010000};
constexpr std::uint16_t kFeedLengthRegisters[2] = {0xAE, 0xB0};

class MotorTest : public TestDeviceFixture {
protected:
    void SetUp() override {
        TestDeviceFixture::SetUp();
        // With these two values a slope entry is 1000000 / speed / 0.25 / 1 / step mode, truncated
        // and capped at 65535. Speed 800 in step mode 2 gives 2500. The expected entries below
        // depend on both globals, so they are set again for each test.
        g_clockRatio = 0.25f;
        g_stepTimeMultiplier = 1;
        OpenDevice();
    }
    void TearDown() override {
        // Takes FakeClock out again even when a test has failed, so that it does not drive the
        // waits of the next one.
        Platform_SetClockSource(nullptr);
        TestDeviceFixture::TearDown();
    }

    // The feed slope as uploaded; both copies and length registers agree.
    std::vector<std::uint16_t> FeedSlope() {
        // Looks at the latest upload only, so call it after the move or slope write under test.
        // The length registers count 16-bit entries, not bytes: 48 entries are 96 bytes of memory.
        const auto table = Test_Words(device.LastMemoryWrite(kFeedCopies[0]));
        EXPECT_EQ(Test_Words(device.LastMemoryWrite(kFeedCopies[1])), table);
        for (std::uint16_t reg : kFeedLengthRegisters) {
            EXPECT_EQ(device.RegisterValue(reg, 2), table.size()) << reg;
        }
        return table;
    }
    std::vector<std::uint16_t> ScanSlope() {
        const auto table = Test_Words(device.LastMemoryWrite(kScanCopies[0]));
        for (int k = 1; k < 3; ++k) {
            EXPECT_EQ(Test_Words(device.LastMemoryWrite(kScanCopies[k])), table);
        }
        for (std::uint16_t reg : kScanLengthRegisters) {
            EXPECT_EQ(device.RegisterValue(reg, 2), table.size()) << reg;
        }
        return table;
    }
};

// Checks the two speed tables themselves, without a device. Speeds must rise strictly so that step
// times do not grow along a ramp; the anchors pin single entries, so a shifted or missing value
// shows up.
TEST(SpeedRampTest, RampsAreWholeStrictlyAscendingAndPassTheirAnchors) {
    struct Anchor {
        int index;
        float speed;
    };
    const struct {
        const SpeedRamp& ramp;
        int count;
        std::vector<Anchor> anchors;
    } ramps[] = {
        {g_fastRamp, 1000, {{0, 15}, {5, 103}, {100, 1890}, {500, 6595}, {950, 8873}, {999, 9019}}},
        {g_slowRamp, 510, {{0, 5}, {3, 60}, {25, 508}, {150, 1397}, {505, 2092}, {509, 2096}}},
    };
    for (const auto& r : ramps) {
        ASSERT_EQ(r.ramp.count, r.count);
        for (int i = 0; i < r.count; ++i) {
            // The round trip through int changes a value with a fraction, so equality means a
            // whole number. Whole numbers of this size are exact in a float, which is why the
            // anchors can be compared with EXPECT_EQ.
            EXPECT_EQ(r.ramp.speeds[i], static_cast<float>(static_cast<int>(r.ramp.speeds[i])));
            if (i > 0) {
                EXPECT_LT(r.ramp.speeds[i - 1], r.ramp.speeds[i]) << i;
            }
        }
        for (const Anchor& a : r.anchors) {
            EXPECT_EQ(r.ramp.speeds[a.index], a.speed) << a.index;
        }
    }
    // Fast ramp: about 20 per entry at first, 2 to 3 at the end.
    EXPECT_NEAR(g_fastRamp.speeds[10] - g_fastRamp.speeds[9], 20.0f, 2.0f);
    EXPECT_LE(g_fastRamp.speeds[999] - g_fastRamp.speeds[998], 3.0f);
}

TEST_F(MotorTest, CalibrationMoveWritesTheFortyEightEntryFeedSlope) {
    ASSERT_EQ(Asic_MoveCarriage(800.0f, 250, 1), 1);
    const auto slope = FeedSlope();
    ASSERT_EQ(slope.size(), 48u);
    // The first speed of the slow ramp is 5, which gives 400000 ticks and is stored as 65535.
    // Entry 3 has speed 60: 1000000 / 60 / 0.25 / 2 = 33333.
    EXPECT_EQ(std::vector<std::uint16_t>(slope.begin(), slope.begin() + 4),
              (std::vector<std::uint16_t>{65535, 65535, 48780, 33333}));
    EXPECT_EQ(std::vector<std::uint16_t>(slope.end() - 3, slope.end()),
              (std::vector<std::uint16_t>{2564, 2528, 2500}));
    EXPECT_EQ(device.LastMemoryWrite(kFeedCopies[0]).size(), 96u);

    // The register holds the steps between the ramps, counted in the step mode's units: 250 full
    // steps are 500 half steps, less 48 for the ramp up and 48 for the ramp down, which leaves
    // 404.
    EXPECT_EQ(device.RegisterValue(0x3D, 3), (250u - 48u) * 2u);
    const std::uint8_t control = device.registers[0x02];
    EXPECT_EQ(control & 0x04, 0);     // away from home
    EXPECT_EQ(control & 0x08, 0x08);  // feed phase
    EXPECT_EQ(control & 0x10, 0x10);  // motor enabled
    // The write to 0x0F starts the motor. Elsewhere in these tests a count of 0 for this register
    // means that no move began.
    EXPECT_EQ(device.WritesTo(0x0F), std::vector<std::uint8_t>{0xFF});
    EXPECT_EQ((device.registers[0xA0] >> 3) & 7, 2);  // feed code of step mode 2
    EXPECT_EQ(device.registers[0x1C] & 7, 0);
    EXPECT_EQ(g_stepTimeMultiplier, 1);
    // Drive fields 1 then cleared.
    EXPECT_EQ(device.WritesTo(0x3B), (std::vector<std::uint8_t>{0x50, 0x00}));
    EXPECT_EQ(device.WritesTo(0x3C), std::vector<std::uint8_t>{0x00});
}

TEST_F(MotorTest, MoveFailsAtAFailedSlopeUploadOrWhenTooShort) {
    // Bulk write 2 is the second feed copy, so its length register, the run length and the start
    // are not reached.
    device.FailNth(TransferKind::BulkOut, 2);
    EXPECT_EQ(Asic_MoveCarriage(800.0f, 250, 1), 0);
    EXPECT_EQ(device.registerWriteCount[0xB0], 0);
    EXPECT_EQ(device.registerWriteCount[0x0F], 0);
    EXPECT_EQ(device.registerWriteCount[0x3D], 0);

    // 40 full steps do not hold the 48-step ramp up and down.
    device.ClearRecord();
    // 40 full steps are 80 half steps, while two ramps of 48 need 96.
    EXPECT_EQ(Asic_MoveCarriage(800.0f, 40, 1), 0);
    EXPECT_EQ(device.registerWriteCount[0x0F], 0);
    EXPECT_EQ(device.registers[0x02] & 0x10, 0);
}

TEST_F(MotorTest, ParkRunsTowardsHomeInStepModeFour) {
    // Not at home and idle; the run then takes two polls to end at home.
    device.ScriptRegister8(0x101, {0x00, 0x00, 0x01, 0x01, 0x08});
    // Both presets have bit 0x02 opposite to what the park needs: it sets the bit in 0x35 (0x7C to
    // 0x7E) and clears it in 0x32 (0x6B to 0x69). The other bits must survive.
    Asic_WriteRegister(0x35, 0x7C);
    Asic_WriteRegister(0x32, 0x6B);
    // Drops the recorded setup writes; register values and the scripted status reads stay.
    device.ClearRecord();
    ASSERT_EQ(Asic_ParkCarriage(), 1);

    const auto slope = FeedSlope();
    ASSERT_EQ(slope.size(), 360u);
    // The final speed is 1900: 1000000 / 1900 / 0.25 / 4 = 526. The run length below matches 12000
    // full steps: 12000 * 4 - 2 * 360 = 47280.
    EXPECT_EQ(slope.back(), 526);
    EXPECT_EQ(device.RegisterValue(0x3D, 3), 47280u);
    EXPECT_EQ((device.registers[0xA0] >> 3) & 7, 2);  // feed code of step mode 4
    EXPECT_EQ(device.WritesTo(0x3B), (std::vector<std::uint8_t>{0xA0, 0x00}));  // drive 2
    EXPECT_EQ(device.registers[0x02] & 0x1C, 0x1C);  // towards home, feed phase, enabled
    EXPECT_EQ(device.registers[0x38] & 0x30, 0x30);
    EXPECT_EQ(device.registers[0x37] & 0x30, 0x10);
    EXPECT_EQ(device.WritesTo(0x0F), std::vector<std::uint8_t>{0xFF});
    // 0x3A holds 0x04 during the run and is cleared once the wait is over.
    EXPECT_EQ(device.WritesTo(0x3A), (std::vector<std::uint8_t>{0x04, 0x00}));
    EXPECT_EQ(device.registers[0x35], 0x7E);
    EXPECT_EQ(device.registers[0x32], 0x69);
    // Home, busy, three polls of the wait, home again.
    EXPECT_EQ(device.Count(TransferKind::ControlIn), 6);
}

TEST_F(MotorTest, ParkAtHomeWritesNothingAndARunningMotorIsOnlyWaitedFor) {
    ASSERT_EQ(Asic_ParkCarriage(), 1);  // status 0x08: at home
    EXPECT_EQ(device.Count(TransferKind::ControlOut), 0);
    EXPECT_EQ(device.Count(TransferKind::ControlIn), 1);

    // 0x01 means busy and not at home. The record is not cleared here, so the single read of the
    // first park still counts in the total below.
    device.ScriptRegister8(0x101, {0x01, 0x01, 0x01, 0x08});
    ASSERT_EQ(Asic_ParkCarriage(), 1);
    EXPECT_EQ(device.registerWriteCount[0x0F], 0);
    EXPECT_TRUE(device.memoryWrites.empty());
    EXPECT_EQ(device.WritesTo(0x3A), (std::vector<std::uint8_t>{0x04, 0x00}));
    EXPECT_EQ(device.registers[0x35] & 0x02, 0x02);
    // home, busy, two polls, home again
    EXPECT_EQ(device.Count(TransferKind::ControlIn), 1 + 5);
}

// The park succeeds only when the home sensor shows the carriage at home; a
// run under way that ends elsewhere is followed by the run towards home.
TEST_F(MotorTest, ParkSucceedsOnlyAtHome) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> status;  // register 0x101, one read each; the last repeats
        int result;
        // Expected writes to 0x3A: one 0x04, 0x00 pair for each run that is waited for, so two
        // pairs when a run under way is followed by the run home.
        std::vector<std::uint8_t> reg3A;
    };
    const Case cases[] = {
        {"idle, the run ends away from home", {0x00}, 0, {0x04, 0x00}},
        {"a run under way ends away from home, then the run home", {0x01, 0x01, 0x00, 0x00, 0x00, 0x08}, 1,
         {0x04, 0x00, 0x04, 0x00}},
        {"a run under way ends away from home and so does the run home", {0x01, 0x01, 0x00}, 0,
         {0x04, 0x00, 0x04, 0x00}},
    };
    for (const Case& c : cases) {
        device.ClearRecord();
        // In the second case the first two reads say not at home and busy, the third ends the wait
        // and the fourth finds the carriage away from home, which leads to the run home; the
        // closing 0x08 confirms it.
        device.ScriptRegister8(0x101, c.status);
        EXPECT_EQ(Asic_ParkCarriage(), c.result) << c.what;
        // One start in every case: a run already under way is waited for, not started again.
        EXPECT_EQ(device.WritesTo(0x0F), std::vector<std::uint8_t>{0xFF}) << c.what;
        EXPECT_EQ(device.WritesTo(0x3A), c.reg3A) << c.what;
        EXPECT_EQ(device.RegisterValue(0x3D, 3), 47280u) << c.what;
    }
}

TEST_F(MotorTest, ParkFailsOnAFailedStatusReadOrMove) {
    // If the carriage's position cannot be read, the park gives up before it writes anything.
    device.FailNth(TransferKind::ControlIn, 1);
    EXPECT_EQ(Asic_ParkCarriage(), 0);
    EXPECT_EQ(device.Count(TransferKind::ControlOut), 0);

    device.ScriptRegister8(0x101, {0x00});
    device.FailFrom(TransferKind::BulkOut, 1);
    EXPECT_EQ(Asic_ParkCarriage(), 0);
    EXPECT_EQ(device.registerWriteCount[0x0F], 0);
    // 0x3A is set before the slope upload, so a failed upload leaves this as its only write.
    EXPECT_EQ(device.WritesTo(0x3A), std::vector<std::uint8_t>{0x04});
}

TEST_F(MotorTest, SixHundredDpiColourScanSlope) {
    ASSERT_EQ(Asic_FitStepTimeMultiplier(10908), 1);
    EXPECT_EQ(g_stepTimeMultiplier, 1);
    // Turns 10908 ticks for a full step back into a speed, about 366.7. In step mode 8 the final
    // entry is then 10908 / 8 = 1363.5, stored as 1363.
    const float speed = 1000000.0f / 0.25f / 10908;
    std::uint32_t length = 0;
    ASSERT_EQ(Asic_WriteScanSlope(g_slowRamp, 510, speed, 8, &length), 1);
    EXPECT_EQ(length, 24u);
    const auto slope = ScanSlope();
    ASSERT_EQ(slope.size(), 24u);
    // Twenty ramp entries and the final one make 21; the final entry is repeated until the length
    // is a multiple of four, 24.
    for (int i = 20; i < 24; ++i) {
        EXPECT_EQ(slope[i], 1363) << i;
    }
    EXPECT_GT(slope[19], 1363);
    // Sum of the 24 entries times the multiplier, which is 1 here; the step ticks are the final
    // entry times the multiplier.
    EXPECT_EQ(g_scanRampTicks, 158454u);
    EXPECT_EQ(g_scanStepTicks, 1363u);
    EXPECT_EQ(g_scanStepMode, 8);
    // Scan code 3 serves step modes 8 and 16 alike. Bit 0x20 of register 0x37 tells them apart and
    // is clear for 8.
    EXPECT_EQ(device.registers[0xA0] & 7, 3);
    EXPECT_EQ(device.registers[0x37] & 0x20, 0);
    EXPECT_EQ(device.registers[0x38] & 0x20, 0x20);
}

TEST_F(MotorTest, ScanTicksScaleWithThePrescaler) {
    ASSERT_EQ(Asic_SetStepTimeMultiplier(2), 1);
    std::uint32_t length = 0;
    ASSERT_EQ(Asic_WriteScanSlope(g_slowRamp, 510, 100.0f, 4, &length), 1);
    const auto slope = ScanSlope();
    std::uint32_t sum = 0;
    for (std::uint16_t e : slope) {
        sum += e;
    }
    EXPECT_EQ(slope.back(), 5000);  // 1000000 / 100 / 0.25 / 2 / 4
    // The entries are divided by the prescaler, so the tick totals multiply it back in: 5000 * 2 =
    // 10000 for a step.
    EXPECT_EQ(g_scanRampTicks, 2 * sum);
    EXPECT_EQ(g_scanStepTicks, 10000u);
}

TEST_F(MotorTest, ScanFeedSlopeToFifteenHundred) {
    std::uint32_t length = 0;
    ASSERT_EQ(Asic_WriteFeedSlope(g_slowRamp, 510, 1500.0f, 2, 1, &length), 1);
    EXPECT_EQ(length, 184u);
    const auto slope = FeedSlope();
    ASSERT_EQ(slope.size(), 184u);
    // 1000000 / 1500 / 0.25 / 2 = 1333.
    EXPECT_EQ(slope.back(), 1333);
}

TEST_F(MotorTest, SlopeLengthsAtTheEndsOfTheRamps) {
    std::uint32_t length = 0;
    // Above every fast speed: all 1000 ramp entries and the final one, padded.
    ASSERT_EQ(Asic_WriteFeedSlope(g_fastRamp, 1000, 10000.0f, 2, 1, &length), 1);
    // 1000 ramp entries and the final one are 1001, rounded up to a multiple of four. A feed speed
    // above the ramp is accepted and jumps from 9019 to 10000 in the last step; a scan slope
    // refuses such a speed.
    EXPECT_EQ(length, 1004u);
    auto slope = FeedSlope();
    ASSERT_EQ(slope.size(), 1004u);
    EXPECT_EQ(slope[0], 65535);  // 133333 stored as 65535
    EXPECT_EQ(slope[999], 221);  // 1000000 / 9019 / 0.25 / 2
    for (int i = 1000; i < 1004; ++i) {
        EXPECT_EQ(slope[i], 200) << i;
    }

    // At or below the first speed: the final entry four times.
    device.ClearRecord();
    // No ramp entry lies below the wanted speed of 5, so only the final one remains, padded to
    // four: 1000000 / 5 / 0.25 / 16 = 50000.
    ASSERT_EQ(Asic_WriteFeedSlope(g_slowRamp, 510, 5.0f, 16, 1, &length), 1);
    EXPECT_EQ(length, 4u);
    slope = FeedSlope();
    EXPECT_EQ(slope, (std::vector<std::uint16_t>{50000, 50000, 50000, 50000}));
}

TEST_F(MotorTest, ScanSlopeAboveTheRampIsRefusedBeforeAnyWrite) {
    // 77 is a marker: length is written only on success. The limit is the last slow ramp entry,
    // 2096, which is itself still accepted.
    std::uint32_t length = 77;
    EXPECT_EQ(Asic_WriteScanSlope(g_slowRamp, 510, 2097.0f, 2, &length), 0);
    EXPECT_EQ(length, 77u);
    EXPECT_TRUE(device.transfers.empty());
    EXPECT_EQ(Asic_WriteScanSlope(g_slowRamp, 510, 2096.0f, 2, &length), 1);
}

TEST_F(MotorTest, FailedScanSlopeUploadStopsAtThatCopy) {
    device.FailNth(TransferKind::BulkOut, 2);
    std::uint32_t length = 77;
    EXPECT_EQ(Asic_WriteScanSlope(g_slowRamp, 510, 1000.0f, 2, &length), 0);
    EXPECT_EQ(length, 77u);
    // The first copy and its length register went through. The second upload failed, so neither
    // its register nor the third copy's was written.
    EXPECT_EQ(device.registerWriteCount[0xA4], 1);
    EXPECT_EQ(device.registerWriteCount[0xAA], 0);
    EXPECT_EQ(device.registerWriteCount[0xAC], 0);

    // A failed length write ends the feed upload too.
    device.ClearRecord();
    device.FailFrom(TransferKind::ControlOut, 1);
    EXPECT_EQ(Asic_WriteFeedSlope(g_slowRamp, 510, 1000.0f, 2, 1, &length), 0);
    EXPECT_EQ(length, 77u);
    EXPECT_TRUE(device.memoryWrites.empty());
}

TEST_F(MotorTest, StepModeCodesDifferBetweenScanAndFeed) {
    struct Case {
        std::int32_t mode;
        int scanCode;
        int feedCode;
        int reg37Bit5;  // -1: register 0x37 not written
    };
    // Each of the three writes (0x38, 0x37, 0xA0) decides, and ends the operation.
    for (int k = 1; k <= 3; ++k) {
        device.ClearRecord();
        // FailNext counts from this call, unlike FailNth, which counts from the start of the test.
        // That lets the loop fail write 1, 2 and 3 in turn.
        device.FailNext(TransferKind::ControlOut, k);
        EXPECT_EQ(Asic_SetScanStepMode(2), 0) << k;
        EXPECT_EQ(device.Count(TransferKind::ControlOut), k);
    }

    // Modes 2 and 4 share feed code 2, though their scan codes differ. Mode 3 stands for a value
    // outside the known modes: both codes become 1, register 0x37 is left alone, and the mode is
    // still stored.
    const Case cases[] = {{1, 0, 0, 0}, {2, 1, 2, 0}, {4, 2, 2, 0}, {8, 3, 3, 0}, {16, 3, 3, 1}, {3, 1, 1, -1}};
    for (const Case& c : cases) {
        // Zeroed for each case, so bits left by the previous mode cannot satisfy the checks.
        Asic_WriteRegister(0xA0, 0);
        Asic_WriteRegister(0x37, 0);
        device.ClearRecord();
        ASSERT_EQ(Asic_SetScanStepMode(c.mode), 1);
        ASSERT_EQ(Asic_SetFeedStepMode(c.mode), 1);
        EXPECT_EQ(device.registers[0xA0] & 7, c.scanCode) << c.mode;
        EXPECT_EQ((device.registers[0xA0] >> 3) & 7, c.feedCode) << c.mode;
        EXPECT_EQ(device.registers[0x38] & 0x20, 0x20) << c.mode;
        if (c.reg37Bit5 < 0) {
            EXPECT_EQ(device.registerWriteCount[0x37], 0) << c.mode;
        } else {
            EXPECT_EQ((device.registers[0x37] >> 5) & 1, c.reg37Bit5) << c.mode;
        }
        EXPECT_EQ(g_scanStepMode, c.mode);
        EXPECT_EQ(g_feedStepMode, c.mode);
    }

}

TEST_F(MotorTest, PrescalerFitsTheStepDuration) {
    struct Case {
        std::uint32_t ticks;
        std::uint8_t multiplier;
        int code;
    };
    // Each pair sits on either side of a limit where the divided step time no longer fits 16 bits:
    // 65535 fits as it is, 65536 needs a division by 2, and 262144 / 4 is again 65536, so it takes
    // 8. The multiplier stops at 32, however long the step is.
    const Case cases[] = {
        {0, 1, 0},           {65535, 1, 0},        {65536, 2, 1},        {131071, 2, 1},
        {131072, 4, 2},      {262143, 4, 2},       {262144, 8, 3},       {524287, 8, 3},
        {524288, 16, 4},     {1048575, 16, 4},     {1048576, 32, 5},     {2097151, 32, 5},
        {2097152, 32, 5},    {255u * 65536, 32, 5}, {0xFFFFFFFF, 32, 5},
    };
    for (const Case& c : cases) {
        // Bit 0x20 lies outside the three-bit prescaler code and must survive its update.
        Asic_WriteRegister(0x1C, 0x20);
        ASSERT_EQ(Asic_FitStepTimeMultiplier(c.ticks), 1) << c.ticks;
        EXPECT_EQ(g_stepTimeMultiplier, c.multiplier) << c.ticks;
        EXPECT_EQ(device.registers[0x1C], 0x20 | c.code) << c.ticks;
    }
    ASSERT_EQ(Asic_SetStepTimeMultiplier(3), 1);
    EXPECT_EQ(g_stepTimeMultiplier, 3);
    // 3 has no code of its own: the global takes it while the register field gets 0.
    EXPECT_EQ(device.registers[0x1C] & 7, 0);
}

TEST_F(MotorTest, SmallSettingsWriteTheirFields) {
    Asic_WriteRegister(0x02, 0x78);
    ASSERT_EQ(Asic_SetDirection(0), 1);
    EXPECT_EQ(device.registers[0x02], 0x7C);
    ASSERT_EQ(Asic_SetDirection(1), 1);
    EXPECT_EQ(device.registers[0x02], 0x78);
    ASSERT_EQ(Asic_SetFeedPhase(0), 1);
    ASSERT_EQ(Asic_EnableMotor(0), 1);
    // Starting from 0x78, clearing the feed phase bit 0x08 and the motor bit 0x10 leaves 0x60.
    EXPECT_EQ(device.registers[0x02], 0x60);

    ASSERT_EQ(Asic_SetRunSteps(0x123456), 1);
    // The run length field is 20 bits wide, so the top digit of 0x123456 is dropped.
    EXPECT_EQ(device.RegisterValue(0x3D, 3), 0x023456u);

    ASSERT_EQ(Asic_SetDriveFieldsA(1, 1, 1, 1), 1);
    ASSERT_EQ(Asic_SetDriveFieldsB(3, 2, 1, 0), 1);
    EXPECT_EQ(device.registers[0x3B], 0x55);
    // Two bits for each argument, the first in the highest pair: 3, 2, 1, 0 is 11 10 01 00 in
    // binary, 0xE4.
    EXPECT_EQ(device.registers[0x3C], 0xE4);

    // Each call does its own status read. The home sensor is bit 0x08 and comes back as 1, not as
    // 8; the motor is bit 0x01.
    device.ScriptRegister8(0x101, {0x09, 0x01});
    std::uint8_t atHome = 0;
    std::uint8_t busy = 0;
    ASSERT_EQ(Asic_ReadHomeSensor(&atHome), 1);
    ASSERT_EQ(Asic_ReadMotorBusy(&busy), 1);
    EXPECT_EQ(atHome, 1);
    EXPECT_EQ(busy, 1);
}

TEST_F(MotorTest, FixedScanSlopeGoesToAllThreeCopies) {
    const std::uint16_t entries[4] = {0x1234, 0x1234, 0x1234, 0xABCD};
    ASSERT_EQ(Asic_WriteFixedScanSlope(entries, 4), 1);
    // Entries travel low byte first.
    EXPECT_EQ(device.LastMemoryWrite(kScanCopies[0]),
              (std::vector<std::uint8_t>{0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0xCD, 0xAB}));
    EXPECT_EQ(ScanSlope().size(), 4u);

    device.ClearRecord();
    // FailNth counts from the start of the test and ClearRecord does not restart it, so the three
    // uploads of the first call have to be added.
    device.FailNth(TransferKind::BulkOut, 3 + 3);  // the third copy this time
    EXPECT_EQ(Asic_WriteFixedScanSlope(entries, 4), 0);
    EXPECT_EQ(device.registerWriteCount[0xAA], 1);
    EXPECT_EQ(device.registerWriteCount[0xAC], 0);
}

TEST_F(MotorTest, StepModeMoveShortensTheRampForAShortDistance) {
    // 40 full steps in step mode 16 cannot hold the 360-entry ramp to 1900:
    // the ramp goes up to the speed of entry (40 - 1) * 16 / 2 = 312 instead.
    ASSERT_EQ(Asic_MoveCarriageWithStepMode(1900.0f, 40, 1, 16), 1);
    // The full 360-entry slope was uploaded first, then replaced by the shorter one, which is why
    // the length register is written twice.
    EXPECT_EQ(device.registerWriteCount[0xAE], 2);
    const auto slope = FeedSlope();
    EXPECT_EQ(slope.size(), 316u);
    // 40 full steps are 640 units in step mode 16, too few for 2 * 360 = 720. The shortened ramp
    // has 312 entries and the final one, padded to 316, which leaves 640 - 632 = 8.
    EXPECT_EQ(device.RegisterValue(0x3D, 3), 40u * 16 - 2 * 316);
    EXPECT_EQ(device.WritesTo(0x0F), std::vector<std::uint8_t>{0xFF});

    // In step mode 4 even the shortened ramp is too long: nothing starts.
    device.ClearRecord();
    // In step mode 4 there are only 160 units. The shortened ramp goes to entry 39 * 4 / 2 = 78
    // and pads to 80 entries, so the two ramps leave nothing to run.
    EXPECT_EQ(Asic_MoveCarriageWithStepMode(1900.0f, 40, 1, 4), 0);
    EXPECT_EQ(device.registerWriteCount[0x0F], 0);
    device.ClearRecord();
    EXPECT_EQ(Asic_MoveCarriageWithStepMode(1900.0f, 0, 1, 4), 0);
    EXPECT_EQ(device.registerWriteCount[0x0F], 0);
}

std::uint64_t g_fakeClockMs = 0;
int g_fakeClockCalls = 0;
// Time moves only when the code asks for it, one second for each call, so a timeout of a minute is
// tested without waiting and the number of calls is exact.
std::uint64_t FakeClock() {
    ++g_fakeClockCalls;
    g_fakeClockMs += 1000;
    return g_fakeClockMs;
}

TEST_F(MotorTest, WaitMotorIdleGivesUpAfterSixtySeconds) {
    g_fakeClockMs = 0;
    g_fakeClockCalls = 0;
    Platform_SetClockSource(FakeClock);
    // The last scripted value repeats, so the motor stays busy for as long as it is polled.
    device.ScriptRegister8(0x101, {0x01});
    EXPECT_EQ(Asic_WaitMotorIdle(), 0);
    // Start at 1000 ms; the check at 61000 ms is the 61st after the start.
    EXPECT_EQ(g_fakeClockCalls, 61);
    // The first clock call takes the start time; each of the other 60 follows one status read.
    EXPECT_EQ(device.Count(TransferKind::ControlIn), 60);

    g_fakeClockMs = 0;
    device.ClearRecord();
    device.ScriptRegister8(0x101, {0x01, 0x01, 0x00});
    EXPECT_EQ(Asic_WaitMotorIdle(), 1);
    EXPECT_EQ(device.Count(TransferKind::ControlIn), 3);
}

TEST_F(MotorTest, WaitMotorIdleReadsOnceWhenIdleAndFailsOnAFailedRead) {
    EXPECT_EQ(Asic_WaitMotorIdle(), 1);
    EXPECT_EQ(device.Count(TransferKind::ControlIn), 1);

    // This is the first read of the second call, since the idle check above used read 1.
    device.FailNth(TransferKind::ControlIn, 2);
    EXPECT_EQ(Asic_WaitMotorIdle(), 0);
    device.ScriptRegister8(0x101, {0x01});
    // Read 3 reports busy and read 4 fails, so the error strikes in the middle of the wait and
    // ends it at once.
    device.FailNth(TransferKind::ControlIn, 4);
    EXPECT_EQ(Asic_WaitMotorIdle(), 0);
    EXPECT_EQ(device.Count(TransferKind::ControlIn), 4);
}

TEST_F(MotorTest, LampStateNeedsTheSelectedLamp) {
    std::int32_t lit = -1;
    Asic_WriteRegister(0x03, 0x20);  // lamp 1 selected
    device.ClearRecord();
    // Bit 0x20 of register 0x03 selects the lamp. Lamp 0 is not the selected one, so it counts as
    // dark whatever the status says.
    ASSERT_EQ(Asic_GetLampState(0, &lit), 1);
    EXPECT_EQ(lit, 0);
    EXPECT_EQ(device.Count(TransferKind::ControlIn), 1);  // no status read

    // Bit 0x04 of the status is the lamp. It answers only for the selected lamp 1; asking for lamp
    // 2 gives 0 under the same status.
    device.ScriptRegister8(0x101, {0x04});
    ASSERT_EQ(Asic_GetLampState(1, &lit), 1);
    EXPECT_EQ(lit, 1);
    ASSERT_EQ(Asic_GetLampState(2, &lit), 1);
    EXPECT_EQ(lit, 0);

    Asic_WriteRegister(0x03, 0x00);
    device.ScriptRegister8(0x101, {0x08});
    ASSERT_EQ(Asic_GetLampState(0, &lit), 1);
    EXPECT_EQ(lit, 0);

    // A query reads register 0x03 first and the status second. The failure hits the second read,
    // and lit must then keep its marker of -1.
    device.FailNth(TransferKind::ControlIn, device.Count(TransferKind::ControlIn) + 2);
    lit = -1;
    EXPECT_EQ(Asic_GetLampState(0, &lit), 0);
    EXPECT_EQ(lit, -1);
}

TEST_F(MotorTest, SetLampSelectsThenPulsesTheLampBit) {
    Asic_WriteRegister(0x03, 0xBF);
    device.ClearRecord();
    ASSERT_EQ(Asic_SetLamp(0, 1), 1);
    // From 0xBF, clearing 0x20 selects lamp 0 (0x9F). The lamp bit 0x10 was already set, so it is
    // cleared (0x8F) and set again (0x9F) to produce an edge.
    EXPECT_EQ(device.WritesTo(0x03), (std::vector<std::uint8_t>{0x9F, 0x8F, 0x9F}));
    ASSERT_EQ(Asic_SetLamp(0, 0), 1);
    EXPECT_EQ(device.registers[0x03], 0x8F);

    device.ClearRecord();
    // Write 7 is the second one of this call: lamp 1 gets selected (0x8F to 0xAF), and the failed
    // lamp bit write ends the operation.
    device.FailNth(TransferKind::ControlOut, 5 + 2);  // five writes so far
    EXPECT_EQ(Asic_SetLamp(1, 1), 0);
    EXPECT_EQ(device.WritesTo(0x03), std::vector<std::uint8_t>{0xAF});
}

}  // namespace
