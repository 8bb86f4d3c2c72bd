// The four calibration stages against the test device: offset and exposure
// searches, white and dark reference scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "calibration/calibration.h"
#include "controller/asic.h"
#include "support/test_device_fixture.h"

namespace {

constexpr std::uint8_t kDataReady = 0x10;  // register 0x101 bit 4: image data waiting
constexpr std::uint8_t kLampLit = 0x04;    // register 0x101 bit 2
constexpr std::uint8_t kAtHome = 0x08;

// CalibParams as the sequence sets it at the 300 dpi calibration geometry.
ScanParams StageParams(std::int32_t isGray, std::int32_t bitsPerChannel, std::int32_t lines) {
    // Colour at 8 bits gives 3888 x 24 / 8 = 11664 bytes per full line, colour at 16 bits 23328
    // and gray at 16 bits 7776; the transfer lengths checked below are these times the line count.
    // The window of 3596 pixels from 267 ends at 3863, inside the 3888 of the full line.
    ScanParams p;
    p.resolution = 300;
    p.startX = p.sensorMargin = 267;
    p.segmentPixels = 1296;
    p.fullLinePixels = 3888;
    p.width = 3596;
    p.isGray = isGray;
    p.bitsPerChannel = bitsPerChannel;
    p.bitsPerPixel = (isGray ? 1 : 3) * bitsPerChannel;
    p.lines = lines;
    p.lineBytes = p.width * p.bitsPerPixel / 8;
    p.fullLineBytes = static_cast<std::uint32_t>(p.fullLinePixels * p.bitsPerPixel / 8);
    p.gammaTenths = 16;
    p.afeGain[0] = p.afeGain[1] = p.afeGain[2] = 41;
    p.afeOffset[0] = p.afeOffset[1] = p.afeOffset[2] = 128;
    // Index and code must describe the same setting: index 127 belongs to code 255 - 127 = 128.
    // Both searches start from the values set here.
    p.afeOffsetIndex[0] = p.afeOffsetIndex[1] = p.afeOffsetIndex[2] = 127;
    p.lineTimeMs = p.maxExposureMs = 0.387f;
    p.exposureMs[0] = 0.35f;
    p.exposureMs[1] = 0.33f;
    p.exposureMs[2] = 0.16f;
    return p;
}

// Turns a front end code back into its search index. Codes below 256 run against the index (255
// gives 0, 128 gives 127, 0 gives 255), and from 256 on both are equal, so the index rises
// steadily while the code does not.
std::uint16_t IndexOfCode(std::uint16_t code) { return code < 256 ? static_cast<std::uint16_t>(255 - code) : code; }

class CalibStages : public TestDeviceFixture {
protected:
    // Stages start with data waiting, the carriage at home and the lamp reported dark. Tests that
    // need a lit lamp call SetStatus again and also set bit 4 of the shadow of register 0x03.
    void SetUp() override {
        TestDeviceFixture::SetUp();
        OpenDevice();
        SetStatus(kDataReady | kAtHome);
    }
    void SetStatus(std::uint8_t status) { device.ScriptRegister8(0x101, {status}); }

