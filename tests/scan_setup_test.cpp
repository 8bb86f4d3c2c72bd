// Scan register set-up through the test device: the registers, slopes and
// globals one ScanSetup leaves behind, for the real colour scan at 600 dpi,
// grey, stationary, near-home and fixed-speed scans, and early failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "controller/asic.h"
#include "support/test_device_fixture.h"
#include "support/words.h"

namespace {

int Bits(std::uint8_t value, int shift, int width) { return (value >> shift) & ((1 << width) - 1); }

// The host's colour scan at 600 dpi as the image builder describes it.
ScanSetup ColorScanAt600() {
    ScanSetup s{};
    s.startOffset = 1360;
    s.windowPixels = 2592;
    s.lineCount = 100;
    s.xResolution = 600;
    s.yResolution = 600;
    s.greyMode = 0;
    s.greyChannel = 1;
    s.bitsPerSample = 8;
    s.linePeriodMs = 0.909f;
    s.exposureRedMs = 0.67f;
    s.exposureGreenMs = 0.67f;
    s.exposureBlueMs = 0.35f;
    s.pixelDivisor = 4;
    s.shadingCorrection = 1;
    s.control05Bit3 = 1;
    return s;
}

class ScanSetupTest : public TestDeviceFixture {
protected:
    void SetUp() override {
        TestDeviceFixture::SetUp();
        g_sensorDpi = 2400;
        g_motorStepMode = 8;
        g_stepTimeMultiplier = 1;
        OpenDevice();
        ASSERT_EQ(Asic_Initialize(), 1);
        device.ClearRecord();
    }

    int SetupScan(const ScanSetup& s) {
        testing::internal::CaptureStdout();
        const int result = Asic_SetupScan(&s);
        printed = testing::internal::GetCapturedStdout();
        return result;
    }

    std::uint32_t Reg(std::uint16_t reg, int bytes = 1) const { return device.RegisterValue(reg, bytes); }

    // A scan slope as uploaded; the three copies and their lengths agree.
    std::vector<std::uint16_t> ScanSlope() const {
        const auto table = Test_Words(device.LastMemoryWrite(0x10000000));
        EXPECT_EQ(Test_Words(device.LastMemoryWrite(0x10004000)), table);
        EXPECT_EQ(Test_Words(device.LastMemoryWrite(0x10008000)), table);
        for (const std::uint16_t reg : {0xA4, 0xAA, 0xAC}) {
            EXPECT_EQ(Reg(reg, 2), table.size()) << reg;
        }
        return table;
    }

