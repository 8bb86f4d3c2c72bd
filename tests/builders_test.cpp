// Set-up builders through the test device: which resolutions are programmed,
// the image scan's start position, what differs between the three builders,
// the resolution-dependent registers, the front-end codes and failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/TRQScanSDK.h"
#include "api/scan_params.h"
#include "calibration/builders.h"
#include "controller/asic.h"
#include "support/test_device_fixture.h"

namespace {

int Bits(std::uint32_t value, int shift, int width) { return (value >> shift) & ((1 << width) - 1); }

enum class Kind { Image, Stationary, White };

class BuildersTest : public TestDeviceFixture {
protected:
    void SetUp() override {
        TestDeviceFixture::SetUp();
        OpenDevice();
    }

    // The host's parameters and the controller as StartScan leaves them
    // before the image scan's set-up (sensorDpi 0: the one StartScan picks).
    // A window beyond the bed is refused by SetParameter but stored all the
    // same: the builder's own arithmetic still shows.
    void Prepare(std::int32_t type, std::int32_t resolution, std::int32_t offsetY = 0,
                 std::int32_t sensorDpi = 0, bool onBed = true) {
        ASSERT_EQ(Scanner_SetParameter(type, resolution, 0, offsetY, 100, 10, 16), onBed ? 1 : 0);
        g_sensorDpi = sensorDpi != 0 ? sensorDpi : resolution > 300 ? 2400 : 1200;
        g_motorStepMode = resolution > 300 ? 8 : 4;
        g_stepTimeMultiplier = 1;
        ASSERT_EQ(Asic_Initialize(), 1);
        device.ClearRecord();
    }

    int Build(Kind kind, const ScanParams* params = &g_scanParams) {
        testing::internal::CaptureStdout();
        int result = 0;
        switch (kind) {
            case Kind::Image:
                result = Calib_SetupImageScan(0, 0, 1, params);
                break;
            case Kind::Stationary:
                result = Calib_SetupStationaryScan(1, 0, 0, params);
                break;
            case Kind::White:
                result = Calib_SetupWhiteScan(0, 0, 0, params);
                break;
        }
        testing::internal::GetCapturedStdout();
        return result;
    }

    std::uint32_t Reg(std::uint16_t reg, int bytes = 1) const { return device.RegisterValue(reg, bytes); }