    // Raw 8-bit colour lines: black level of channel k from the offset code the
    // front end holds (registers 5, 6, 7), falling by one per search index.
    void BlackLevelModel(std::function<int(int channel, std::uint16_t index)> level) {
        // The handler runs during the stage, after this method has returned, so it holds its own
        // copy of level. Whatever that function refers to in the test must still live when the
        // stage scans.
        device.onBulkRead = [this, level](std::uint8_t* buffer, std::int32_t length) {
            std::uint8_t bytes[3];
            for (int k = 0; k < 3; ++k) {
                // The clamp imitates a sensor that saturates. With a target of 140 and index 319
                // the model gives -179, which must read as 0; a bare cast would wrap it to 77 and
                // look too bright, sending the search the wrong way.
                bytes[k] = static_cast<std::uint8_t>(
                    std::clamp(level(k, IndexOfCode(device.afe[5 + k])), 0, 255));
                // One entry per read, so entry n is the index in force during scan n + 1, for
                // finished channels too. The sequences compared in the tests rely on this.
                programmedIndex[k].push_back(IndexOfCode(device.afe[5 + k]));
            }
            // Triplet bytes 0, 1, 2 carry channels 1, 2, 0.
            for (std::int32_t i = 0; i < length; ++i) {
                buffer[i] = bytes[(i % 3 + 1) % 3];
            }
            return 1;
        };
    }
    // Raw 8-bit colour lines whose planes 1, 2, 0 (channels 0, 1, 2 in sensor
    // order) are uniform at a level that follows the stage's current exposure.
    void PeakModel(const ScanParams* params, std::function<int(int channel, float exposure)> level) {
        // The exposure is read through the pointer at the moment of each scan, so the model
        // answers to what the stage has stored in its parameters by then. The caller's ScanParams
        // must outlive the scans.
        device.onBulkRead = [this, params, level](std::uint8_t* buffer, std::int32_t length) {
            const std::int32_t plane = length / 3;
            const int planeOfChannel[3] = {1, 2, 0};
            for (int k = 0; k < 3; ++k) {
                programmedExposure[k].push_back(params->exposureMs[k]);
                const auto value = static_cast<std::uint8_t>(std::clamp(level(k, params->exposureMs[k]), 0, 255));
                std::memset(buffer + plane * planeOfChannel[k], value, static_cast<std::size_t>(plane));
            }
            return 1;
        };
    }
    // Each pass of a search makes one bulk read, so this equals the number of passes since the
    // record was last cleared.
    int Scans() const { return device.Count(TransferKind::BulkIn); }

    std::vector<std::uint16_t> programmedIndex[3];
    std::vector<float> programmedExposure[3];
};

TEST_F(CalibStages, OffsetsAlreadyInRangeNeedOneScan) {
    ScanParams params = StageParams(0, 8, 1);
    // The levels 6 and 7 are the two ends of the accepted band, so both limits are shown to be
    // inclusive. A search that treated either as a miss would scan again and move the index off
    // 127.
    BlackLevelModel([](int k, std::uint16_t) { return k == 1 ? 7 : 6; });
    ASSERT_EQ(Calib_CalibrateOffsets(&params), 1);
    EXPECT_EQ(Scans(), 1);
    ASSERT_EQ(device.OfKind(TransferKind::BulkIn)[0].length, 11664u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(params.afeOffsetIndex[k], 127);
        EXPECT_EQ(params.afeOffset[k], 128);
    }
}

// Channel 0 stays too bright, channel 1 too dark, channel 2 is right at once.
TEST_F(CalibStages, StuckBlackLevelsDriveTheIndexToTheEnds) {
    ScanParams params = StageParams(0, 8, 1);
    BlackLevelModel([](int k, std::uint16_t) { return k == 0 ? 40 : k == 1 ? 0 : 7; });
    // Running out of passes is not a failure: the stage returns 1 although channels 0 and 1 never
    // reach 6 or 7, and it leaves them at the last index tried.
    ASSERT_EQ(Calib_CalibrateOffsets(&params), 1);
    EXPECT_EQ(Scans(), kCalibMaxPasses);
    // A level that is too bright moves the index halfway to the upper bound 511, rounded down:
    // (127 + 511) / 2 = 319, then (319 + 511) / 2 = 415. From 510 the step gives 510 again, so 511
    // itself is not reached. The 15 entries are the 15 passes.
    EXPECT_EQ(programmedIndex[0], (std::vector<std::uint16_t>{127, 319, 415, 463, 487, 499, 505, 508, 509, 510,
                                                               510, 510, 510, 510, 510}));
    EXPECT_EQ(params.afeOffsetIndex[0], 510);
    EXPECT_EQ(params.afeOffset[0], 510);
    // A level that is too dark halves toward 0: 127, 63, 31, 15, 7, 3, 1, 0, which is entry 7.
    // Index 0 corresponds to code 255, the value expected below.
    EXPECT_EQ(programmedIndex[1][7], 0);
    EXPECT_EQ(params.afeOffsetIndex[1], 0);
    EXPECT_EQ(params.afeOffset[1], 255);
    EXPECT_EQ(params.afeOffsetIndex[2], 127);
    EXPECT_EQ(params.afeOffset[2], 128);
}

// Black level = T - index: the searches end where it reads 6 or 7; the
// channels that finish first keep their codes while the last goes on.
TEST_F(CalibStages, OffsetSearchFindsEachChannelsLevel) {
    ScanParams params = StageParams(0, 8, 1);
    const int target[3] = {140, 300, 400};
    // Channel 1 traced with target 300: index 127 reads 173, too bright, so 319 follows and reads
    // 0, too dark. Halving between those two gives 223, 271, 295, 283, 289 and 292, where the
    // level is 8, and then (292 + 295) / 2 = 293, where it is 7.
    BlackLevelModel([&](int k, std::uint16_t index) { return target[k] - index; });
    ASSERT_EQ(Calib_CalibrateOffsets(&params), 1);
    // The slowest channel sets the number of scans: channel 0 is done in scan 7, channel 2 in scan
    // 8 and channel 1 in scan 9.
    EXPECT_EQ(Scans(), 9);
    EXPECT_EQ(g_offsetSearch.passes, 9);
    // The levels that ended each channel's search: 140 - 133, 300 - 293, 400 - 394.
    EXPECT_EQ(g_offsetSearch.level[0], 7);
    EXPECT_EQ(g_offsetSearch.level[1], 7);
    EXPECT_EQ(g_offsetSearch.level[2], 6);
    EXPECT_EQ(programmedIndex[0], (std::vector<std::uint16_t>{127, 319, 223, 175, 151, 139, 133, 133, 133}));
    EXPECT_EQ(programmedIndex[1], (std::vector<std::uint16_t>{127, 319, 223, 271, 295, 283, 289, 292, 293}));
    EXPECT_EQ(programmedIndex[2], (std::vector<std::uint16_t>{127, 319, 415, 367, 391, 403, 397, 394, 394}));
    const std::uint16_t expected[3] = {133, 293, 394};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(params.afeOffsetIndex[k], expected[k]);
        // The code left in the parameters has to be the table's entry for the final index, since
        // the front end takes codes and the search works on indices.
        EXPECT_EQ(params.afeOffset[k], OffsetCodeTable[expected[k]]);
    }
}