    std::string printed;
};

TEST_F(ScanSetupTest, RealColorScanAt600) {
    ASSERT_EQ(SetupScan(ColorScanAt600()), 1);
    EXPECT_EQ(printed, " TG Line period 3636 , 0.909000\n");

    // Timing, exposures, line count in line periods.
    EXPECT_EQ(g_linePeriodTicks, 3636u);
    EXPECT_EQ(Reg(0x7D, 3), 3636u);
    EXPECT_EQ(Reg(0x8A, 3), 2680u);
    EXPECT_EQ(Reg(0x8D, 3), 2680u);
    EXPECT_EQ(Reg(0x90, 3), 1400u);
    EXPECT_EQ(Bits(Reg(0x60), 2, 1), 0);
    EXPECT_EQ(Reg(0x25, 3), 300u);
    EXPECT_EQ(Bits(Reg(0x0C), 0, 4), 2);
    EXPECT_EQ(Bits(Reg(0x1D), 0, 5), 0);
    EXPECT_EQ(g_lineRepeatFactor, 1);

    // Pixel format, offset, window and rate at base 2400 with divisor 4.
    EXPECT_EQ(Bits(Reg(0x04), 4, 4), 0);
    EXPECT_EQ(g_pixelOffset, 175);  // 2 x 0x0056 + 0x0003
    EXPECT_EQ(Reg(0x80, 2), 175u);
    EXPECT_EQ(Reg(0x82, 3), 175u);
    EXPECT_EQ(Reg(0x85, 3), 10368u / 4 + 175);
    EXPECT_EQ(Bits(Reg(0x05), 6, 2), 2);
    EXPECT_EQ(Bits(Reg(0x05), 3, 1), 1);
    EXPECT_EQ(Reg(0x2C, 2), 2400u);
    EXPECT_EQ(g_rawLineBytes, 23328u);
    EXPECT_EQ(g_extraLinePeriods, 2);
    EXPECT_EQ(g_sixteenBitSamples, 0u);
    EXPECT_EQ(g_pixelDivisor, 4);

    // Motor: F = 3 x 3636 = 10908 ticks per full step, prescaler 1,
    // S = 4000000 / 10908 = 366.70 on the slow ramp in step mode 8.
    EXPECT_EQ(g_stepTimeMultiplier, 1);
    EXPECT_EQ(Bits(Reg(0x1C), 0, 3), 0);
    EXPECT_EQ(Bits(Reg(0xA0), 0, 3), 3);
    EXPECT_EQ(Bits(Reg(0xA0), 3, 3), 2);
    const auto scan = ScanSlope();
    ASSERT_EQ(scan.size(), 24u);
    EXPECT_EQ(scan[0], 65535);  // slow ramp speed 5
    EXPECT_GT(scan[19], 1363);
    for (std::size_t i = 20; i < 24; ++i) {
        EXPECT_EQ(scan[i], 1363) << i;
    }
    EXPECT_EQ(g_scanRampTicks, 158454u);
    EXPECT_EQ(g_scanStepTicks, 1363u);
    const auto feed = Test_Words(device.LastMemoryWrite(0x1000C000));
    ASSERT_EQ(feed.size(), 184u);
    EXPECT_EQ(feed.back(), 1333);
    EXPECT_EQ(Test_Words(device.LastMemoryWrite(0x10010000)), feed);
    EXPECT_EQ(Reg(0xAE, 2), 184u);
    EXPECT_EQ(Reg(0xB0, 2), 184u);

    // Feed: 1360 / 4 = 340 full steps, less 2 x 92 (feed), 1 (gap), 3 (scan
    // ramp) = 152, fed fast in feed step mode 2.
    EXPECT_EQ(Reg(0xA2, 2), 8u);
    EXPECT_EQ(Reg(0x3D, 3), 304u);
    EXPECT_EQ(Bits(Reg(0x02), 3, 1), 1);
    EXPECT_EQ(Bits(Reg(0x02), 4, 1), 1);  // motor enabled
    EXPECT_EQ(Bits(Reg(0x02), 2, 1), 0);  // away from home
    // Phases: (239 x 1363 + 158454) mod 3636 and (7 x 1363 + 158454) mod 3636.
    EXPECT_EQ(Reg(0xB2, 3), 623u);
    EXPECT_EQ(Reg(0xB5, 3), 739u);

    // Line buffers above the 192 shading units: two of 8076 units per channel.
    EXPECT_EQ(g_lineBufferSize, 8076);
    const std::uint32_t words[4] = {232, 8307, 8308, 16383};
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(Reg(static_cast<std::uint16_t>(0xE0 + 2 * i), 2), words[i % 4]) << i;
    }
    EXPECT_EQ(Reg(0xF8), 1u);
    EXPECT_EQ(Reg(0x28, 3), 35219u);  // (23328 / 2 + 16 x 8076 - 4) / 4

    // Shading on with gain unity 0x4000, and the final control bits.
    EXPECT_EQ(Bits(Reg(0x01), 5, 1), 1);
    EXPECT_EQ(Bits(Reg(0x01), 7, 1), 1);
    EXPECT_EQ(Bits(Reg(0x06), 3, 1), 1);
    EXPECT_EQ(Bits(Reg(0x06), 0, 3), 0);
    EXPECT_EQ(Bits(Reg(0x19), 0, 1), 1);
    EXPECT_EQ(Bits(Reg(0x19), 2, 1), 1);
    EXPECT_EQ(Bits(Reg(0x1E), 0, 1), 1);
    EXPECT_EQ(Bits(Reg(0x1E), 2, 1), 1);
    EXPECT_EQ(Bits(Reg(0x1B), 7, 1), 1);
    EXPECT_EQ(Bits(Reg(0x08), 4, 1), 0);
    EXPECT_EQ(device.WritesTo(0x08), (std::vector<std::uint8_t>{0x50, 0x40}));
    EXPECT_EQ(device.registerWrites.back(), (std::pair<std::uint16_t, std::uint8_t>{0x0D, 5}));
    // The scan is programmed, not started.
    EXPECT_TRUE(device.WritesTo(0x0F).empty());
}