    // Register writes the builder made between the set-up's last write
    // (register 0x0D) and the first front-end write.
    std::vector<std::pair<std::uint16_t, std::uint8_t>> ResolutionWrites() const {
        const auto& writes = device.registerWrites;
        std::size_t begin = writes.size();
        for (std::size_t i = writes.size(); i-- > 0;) {
            if (writes[i].first == 0x0D) {
                begin = i + 1;
                break;
            }
        }
        std::vector<std::pair<std::uint16_t, std::uint8_t>> result;
        for (std::size_t i = begin; i < writes.size() && writes[i].first != 0x51; ++i) {
            result.push_back(writes[i]);
        }
        return result;
    }
};

TEST_F(BuildersTest, ImageResolutionsAreTheFiveProgrammedOnes) {
    for (const std::uint32_t r : {200u, 300u, 600u, 1200u, 2400u}) {
        EXPECT_TRUE(Calib_IsImageResolution(r)) << r;
    }
    for (const std::uint32_t r : {0u, 100u, 199u, 250u, 400u, 599u, 2500u, 4800u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(Calib_IsImageResolution(r)) << r;
    }
}

TEST_F(BuildersTest, ResolutionsWithoutAScanAreRefusedBeforeAnyWrite) {
    // SetParameter takes these; no builder programs a scan for them.
    for (const std::int32_t resolution : {400, 250, 3000}) {
        SCOPED_TRACE(resolution);
        Prepare(TRQSCAN_COLOR24, resolution);
        EXPECT_EQ(Build(Kind::Image), 0);
        EXPECT_EQ(Build(Kind::Stationary), 0);
        EXPECT_EQ(Build(Kind::White), 0);
        EXPECT_TRUE(device.transfers.empty());
    }
    EXPECT_EQ(Calib_SetupImageScan(0, 0, 1, nullptr), 0);
    EXPECT_TRUE(device.transfers.empty());

    // 100 dpi has a geometry for the calibration scans only.
    Prepare(TRQSCAN_GRAY8, 300);
    ScanParams calib = g_scanParams;
    calib.resolution = 100;
    calib.segmentPixels = 432;
    EXPECT_EQ(Build(Kind::Image, &calib), 0);
    EXPECT_TRUE(device.transfers.empty());
    EXPECT_EQ(Build(Kind::White, &calib), 1);
    EXPECT_EQ(Reg(0x2C, 2), 400u);  // 100 dpi x divisor 4
    EXPECT_EQ(Build(Kind::Stationary, &calib), 1);
}

struct StartCase {
    std::int32_t resolution;
    std::int32_t offsetY;
    std::uint32_t startOffset;
    bool onBed = true;
};

TEST_F(BuildersTest, ImageScanStartsAtTheWindowsTopEdge) {
    const StartCase cases[] = {
        {1200, 1200, 6060},   // 1260 + 1 inch x 4800
        {1200, 0, 1260},
        {2400, 1200, 2400},   // 0 + 0.5 x 4800
        {2400, 33600, 1664, false},  // 14 x 4800 = 67200, kept to 16 bits
        {600, 150, 2560},     // 1360 + 0.25 x 4800
        {300, 75, 1460},      // 860 + 0.25 x 2400
        {200, 100, 2020},     // 820 + 0.5 x 2400
    };
    // The feed to the first line: startOffset in full steps, less both feed
    // ramps, the gap and the scan ramp, in feed microsteps (mode 2). With the
    // controller set up for 600 dpi a unit of startOffset is one full step, so
    // every unit shows; the scanner's own base resolutions show it in steps.
    for (const std::int32_t sensorDpi : {600, 0}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.resolution << " dpi, offsetY " << c.offsetY
                                            << ", sensor " << sensorDpi);
            Prepare(TRQSCAN_COLOR24, c.resolution, c.offsetY, sensorDpi, c.onBed);
            ASSERT_EQ(Build(Kind::Image), 1);
            const std::uint32_t mode = static_cast<std::uint32_t>(g_motorStepMode);
            const std::uint32_t fullSteps = c.startOffset / (g_baseDpi / 600);
            const std::uint32_t expected =
                (fullSteps - 2 * (Reg(0xAE, 2) / 2) - Reg(0xA2, 2) / mode - Reg(0xA4, 2) / mode) * 2;
            EXPECT_EQ(Bits(Reg(0x02), 3, 1), 1);
            EXPECT_EQ(Reg(0x3D, 3), expected);
        }
    }
}

struct ImageCase {
    std::int32_t resolution;
    std::uint32_t horizontalRate;  // resolution x pixel divisor
    int lineRepeat;
    std::uint8_t driveFields;
};

TEST_F(BuildersTest, ImageScanGeometryLineRepeatAndDriveFields) {
    const ImageCase cases[] = {
        {2400, 2400, 0, 0x00}, {1200, 2400, 0, 0x00}, {600, 2400, 0, 0x0A},
        {300, 1200, 1, 0x0A},  {200, 800, 1, 0x0A},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolution);
        Prepare(TRQSCAN_COLOR24, c.resolution);
        ASSERT_EQ(Build(Kind::Image), 1);
        EXPECT_EQ(Reg(0x2C, 2), c.horizontalRate);
        // One segment of the raw line: segmentPixels at the base resolution.
        const std::uint32_t divisor = c.horizontalRate / static_cast<std::uint32_t>(c.resolution);
        const std::uint32_t sensorPixels =
            static_cast<std::uint32_t>(g_scanParams.segmentPixels) * g_baseDpi / c.resolution;
        EXPECT_EQ(Reg(0x85, 3) - Reg(0x82, 3), sensorPixels / divisor);
        EXPECT_EQ(g_rawLineBytes, g_scanParams.fullLineBytes);
        EXPECT_EQ(Reg(0x25, 3), 30u);
        EXPECT_EQ(Bits(Reg(0x1D), 0, 5), c.lineRepeat);
        EXPECT_EQ(Bits(Reg(0x05), 3, 1), 1);
        EXPECT_EQ(Bits(Reg(0x01), 5, 1), 1);
        EXPECT_EQ(Reg(0x3B), c.driveFields);
        EXPECT_EQ(Reg(0x3C), c.driveFields);
        EXPECT_EQ(device.WritesTo(0x3C).back(), c.driveFields);
    }
}