TEST_F(CalibStages, TwoChannelsDoneEarlyWhileTheThirdRunsAllPasses) {
    ScanParams params = StageParams(0, 8, 1);
    // Channel 2 reads 255 whatever its index, so it alone keeps the search running to the last
    // pass. This shows that the finished channels are not moved again by the scans made for
    // another one.
    BlackLevelModel([&](int k, std::uint16_t index) { return k == 0 ? 160 - index : k == 1 ? 150 - index : 255; });
    ASSERT_EQ(Calib_CalibrateOffsets(&params), 1);
    EXPECT_EQ(Scans(), kCalibMaxPasses);
    // Channel 0 reads 6 at index 154 in scan 8, channel 1 reads 7 at 143 in scan 9;
    // from then on their indices are programmed unchanged.
    const std::vector<std::uint16_t> first0{127, 319, 223, 175, 151, 163, 157, 154};
    const std::vector<std::uint16_t> first1{127, 319, 223, 175, 151, 139, 145, 142, 143};
    ASSERT_EQ(programmedIndex[0].size(), 15u);
    EXPECT_TRUE(std::equal(first0.begin(), first0.end(), programmedIndex[0].begin()));
    EXPECT_TRUE(std::all_of(programmedIndex[0].begin() + 8, programmedIndex[0].end(), [](std::uint16_t i) { return i == 154; }));
    EXPECT_TRUE(std::equal(first1.begin(), first1.end(), programmedIndex[1].begin()));
    EXPECT_TRUE(std::all_of(programmedIndex[1].begin() + 9, programmedIndex[1].end(), [](std::uint16_t i) { return i == 143; }));
    EXPECT_EQ(params.afeOffsetIndex[0], 154);
    // Both finished indices lie below 256, so their codes are 255 - 154 = 101 and, for channel 1,
    // 255 - 143 = 112.
    EXPECT_EQ(params.afeOffset[0], 101);
    EXPECT_EQ(params.afeOffsetIndex[1], 143);
    EXPECT_EQ(params.afeOffset[1], 112);
    EXPECT_EQ(params.afeOffsetIndex[2], 510);
}