TEST_F(ScanSetupTest, ColorAt2400HasThreeSegmentsOfRawLineAndThreeLinePeriodsPerLine) {
    ScanSetup s = ColorScanAt600();
    s.windowPixels = 10368;
    s.xResolution = 2400;
    s.yResolution = 2400;
    s.pixelDivisor = 1;
    s.lineCount = 7;
    ASSERT_EQ(SetupScan(s), 1);
    EXPECT_EQ(g_rawLineBytes, 93312u);
    EXPECT_EQ(Reg(0x25, 3), 21u);
    // 0x0C bits 0-3: 0 while programming, 2 at the end.
    const auto writes = device.WritesTo(0x0C);
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(Bits(writes.front(), 0, 4), 0);
    EXPECT_EQ(Bits(writes.back(), 0, 4), 2);
    EXPECT_EQ(Reg(0x85, 3), 10368u + 175);
    EXPECT_EQ(Reg(0x2C, 2), 2400u);
    // Divisor 1 has its own front-end set.
    ASSERT_EQ(device.afeWrites.size(), 8u);
    EXPECT_EQ(device.afeWrites[1], (std::pair<std::uint8_t, std::uint16_t>{1, 11}));
}

TEST_F(ScanSetupTest, SensorSetIsOneBatchThenTheFrontEndPairs) {
    ASSERT_EQ(Asic_LoadSensorSet(2), 1);
    const auto writes = device.OfKind(TransferKind::ControlOut);
    // 37 registers: a full 32-pair transfer and one of 5 pairs, then one
    // transfer per front-end pair.
    ASSERT_EQ(writes.size(), 2u + 8u);
    EXPECT_EQ(writes[0].length, 64u);
    EXPECT_EQ(writes[1].data,
              (std::vector<std::uint8_t>{0x7C, 0xFF, 0x3B, 0x00, 0x30, 0xE0, 0x33, 0x0E, 0x37, 0x00}));
    EXPECT_EQ(writes[0].data[0], 0x05);
    EXPECT_EQ(writes[0].data[8], 0x1C);
    EXPECT_EQ(writes[0].data[9], 0x20);
    const std::vector<std::pair<std::uint8_t, std::uint16_t>> afe = {
        {0, 104}, {1, 10}, {2, 47}, {3, 47}, {4, 47}, {5, 0}, {6, 0}, {7, 0}};
    EXPECT_EQ(device.afeWrites, afe);

    device.ClearRecord();
    for (const std::uint8_t divisor : {0, 3, 8, 16}) {
        EXPECT_EQ(Asic_LoadSensorSet(divisor), 0) << int{divisor};
    }
    EXPECT_TRUE(device.transfers.empty());
}

TEST_F(ScanSetupTest, GreyExposuresAreCumulativeAndTruncatedSeparately) {
    ScanSetup s = ColorScanAt600();
    s.greyMode = 1;
    s.bitsPerSample = 16;
    s.greyChannel = 1;
    s.linePeriodMs = 2.727f;
    // 1003, 1001 and 1002 ticks (each half a tick above).
    s.exposureRedMs = 0.250875f;
    s.exposureGreenMs = 0.250375f;
    s.exposureBlueMs = 0.250625f;
    ASSERT_EQ(SetupScan(s), 1);
    EXPECT_EQ(Bits(Reg(0x60), 2, 1), 1);
    EXPECT_EQ(Reg(0x8A, 3), 300u);   // 3009 / 10
    EXPECT_EQ(Reg(0x8D, 3), 800u);   // 5005 / 10 + 300
    EXPECT_EQ(Reg(0x90, 3), 1000u);  // 2004 / 10 + 800
    EXPECT_EQ(g_extraLinePeriods, 0);
    EXPECT_EQ(Reg(0x25, 3), 100u);
    EXPECT_EQ(Bits(Reg(0x0C), 0, 4), 0);
    EXPECT_EQ(g_rawLineBytes, 2592u * 2 * 3);
    EXPECT_EQ(g_sixteenBitSamples, 1u);
    EXPECT_EQ(Bits(Reg(0x04), 4, 4), 0x6);  // 16-bit, channel code 2
}

TEST_F(ScanSetupTest, LinePeriodMessageAndTicks) {
    ScanSetup s = ColorScanAt600();
    s.greyMode = 1;
    s.stationary = 1;
    s.linePeriodMs = 4.04f;
    ASSERT_EQ(SetupScan(s), 1);
    EXPECT_EQ(g_linePeriodTicks, 16160u);
    EXPECT_EQ(Reg(0x7D, 3), 16160u);
    EXPECT_EQ(printed, " TG Line period 16160 , 4.040000\n");
}