TEST_F(BuildersTest, CalibrationScansDifferFromTheImageScan) {
    // At 2400 dpi the image scan's 2400 lines per inch need prescaler 4; the
    // white scan runs at 600 lines per inch and the fixed speed.
    Prepare(TRQSCAN_COLOR24, 2400);
    ASSERT_EQ(Build(Kind::Image), 1);
    EXPECT_EQ(g_stepTimeMultiplier, 4);

    device.ClearRecord();
    ASSERT_EQ(Build(Kind::White), 1);
    EXPECT_EQ(g_stepTimeMultiplier, 1);
    EXPECT_EQ(Bits(Reg(0x1C), 0, 3), 0);
    const auto slope = device.LastMemoryWrite(0x10000000);
    ASSERT_GE(slope.size(), 2u);
    EXPECT_EQ(slope[slope.size() - 2] | (slope.back() << 8), 1075);  // 464.9 in step mode 8
    EXPECT_EQ(Bits(Reg(0x02), 4, 1), 1);
    EXPECT_EQ(Bits(Reg(0x05), 3, 1), 0);
    EXPECT_EQ(Bits(Reg(0x01), 5, 1), 0);
    EXPECT_EQ(Bits(Reg(0x1D), 0, 5), 0);
    EXPECT_EQ(Reg(0x3B), 0x0Au);
    EXPECT_EQ(Reg(0x3C), 0x0Au);

    // The stationary scan at 300 dpi: no line repeat, the carriage stays, and
    // nothing but the sensor set's own row touches 0x3B; 0x3C is never written.
    Prepare(TRQSCAN_COLOR24, 300);
    ASSERT_EQ(Build(Kind::Stationary), 1);
    EXPECT_EQ(g_stationaryScan, 1u);
    EXPECT_EQ(Reg(0x3D, 3), 1u);
    EXPECT_EQ(Bits(Reg(0x02), 4, 1), 0);
    EXPECT_EQ(Bits(Reg(0x1D), 0, 5), 0);
    EXPECT_EQ(Bits(Reg(0x05), 3, 1), 0);
    EXPECT_EQ(device.WritesTo(0x3B), (std::vector<std::uint8_t>{0x00}));
    EXPECT_TRUE(device.WritesTo(0x3C).empty());
}

struct FieldWrite {
    std::uint16_t reg;
    int shift;
    int width;
    int value;
};

TEST_F(BuildersTest, ResolutionDependentRegistersInOrder) {
    const std::vector<FieldWrite> common = {{0x35, 0, 1, 1}, {0x36, 4, 1, 1}, {0x33, 4, 1, 0}};
    const std::vector<FieldWrite> sensor = {{0x4F, 3, 1, 1}, {0x68, 0, 8, 0x00}, {0x69, 0, 8, 0x6D},
                                            {0x13, 5, 3, 1}, {0x12, 5, 3, 7}};
    auto join = [](std::vector<FieldWrite> a, const std::vector<FieldWrite>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        std::int32_t resolution;
        std::vector<FieldWrite> writes;
    };
    const Case cases[] = {
        {2400, join(join(common, sensor), {{0x1E, 3, 1, 0}})},
        {1200, join(common, {{0x4F, 3, 1, 0}, {0x36, 1, 1, 1}, {0x33, 1, 1, 1}, {0x32, 0, 1, 1}})},
        {600, join(common, {{0x4F, 3, 1, 0}, {0x36, 1, 1, 1}, {0x33, 1, 1, 0}, {0x32, 0, 1, 0}})},
        {300, join(join(common, sensor), {{0x1E, 3, 1, 1}, {0x19, 7, 1, 1}})},
        {200, join(join(common, sensor), {{0x1E, 3, 1, 1}, {0x19, 7, 1, 1}})},
    };
    for (const auto& c : cases) {
        for (const Kind kind : {Kind::Image, Kind::Stationary, Kind::White}) {
            SCOPED_TRACE(testing::Message() << c.resolution << " dpi, builder " << static_cast<int>(kind));
            Prepare(TRQSCAN_GRAY16, c.resolution);
            ASSERT_EQ(Build(kind), 1);
            const auto writes = ResolutionWrites();
            ASSERT_EQ(writes.size(), c.writes.size());
            for (std::size_t i = 0; i < writes.size(); ++i) {
                EXPECT_EQ(writes[i].first, c.writes[i].reg) << i;
                EXPECT_EQ(Bits(writes[i].second, c.writes[i].shift, c.writes[i].width), c.writes[i].value)
                    << i;
            }
        }
    }
}