TEST_F(CalibStages, OffsetSearchSwitchesTheLampOff) {
    ScanParams params = StageParams(0, 8, 1);
    SetStatus(kDataReady | kLampLit);
    // The shadow must agree with the status set above, so that the stage meets a lamp that is on
    // by both accounts and has something to switch off.
    g_registerShadow[0x03].value = 0x10;
    BlackLevelModel([](int, std::uint16_t) { return 6; });
    ASSERT_EQ(Calib_CalibrateOffsets(&params), 1);
    const auto writes = device.WritesTo(0x03);
    ASSERT_FALSE(writes.empty());
    // Bit 4 of register 0x03 switches the lamp. The last write is the one that counts, because it
    // decides the state the register is left in.
    EXPECT_EQ(writes.back() & 0x10, 0);
}

TEST_F(CalibStages, ExposurePeakBoundaries) {
    // Peaks 170 and 180 are done; 169 keeps raising toward the maximum and 181
    // keeps lowering toward 0.01, in single precision.
    struct Case {
        int peak;
        bool done;
        bool raise;
    };
    for (const Case c : {Case{170, true, false}, Case{180, true, false}, Case{169, false, true},
                         Case{181, false, false}}) {
        SCOPED_TRACE(c.peak);
        // All four cases share one device, so the transfers of the case before have to be dropped
        // or the scan counts would add up.
        device.ClearRecord();
        ScanParams params = StageParams(0, 8, 1);
        // Channels 1 and 2 sit at 175, inside the band, so channel 0 alone decides how long the
        // search runs and the other two exposures must come out unchanged.
        PeakModel(&params, [&](int k, float) { return k == 0 ? c.peak : 175; });
        ASSERT_EQ(Calib_CalibrateExposure(&params), 1);
        EXPECT_EQ(g_exposureSearch.passes, Scans());
        EXPECT_EQ(g_exposureSearch.level[0], c.peak);
        if (c.done) {
            EXPECT_EQ(Scans(), 1);
            EXPECT_EQ(params.exposureMs[0], 0.35f);
            continue;
        }
        EXPECT_EQ(Scans(), kCalibMaxPasses);
        float e = 0.35f;
        for (int pass = 0; pass < kCalibMaxPasses; ++pass) {
            // Repeats the search's arithmetic in float and in the same operand order, since the
            // result is compared for exact equality. The peak never crosses the band, so the bound
            // on the other side stays put: raising goes from 0.35 to 0.3685, lowering from 0.35 to
            // 0.18. There are 15 updates for 15 scans, so the last one is made after the final
            // scan and its exposure has not been measured.
            e = c.raise ? (e + 0.387f) * 0.5f : (0.01f + e) * 0.5f;
        }
        EXPECT_EQ(params.exposureMs[0], e);
        EXPECT_EQ(params.exposureMs[1], 0.33f);
        EXPECT_EQ(params.exposureMs[2], 0.16f);
    }
}

// Linear sensor: the peak is exposure x gain. The search bisects between the
// bounds it has seen and stops as soon as the peak lies in 170..180.
TEST_F(CalibStages, ExposureSearchBisectsEachChannel) {
    ScanParams params = StageParams(0, 8, 1);
    // The usual maximum of 0.387 would lie below the starting exposure of 3.0, so the upper bound
    // is raised to leave room for the search.
    params.maxExposureMs = 4.04f;
    params.exposureMs[0] = params.exposureMs[1] = params.exposureMs[2] = 3.0f;
    const float gain[3] = {60.0f, 150.0f, 400.0f};
    // Channel 1 would reach 450 at 3.0, which the model clamps to 255. After the first halving
    // 1.505 x 150 still gives 225, so it has to go lower again; its accepted exposures start near
    // 1.134 and end near 1.206.
    PeakModel(&params, [&](int k, float e) { return static_cast<int>(e * gain[k]); });
    ASSERT_EQ(Calib_CalibrateExposure(&params), 1);
    for (int k = 0; k < 3; ++k) {
        const int peak = static_cast<int>(params.exposureMs[k] * gain[k]);
        EXPECT_GE(peak, 170) << k;
        EXPECT_LE(peak, 180) << k;
        EXPECT_GE(params.exposureMs[k], 0.01f);
        EXPECT_LE(params.exposureMs[k], 4.04f);
    }
    // Channel 0 (180 at 3.0) is done at once; channel 1 first halves 3.0 with 0.01.
    EXPECT_EQ(programmedExposure[0], std::vector<float>(programmedExposure[0].size(), 3.0f));
    EXPECT_EQ(programmedExposure[1][1], (0.01f + 3.0f) * 0.5f);
    EXPECT_EQ(device.OfKind(TransferKind::BulkIn)[0].length, 11664u);
}