TEST_F(ScanSetupTest, LineRepeatIsCappedAt31AndSlowsTheMotor) {
    ScanSetup s = ColorScanAt600();
    s.lineRepeat = 40;
    ASSERT_EQ(SetupScan(s), 1);
    EXPECT_EQ(Bits(Reg(0x1D), 0, 5), 31);
    EXPECT_EQ(g_lineRepeatFactor, 32);
    // F = 3 x 32 x 3636 = 349056 needs prescaler 8 (code 3).
    EXPECT_EQ(g_stepTimeMultiplier, 8);
    EXPECT_EQ(Bits(Reg(0x1C), 0, 3), 3);
    // S = 4000000 / 349056 = 11.46: one ramp speed below it, then the final
    // step, both in units of 8 ticks.
    const auto scan = ScanSlope();
    ASSERT_EQ(scan.size(), 4u);
    EXPECT_EQ(scan[0], 12500);  // 1000000 / 5 / 0.25 / 8 / 8
}

TEST_F(ScanSetupTest, StationaryScanHoldsTheCarriageAndRepeatsTheLinePeriod) {
    ScanSetup s = ColorScanAt600();
    s.stationary = 1;
    s.shadingCorrection = 0;
    g_stepTimeMultiplier = 2;  // as left by the last move
    ASSERT_EQ(SetupScan(s), 1);
    EXPECT_EQ(g_stationaryScan, 1u);
    EXPECT_EQ(Reg(0x3D, 3), 1u);
    EXPECT_EQ(Bits(Reg(0x02), 3, 1), 0);
    EXPECT_EQ(Bits(Reg(0x02), 4, 1), 0);
    EXPECT_EQ(Reg(0xB2, 3), 0u);
    EXPECT_EQ(Reg(0xB5, 3), 0u);
    EXPECT_EQ(ScanSlope(), (std::vector<std::uint16_t>{1818, 1818, 1818, 1818}));
    // No feed slope, no drive fields, no step modes.
    EXPECT_TRUE(device.LastMemoryWrite(0x1000C000).empty());
    EXPECT_EQ(device.WritesTo(0x3B), (std::vector<std::uint8_t>{0x00}));
    EXPECT_TRUE(device.WritesTo(0xA0).empty());
    EXPECT_EQ(Bits(Reg(0x01), 5, 1), 0);
    EXPECT_EQ(device.WritesTo(0x06).size(), 1u);  // only the final bits 0-2
}

struct NearHomeCase {
    std::uint32_t startOffset;
    std::uint32_t runSteps;
    std::uint32_t phaseB;
};

TEST_F(ScanSetupTest, StartCloseToHomeFeedsOnTheScanSlope) {
    // Base 2400: startOffset / 4 full steps; ramps of 3 (scan) and 92 (feed)
    // full steps and a gap of 1 leave nothing for a fast feed.
    const NearHomeCase cases[] = {
        {400, (100 - 3) * 8, (775u * 1363 + 158454) % 3636},  // 97 full steps
        {8, 0, (0xFFFFFFFFu * 1363u + 158454u) % 3636},       // closer than the scan ramp
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.startOffset);
        ScanSetup s = ColorScanAt600();
        s.startOffset = c.startOffset;
        ASSERT_EQ(SetupScan(s), 1);
        EXPECT_EQ(Reg(0x3D, 3), c.runSteps);
        EXPECT_EQ(Bits(Reg(0x02), 3, 1), 0);
        EXPECT_EQ(Bits(Reg(0x02), 4, 1), 1);
        EXPECT_EQ(Reg(0xB5, 3), c.phaseB);
    }
}

TEST_F(ScanSetupTest, FixedScanSpeedAlwaysUsesTheSlowRamp) {
    // Grey at 0.387 ms: 1548 ticks per step, S = 2583.98, past the slow ramp.
    ScanSetup s = ColorScanAt600();
    s.greyMode = 1;
    s.linePeriodMs = 0.387f;
    ASSERT_EQ(SetupScan(s), 1);
    auto scan = ScanSlope();
    EXPECT_EQ(scan.front(), 33333);  // fast ramp speed 15
    EXPECT_EQ(scan.back(), 193);     // 1000000 / 2583.98 / 0.25 / 8

    for (const float linePeriod : {0.387f, 0.909f, 4.04f}) {
        SCOPED_TRACE(linePeriod);
        device.ClearRecord();
        s.linePeriodMs = linePeriod;
        s.fixedScanSpeed = 1;
        ASSERT_EQ(SetupScan(s), 1);
        scan = ScanSlope();
        EXPECT_EQ(scan.front(), 65535);  // slow ramp speed 5
        EXPECT_EQ(scan.back(), 1075);    // 1000000 / 464.9 / 0.25 / 8
    }
}