TEST_F(BuildersTest, FrontEndGetsTheCodesOfTheParameters) {
    Prepare(TRQSCAN_COLOR24, 600);
    ScanParams params = g_scanParams;
    params.afeGain[0] = 40;
    params.afeGain[1] = 41;
    params.afeGain[2] = 42;
    params.afeOffset[0] = 300;
    params.afeOffset[1] = 0x1FF;
    params.afeOffset[2] = 5;
    ASSERT_EQ(Build(Kind::Image, &params), 1);
    const auto& afe = device.afeWrites;
    ASSERT_GE(afe.size(), 6u);
    const std::vector<std::pair<std::uint8_t, std::uint16_t>> last(afe.end() - 6, afe.end());
    const std::vector<std::pair<std::uint8_t, std::uint16_t>> expected = {
        {2, 40}, {3, 41}, {4, 42}, {5, 300}, {6, 0x1FF}, {7, 5}};
    EXPECT_EQ(last, expected);
    // The sensor set's front-end values come first.
    EXPECT_EQ(afe.size(), 8u + 6u);
    EXPECT_EQ(afe[1], (std::pair<std::uint8_t, std::uint16_t>{1, 10}));
}

TEST_F(BuildersTest, StopsAtTheFirstFailedStep) {
    // The set-up fails (its first write): no resolution or front-end writes.
    Prepare(TRQSCAN_COLOR24, 600);
    device.FailNext(TransferKind::ControlOut, 1);
    EXPECT_EQ(Build(Kind::Image), 0);
    EXPECT_TRUE(device.WritesTo(0x4F).empty());
    EXPECT_TRUE(device.afeWrites.empty());

    // A resolution write fails: no front-end codes.
    Prepare(TRQSCAN_COLOR24, 600);
    ASSERT_EQ(Build(Kind::White), 1);
    // After the set-up: 7 resolution writes at 600 dpi, 6 front-end writes
    // and the 2 drive-field writes.
    const int resolutionWrite = device.Count(TransferKind::ControlOut) - 7 - 6 - 2 + 1;
    device.ClearRecord();
    device.FailNext(TransferKind::ControlOut, resolutionWrite);
    EXPECT_EQ(Build(Kind::White), 0);
    const auto failed = device.OfKind(TransferKind::ControlOut).back();
    EXPECT_EQ(failed.result, 0);
    EXPECT_EQ(failed.data.at(0), 0x35);
    EXPECT_EQ(device.WritesTo(0x4F).size(), 0u);
    EXPECT_EQ(device.afeWrites.size(), 8u);

    // The gains fail: no offsets and no drive fields.
    Prepare(TRQSCAN_COLOR24, 600);
    ASSERT_EQ(Build(Kind::White), 1);
    const int gainWrite = device.Count(TransferKind::ControlOut) - 2 - 6 + 1;
    device.ClearRecord();
    device.FailNext(TransferKind::ControlOut, gainWrite);
    EXPECT_EQ(Build(Kind::White), 0);
    EXPECT_EQ(device.afeWrites.size(), 8u);
    // 0x3C holds the 0 of the slope writers, not the drive fields' 0x0A.
    EXPECT_EQ(Reg(0x3C), 0u);
    EXPECT_EQ(Reg(0x3B), 0u);
}

}  // namespace