TEST_F(CalibStages, ExposureSearchSwitchesTheLampOn) {
    ScanParams params = StageParams(0, 8, 1);
    // The peak is in range at once, so the lamp has to be lit before the very first scan; SetUp
    // left it reported dark.
    PeakModel(&params, [](int, float) { return 175; });
    ASSERT_EQ(Calib_CalibrateExposure(&params), 1);
    const auto writes = device.WritesTo(0x03);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back() & 0x10, 0x10);
}

// 16-bit raw lines: sample p of plane k of line j = f(j, k, p).
void FillReferenceLines(TestDevice& device, std::int32_t planes, std::int32_t positions,
                        std::function<std::uint16_t(int line, int plane, int p)> sample) {
    // Everything is captured by copy because the handler outlives this call. Samples are written
    // low byte first, and within a line the planes follow one another whole, so for three planes
    // of 3888 samples plane 1 starts 7776 bytes into the line.
    device.onBulkRead = [=](std::uint8_t* buffer, std::int32_t length) {
        const std::int32_t lineBytes = 2 * planes * positions;
        for (std::int32_t j = 0; j < length / lineBytes; ++j) {
            for (std::int32_t k = 0; k < planes; ++k) {
                for (std::int32_t p = 0; p < positions; ++p) {
                    const std::uint16_t v = sample(j, k, p);
                    std::uint8_t* at = buffer + j * lineBytes + 2 * (k * positions + p);
                    at[0] = static_cast<std::uint8_t>(v);
                    at[1] = static_cast<std::uint8_t>(v >> 8);
                }
            }
        }
        return 1;
    };
}

TEST_F(CalibStages, WhiteReferenceTrimsEachColumnOfEachPlane) {
    ScanParams params = StageParams(0, 16, 125);
    // Line j holds 30000 + j, except a very dark line 60; plane k adds 1000 k.
    FillReferenceLines(device, 3, 3888, [](int j, int k, int p) {
        // The column term p % 7 shifts the lines around the median equally, so it must appear
        // unchanged in the mean, and a mix-up of columns or planes would show. The largest value,
        // 30000 + 124 + 2000 + 6, still fits in 16 bits.
        return static_cast<std::uint16_t>(j == 60 ? 5 : 30000 + j + 1000 * k + (p % 7));
    });
    ASSERT_EQ(Calib_ScanWhiteReference(&params), 1);
    ASSERT_EQ(Scans(), 1);
    EXPECT_EQ(device.OfKind(TransferKind::BulkIn)[0].length, 125u * 23328u);
    // Sorted: 5, then 30000 .. 30124 without 30060; positions 47 .. 108 hold
    // 30046 .. 30059 and 30061 .. 30108: sum 1864791, mean 30077.
    const std::uint16_t* planes[3] = {params.whiteRefPlane0, params.whiteRefPlane1, params.whiteRefPlane2};
    for (int k = 0; k < 3; ++k) {
        ASSERT_NE(planes[k], nullptr);
        for (int p = 0; p < 3888; ++p) {
            ASSERT_EQ(planes[k][p], 30077 + 1000 * k + (p % 7)) << k << " " << p;
        }
    }
    EXPECT_EQ(params.whiteRefGray, nullptr);
    EXPECT_EQ(device.WritesTo(0x03).back() & 0x10, 0x10);  // lamp switched on
}