TEST_F(ScanSetupTest, ShadingGainScaleFollowsTheGainUnity) {
    g_shadingGainUnity = 8192;
    g_registerShadow[0x06].value |= 0x08;
    ASSERT_EQ(SetupScan(ColorScanAt600()), 1);
    EXPECT_EQ(Bits(Reg(0x01), 5, 1), 1);
    EXPECT_EQ(Bits(Reg(0x06), 3, 1), 0);
    g_shadingGainUnity = 0x4000;
}

struct BufferCase {
    std::uint8_t reg0B;
    std::uint8_t reg08;
    std::uint32_t shadingUnits;
    std::uint16_t half;
    std::uint32_t first;
};

TEST_F(ScanSetupTest, LineBuffersSplitTheMemoryAboveTheShadingArea) {
    const BufferCase cases[] = {
        {0x6C, 0x00, 96, 8124, 136},     // 16384 units, one bank
        {0x6A, 0x02, 96, 6076, 136},     // 4096 x 3 banks
        {0x69, 0x80, 192, 908, 232},     // 1024 x 2 banks
        {0x6E, 0x00, 192, 32652, 232},   // 65536 units
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int{c.reg0B});
        device.ClearRecord();
        g_registerShadow[0x0B].value = c.reg0B;
        g_registerShadow[0x08].value = c.reg08;
        g_shadingUnits = c.shadingUnits;
        EXPECT_EQ(Asic_SetupLineBuffers(), 1);
        EXPECT_EQ(g_lineBufferSize, c.half);
        const std::uint32_t h = c.half;
        const std::uint32_t group[4] = {c.first, c.first + h - 1, c.first + h, c.first + 2 * h - 1};
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(Reg(static_cast<std::uint16_t>(0xE0 + 2 * i), 2), group[i % 4]) << i;
        }
        EXPECT_EQ(device.WritesTo(0xF8), (std::vector<std::uint8_t>{1}));
    }
    // Codes 0 and 7 name no buffer size: nothing is partitioned.
    for (const std::uint8_t reg0B : {0x68, 0x6F}) {
        device.ClearRecord();
        g_registerShadow[0x0B].value = reg0B;
        EXPECT_EQ(Asic_SetupLineBuffers(), 1);
        EXPECT_TRUE(device.transfers.empty());
    }
}

TEST_F(ScanSetupTest, BufferThresholdWithoutTheLineBufferTerm) {
    g_lineBufferSize = 8076;
    g_registerShadow[0x06].value = 0x40;  // bits 5-7 = 2
    ASSERT_EQ(Asic_SetBufferThreshold(23330), 1);
    EXPECT_EQ(Reg(0x28, 3), 2916u);  // 11665 / 4
    g_registerShadow[0x06].value = 0x00;
    ASSERT_EQ(Asic_SetBufferThreshold(23330), 1);
    EXPECT_EQ(Reg(0x28, 3), 35219u);  // (11665 + 129212) / 4
}

TEST_F(ScanSetupTest, StopsAtTheFirstFailedStep) {
    // The sensor set's batch (after 0x0C, 0x7D, 0x1D and 0x02).
    device.FailNext(TransferKind::ControlOut, 5);
    EXPECT_EQ(SetupScan(ColorScanAt600()), 0);
    EXPECT_TRUE(printed.empty());
    EXPECT_TRUE(device.afeWrites.empty());
    EXPECT_TRUE(device.WritesTo(0x80).empty());

    // A refused slope upload after the message: the message is still printed.
    device.ClearRecord();
    device.FailNext(TransferKind::BulkOut, 1);
    EXPECT_EQ(SetupScan(ColorScanAt600()), 0);
    EXPECT_EQ(printed, " TG Line period 3636 , 0.909000\n");
    EXPECT_TRUE(device.WritesTo(0x3D).empty());
    EXPECT_TRUE(device.WritesTo(0x0D).empty());

    // A pixel divisor without a sensor set fails before the pixel format.
    device.ClearRecord();
    ScanSetup s = ColorScanAt600();
    s.pixelDivisor = 3;
    EXPECT_EQ(SetupScan(s), 0);
    EXPECT_EQ(device.WritesTo(0x1D).size(), 1u);
    EXPECT_TRUE(device.WritesTo(0x04).empty());
}

}  // namespace