TEST_F(CalibStages, DarkReferenceAveragesColumnsWithTheLampOff) {
    ScanParams params = StageParams(0, 16, 10);
    SetStatus(kDataReady | kLampLit);
    g_registerShadow[0x03].value = 0x10;
    FillReferenceLines(device, 3, 3888, [](int j, int k, int p) {
        // Column 0 at full scale needs a sum of 10 x 65535 = 655350, which a 16-bit total could
        // not hold. The other columns average 4.5 above their plane's base, so the expected 4 also
        // shows that the division truncates.
        return static_cast<std::uint16_t>(p == 0 ? 65535 : 100 * k + j);  // 45 / 10 -> 4
    });
    ASSERT_EQ(Calib_ScanDarkReference(&params), 1);
    EXPECT_EQ(device.OfKind(TransferKind::BulkIn)[0].length, 10u * 23328u);
    const std::uint16_t* planes[3] = {params.darkRefPlane0, params.darkRefPlane1, params.darkRefPlane2};
    for (int k = 0; k < 3; ++k) {
        ASSERT_NE(planes[k], nullptr);
        EXPECT_EQ(planes[k][0], 65535);
        EXPECT_EQ(planes[k][1], 100 * k + 4);
        EXPECT_EQ(planes[k][3887], 100 * k + 4);
    }
    EXPECT_EQ(device.WritesTo(0x03).back() & 0x10, 0);  // lamp switched off
}

TEST_F(CalibStages, GrayReferencesFillOnlyTheGrayArrays) {
    ScanParams params = StageParams(1, 16, 125);
    std::uint16_t sentinel = 0;
    // The address of a local serves as a mark: a gray scan must neither overwrite nor clear the
    // colour pointers, which a null pointer alone could not show.
    params.whiteRefPlane0 = params.darkRefPlane1 = &sentinel;
    FillReferenceLines(device, 1, 3888, [](int j, int, int p) { return static_cast<std::uint16_t>(20000 + p + j % 2); });
    ASSERT_EQ(Calib_ScanWhiteReference(&params), 1);
    params.lines = 10;
    ASSERT_EQ(Calib_ScanDarkReference(&params), 1);
    const auto reads = device.OfKind(TransferKind::BulkIn);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].length, 125u * 7776u);
    EXPECT_EQ(reads[1].length, 10u * 7776u);
    ASSERT_NE(params.whiteRefGray, nullptr);
    ASSERT_NE(params.darkRefGray, nullptr);
    // Sorted, the 63 even lines come first and the 62 odd ones after, so positions 47 to 108 take
    // 16 low and 46 high samples. The surplus 46 / 62 is cut off by the integer division.
    EXPECT_EQ(params.whiteRefGray[3887], 20000 + 3887);  // 62 samples, 46 of them one higher
    EXPECT_EQ(params.darkRefGray[10], 20010);              // (10 x 20010 + 5) / 10
    EXPECT_EQ(params.whiteRefPlane0, &sentinel);
    EXPECT_EQ(params.darkRefPlane1, &sentinel);
    EXPECT_EQ(params.whiteRefPlane1, nullptr);
}

// A failed read gives no reference: the zeros of the unread buffer would make
// a shading table that passes the dark level as white.
TEST_F(CalibStages, FailedReadGivesNoReferences) {
    ScanParams params = StageParams(0, 16, 10);
    // Every bulk read from the first one on fails, so both stages are tried against a dead
    // transfer. They must report 0 and leave the pointers null.
    device.FailFrom(TransferKind::BulkIn, 1);
    EXPECT_EQ(Calib_ScanDarkReference(&params), 0);
    EXPECT_EQ(Calib_ScanWhiteReference(&params), 0);
    EXPECT_EQ(params.darkRefPlane2, nullptr);
    EXPECT_EQ(params.whiteRefPlane0, nullptr);
}

TEST_F(CalibStages, ReleaseFreesTheArraysAndClearsThePointers) {
    ScanParams params = StageParams(1, 16, 10);
    ASSERT_EQ(Calib_ScanDarkReference(&params), 1);
    Calib_PublishReferences(1);
    // Both global structures now hold the address of the same array. Release has to clear each of
    // them, as one left behind would point to freed memory. The local params keeps its old address
    // and must not be read through afterwards.
    g_scanParams.darkRefGray = params.darkRefGray;
    CalibParams.darkRefGray = params.darkRefGray;
    Calib_ReleaseReferences();
    EXPECT_EQ(g_scanParams.darkRefGray, nullptr);
    EXPECT_EQ(CalibParams.darkRefGray, nullptr);
}

}  // namespace
