// The calibration sequence against the test device: geometry, stage order and
// settings, write-back into the scan parameters and the shading upload.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "api/scan_params.h"
#include "calibration/calibration.h"
#include "controller/asic.h"
#include "support/test_device_fixture.h"

namespace {

// Runs Calib_RunCalibration from end to end against a simulated sensor and checks what it
// programs, reads and leaves behind. The fixture hooks the device's control and bulk reads. A bulk
// read is logged as a ReadRecord and then answered from the current CalibParams, the lamp bit and
// the front-end codes, so the searches react to the values they have just set. Tests fill
// g_scanParams through Scanner_SetParameter, run, and compare it with the log and the recorded
// writes. Much of this state is global, so SetUp resets what the checks rely on.
constexpr std::uint8_t kDataReadyAtHome = 0x18;  // register 0x101: image data waiting, carriage home

// Inverse of OffsetCodeTable: the lower half holds codes 255 down to 0, and from 256 up code and
// index are equal. Code 122 gives index 133, code 293 gives 293. The sensor model needs the index
// because its black level falls steadily with it, while the code first runs down and then up.
std::uint16_t IndexOfCode(std::uint16_t code) { return code < 256 ? static_cast<std::uint16_t>(255 - code) : code; }

// A host resolution takes the nearest calibration step at or above it, so 301 already goes to 600,
// and anything over 2400 stays at 2400. startX and segmentPixels grow in proportion to the
// resolution and a full line is three segments (3 x 1296 = 3888), but whiteLines and moveSteps
// follow no such ratio.
TEST(CalibGeometry, CalibrationResolutionOfEachHostResolution) {
    struct Case {
        std::uint32_t host;
        CalibGeometry expected;
    };
    const CalibGeometry g300{300, 267, 1296, 3888, 125, 225};
    const CalibGeometry g600{600, 534, 2592, 7776, 88, 250};
    const CalibGeometry g1200{1200, 1068, 5184, 15552, 36, 250};
    const CalibGeometry g2400{2400, 2136, 10368, 31104, 120, 250};
    for (const Case c : {Case{200, g300}, Case{300, g300}, Case{301, g600}, Case{400, g600}, Case{600, g600},
                         Case{601, g1200}, Case{1200, g1200}, Case{1201, g2400}, Case{2400, g2400},
                         Case{2500, g2400}}) {
        const CalibGeometry g = Calib_GeometryFor(c.host);
        EXPECT_EQ(g.resolution, c.expected.resolution) << c.host;
        EXPECT_EQ(g.startX, c.expected.startX) << c.host;
        EXPECT_EQ(g.segmentPixels, c.expected.segmentPixels) << c.host;
        EXPECT_EQ(g.fullLinePixels, c.expected.fullLinePixels) << c.host;
        EXPECT_EQ(g.whiteLines, c.expected.whiteLines) << c.host;
        EXPECT_EQ(g.moveSteps, c.expected.moveSteps) << c.host;
    }
}

// What each calibration read saw of CalibParams.
struct ReadRecord {
    std::uint32_t length;
    std::int32_t isGray;
    std::int32_t bitsPerPixel;
    std::int32_t lines;
    std::uint32_t resolution;
    std::int32_t width;
    std::int32_t startX;
    // Taken from the device's front-end registers 5 to 7, not from CalibParams, so it shows the
    // codes that had really reached the device before the read.
    std::uint16_t programmedOffset[3];
    float exposureMs[3];
    // Tells apart reads of the same format: a dark 24-bit read is an offset pass, a lit one an
    // exposure pass.
    bool lampOn;
};

class CalibSequence : public TestDeviceFixture {
protected:
    void SetUp() override {
        TestDeviceFixture::SetUp();
        g_shadingGainUnity = 0x4000;
        g_shadingAddress[0] = 0x100000;
        g_shadingAddress[1] = 0x200000;
        g_shadingAddress[2] = 0x300000;
        // Start with bits 5 to 7 clear, the gapped table layout that the table sizes checked below
        // expect.
        g_registerShadow[0x06].value = 0;
        g_registerShadow[0x03].value = 0;
        // Reference pointers start out null; the checks that a run left some of them null depend
        // on this.
        g_scanParams = ScanParams{};
        OpenDevice();
        // Status: data waiting, carriage home, and the lamp lit while register
        // 0x03 bit 4 is set. Other 1-byte reads return the last value written.
        device.onControlRead = [this](std::uint16_t value, std::uint16_t index, std::uint16_t length,
                                      std::uint8_t* buffer) {
            // Bit 8 of the register number travels in value, the low eight bits in the high byte
            // of index: value with 0x100 set and index 0x0100 mean register 0x101.
            const std::uint16_t reg = static_cast<std::uint16_t>(((value & 0x100) | (index >> 8)) & 0x1FF);
            std::memset(buffer, 0, length);
            if (reg == 0x101) {
                buffer[0] = static_cast<std::uint8_t>(kDataReadyAtHome | (LampOn() ? 0x04 : 0));
            } else if (length == 2) {
                buffer[0] = device.registers[reg];
            }
            // The acknowledge takes the last byte of the reply, so a two-byte read returns the
            // register in byte 0 and the acknowledge in byte 1.
            buffer[length - 1] = device.acknowledge;
            return 1;
        };
        device.onBulkRead = [this](std::uint8_t* buffer, std::int32_t length) {
            Answer(buffer, length);
            return 1;
        };
    }

    bool LampOn() const { return (device.registers[0x03] & 0x10) != 0; }
    // Value of a multi-byte register as first written.
    std::uint32_t FirstValue(std::uint16_t reg, int bytes) const {
        // Registers are joined high byte first from reg upwards, and one that was never written
        // counts as 0. The first write is taken because later moves may program the same registers
        // again.
        std::uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            const auto writes = device.WritesTo(static_cast<std::uint16_t>(reg + i));
            value = (value << 8) | (writes.empty() ? 0u : writes.front());
        }
        return value;
    }
    std::vector<MemoryWrite> ShadingWrites() const {
        std::vector<MemoryWrite> result;
        // Only writes to the three shading addresses are kept, so any other table sent to device
        // memory does not upset the counts.
        std::copy_if(device.memoryWrites.begin(), device.memoryWrites.end(), std::back_inserter(result),
                     [](const MemoryWrite& m) { return std::count(g_shadingAddress, g_shadingAddress + 3, m.address) > 0; });
        return result;
    }

    // A simulated sensor: black level of channel k = target[k] - offset index;
    // peak = exposure x gain[k]; white 40000 + 1000 k + p % 9, dark 1000 + k.
    void Answer(std::uint8_t* buffer, std::int32_t length) {
        // Depth and lamp together tell which stage is asking: 8-bit dark is the offset search,
        // 8-bit lit the exposure search, 16-bit lit the white reference and 16-bit dark the dark
        // reference.
        const ScanParams& p = CalibParams;
        ReadRecord r{static_cast<std::uint32_t>(length), p.isGray, p.bitsPerPixel, p.lines, p.resolution,
                     p.width, p.startX, {}, {}, LampOn()};
        for (int k = 0; k < 3; ++k) {
            r.programmedOffset[k] = device.afe[5 + k];
            r.exposureMs[k] = p.exposureMs[k];
        }
        reads.push_back(r);
        const std::int32_t w = p.fullLinePixels;
        // The dark reference is the last read before the tables go out, so the failure is armed
        // here. Counting on from the bulk writes already made leaves those of the earlier stages
        // untouched.
        if (failUploads && p.bitsPerChannel == 16 && !LampOn()) {
            // Every memory write from here on (the shading tables) fails.
            device.FailFrom(TransferKind::BulkOut, device.Count(TransferKind::BulkOut) + 1);
        }
        if (p.bitsPerChannel == 8 && !LampOn()) {
            std::uint8_t level[3];
            for (int k = 0; k < 3; ++k) {
                // Each index step darkens the level by one until it clamps. With target 140, index
                // 133 gives 7 and index 319 gives 0; target 400 at index 127 would be 273 and
                // reads 255.
                level[k] = static_cast<std::uint8_t>(std::clamp(blackTarget[k] - IndexOfCode(device.afe[5 + k]), 0, 255));
            }
            // One pattern fits the whole line because a plane is a multiple of three bytes wide,
            // so triplets in the third plane also start where i % 3 is 0.
            for (std::int32_t i = 0; i < length; ++i) {
                buffer[i] = level[(i % 3 + 1) % 3];  // triplet bytes carry channels 1, 2, 0
            }
        } else if (p.bitsPerChannel == 8) {
            const int planeOfChannel[3] = {1, 2, 0};
            for (int k = 0; k < 3; ++k) {
                // The cast drops the fraction, just as the colour test does when it recomputes the
                // peak. At gain 500 an exposure of 0.35 gives about 175; products above 255
                // saturate.
                const auto value = static_cast<std::uint8_t>(std::clamp(static_cast<int>(p.exposureMs[k] * gain[k]), 0, 255));
                std::memset(buffer + planeOfChannel[k] * w, value, static_cast<std::size_t>(w));
            }
        } else {
            const std::int32_t planes = p.isGray ? 1 : 3;
            const bool white = LampOn();
            for (std::int32_t i = 0; 2 * i + 1 < length; ++i) {
                const std::int32_t k = (i / w) % planes;
                const std::int32_t pos = i % w;
                // Lines are identical, so averaging them leaves exact values to compare, while pos
                // % 9 makes neighbours differ and exposes a reference shifted by one position.
                const auto v = static_cast<std::uint16_t>(white ? 40000 + 1000 * k + pos % 9 : 1000 + k);
                buffer[2 * i] = static_cast<std::uint8_t>(v);
                buffer[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
            }
        }
    }

    std::vector<ReadRecord> Reads(std::int32_t bitsPerPixel) const {
        std::vector<ReadRecord> result;
        std::copy_if(reads.begin(), reads.end(), std::back_inserter(result),
                     [&](const ReadRecord& r) { return r.bitsPerPixel == bitsPerPixel; });
        return result;
    }

    // The levels at these indices are 7, 7 and 6. Halving the range between 127 and 511, channel 1
    // takes longest: 127, 319, 223, 271, 295, 283, 289, 292, 293, which makes nine passes.
    int blackTarget[3] = {140, 300, 400};  // found at indices 133, 293, 394
    float gain[3] = {500.0f, 600.0f, 900.0f};
    bool failUploads = false;
    std::vector<ReadRecord> reads;

};

TEST_F(CalibSequence, ColorScanAt200CalibratesAt300) {
    ASSERT_EQ(Scanner_SetParameter(0, 200, 10, 20, 1000, 50, 16), 1);
    // Copied before the run, which writes into g_scanParams, so that the geometry can be compared
    // afterwards.
    const ScanParams host = g_scanParams;
    ASSERT_EQ(Calib_RunCalibration(), 1);

    // The move before the stages: 225 full steps less one 48-step slope each way, in half steps.
    EXPECT_EQ(FirstValue(0x3D, 3), (225u - 48u) * 2u);
    ASSERT_GE(reads.size(), 4u);
    // Stages 1 and 2: single 24-bit lines; 3 and 4: 125 and 10 lines of 48 bits.
    const auto color24 = Reads(24);
    const auto color48 = Reads(48);
    ASSERT_EQ(color24.size() + color48.size(), reads.size());
    for (const ReadRecord& r : color24) {
        EXPECT_EQ(r.length, 11664u);
        EXPECT_EQ(r.lines, 1);
        EXPECT_EQ(r.resolution, 300u);
        EXPECT_EQ(r.width, 3596);
        EXPECT_EQ(r.startX, 267);
    }
    ASSERT_EQ(color48.size(), 2u);
    // White lines come first, then dark ones. A 48-bit line is 3888 x 6 = 23328 bytes.
    EXPECT_EQ(color48[0].length, 125u * 23328u);
    EXPECT_EQ(color48[1].length, 10u * 23328u);
    // Offsets go first (9 passes for these targets), then the exposure passes.
    EXPECT_EQ(reads[0].programmedOffset[0], 128);
    // Reads 0 to 8 are the offset passes, so read 9 is the first exposure pass and shows the final
    // offset together with the starting exposure.
    EXPECT_EQ(IndexOfCode(reads[9].programmedOffset[0]), 133);
    EXPECT_EQ(reads[9].exposureMs[0], 0.35f);
    EXPECT_EQ(g_offsetSearch.passes, 9);
    EXPECT_EQ(g_offsetSearch.passes + g_exposureSearch.passes, static_cast<std::int32_t>(color24.size()));

    // Offsets and exposures come back; index, gains and geometry stay the host's.
    const std::uint16_t index[3] = {133, 293, 394};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(g_scanParams.afeOffset[k], OffsetCodeTable[index[k]]);
        EXPECT_EQ(g_scanParams.afeOffsetIndex[k], 127);
        EXPECT_EQ(g_scanParams.afeGain[k], 41);
        const int peak = static_cast<int>(g_scanParams.exposureMs[k] * gain[k]);
        EXPECT_GE(peak, 170);
        EXPECT_LE(peak, 180);
        EXPECT_EQ(g_scanParams.exposureMs[k], CalibParams.exposureMs[k]);
    }
    EXPECT_EQ(g_scanParams.resolution, 200u);
    EXPECT_EQ(g_scanParams.fullLinePixels, host.fullLinePixels);
    EXPECT_EQ(g_scanParams.startX, host.startX);
    EXPECT_EQ(g_scanParams.width, 1000);
    EXPECT_EQ(g_scanParams.lines, 50);
    EXPECT_EQ(g_scanParams.bitsPerPixel, 24);

    // Three tables of 3888 positions from the references now in g_scanParams.
    const std::uint16_t* white[3] = {g_scanParams.whiteRefPlane0, g_scanParams.whiteRefPlane1,
                                     g_scanParams.whiteRefPlane2};
    const std::uint16_t* dark[3] = {g_scanParams.darkRefPlane0, g_scanParams.darkRefPlane1,
                                    g_scanParams.darkRefPlane2};
    const auto tables = ShadingWrites();
    ASSERT_EQ(tables.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        ASSERT_NE(white[k], nullptr);
        ASSERT_NE(dark[k], nullptr);
        EXPECT_EQ(white[k][3887], 40000 + 1000 * k + 3887 % 9);
        EXPECT_EQ(dark[k][0], 1000 + k);
        std::vector<std::uint8_t> table;
        // Rebuilt with the same function the upload uses, so this proves which references went to
        // which address, not that the layout is right.
        ASSERT_EQ(Calib_BuildShadingTable(white[k], dark[k], 3888, 6, &table), 1);
        EXPECT_EQ(tables[k].address, g_shadingAddress[k]);
        EXPECT_EQ(tables[k].data.size(), 15816u);
        EXPECT_EQ(tables[k].data, table);
    }
    EXPECT_EQ(g_scanParams.whiteRefGray, nullptr);
    EXPECT_EQ(device.registers[0x01] & 0x02, 0);
}

TEST_F(CalibSequence, GrayScanCalibratesInColourAndTakesGrayReferences) {
    ASSERT_EQ(Scanner_SetParameter(4, 1200, 0, 0, 2000, 10, 16), 1);
    ASSERT_EQ(Calib_RunCalibration(), 1);
    EXPECT_EQ(FirstValue(0x3D, 3), (250u - 48u) * 2u);
    const auto color24 = Reads(24);
    const auto gray16 = Reads(16);
    ASSERT_FALSE(color24.empty());
    ASSERT_EQ(color24.size() + gray16.size(), reads.size());
    for (const ReadRecord& r : color24) {
        EXPECT_EQ(r.length, 3u * 15552u);
        EXPECT_EQ(r.isGray, 0);
        EXPECT_EQ(r.width, 14384);
    }
    ASSERT_EQ(gray16.size(), 2u);
    // A 16-bit gray line is 15552 x 2 = 31104 bytes: 36 white lines, then 10 dark ones.
    EXPECT_EQ(gray16[0].length, 36u * 31104u);
    EXPECT_EQ(gray16[1].length, 10u * 31104u);
    EXPECT_EQ(gray16[0].isGray, 1);
    EXPECT_EQ(gray16[0].resolution, 1200u);
    EXPECT_EQ(gray16[0].startX, 1068);

    const auto tables = ShadingWrites();
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].address, g_shadingAddress[0]);
    EXPECT_EQ(tables[0].data.size(), 63216u);
    ASSERT_NE(g_scanParams.whiteRefGray, nullptr);
    EXPECT_EQ(g_scanParams.whiteRefGray[15551], 40000 + 15551 % 9);
    EXPECT_EQ(g_scanParams.darkRefGray[0], 1000);
    EXPECT_EQ(g_scanParams.whiteRefPlane0, nullptr);
    EXPECT_EQ(g_scanParams.darkRefPlane2, nullptr);
    EXPECT_EQ(g_scanParams.isGray, 1);
    EXPECT_EQ(g_scanParams.bitsPerPixel, 16);
}

// Without SetParameter in between, the second run's first scans are programmed
// with the first run's codes and exposures; its offset search starts again at
// index 127, since the index is never written back.
TEST_F(CalibSequence, SecondRunStartsFromTheFirstRunsResults) {
    ASSERT_EQ(Scanner_SetParameter(0, 600, 0, 0, 1000, 10, 16), 1);
    ASSERT_EQ(Calib_RunCalibration(), 1);
    const ScanParams first = g_scanParams;
    const std::uint16_t* firstWhite = g_scanParams.whiteRefPlane0;
    // Clears only the read log. The device's memory writes keep adding up, which is why six
    // tables, three per run, are expected at the end.
    reads.clear();
    blackTarget[0] = 200;  // the first run's index 133 now reads 67
    ASSERT_EQ(Calib_RunCalibration(), 1);
    const auto color24 = Reads(24);
    ASSERT_GE(color24.size(), 2u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(color24[0].programmedOffset[k], first.afeOffset[k]);
    }
    // 67 is too bright: the index moves up from 127, not from 133.
    EXPECT_EQ(IndexOfCode(color24[1].programmedOffset[0]), (511 + 127) / 2);
    // The first lit 24-bit read is the first exposure pass; the dark ones before it belong to the
    // offset search.
    const auto exposure =
        std::find_if(color24.begin(), color24.end(), [](const ReadRecord& r) { return r.lampOn; });
    ASSERT_NE(exposure, color24.end());
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(exposure->exposureMs[k], first.exposureMs[k]);
    }
    EXPECT_NE(g_scanParams.whiteRefPlane0, nullptr);
    EXPECT_NE(g_scanParams.whiteRefPlane0, firstWhite);
    EXPECT_EQ(ShadingWrites().size(), 6u);
}

TEST_F(CalibSequence, FailedMoveStopsBeforeAnyScan) {
    ASSERT_EQ(Scanner_SetParameter(0, 300, 0, 0, 1000, 10, 16), 1);
    const ScanParams before = g_scanParams;
    // Control writes fail from here on, so the move cannot be programmed and the run must end with
    // g_scanParams as it was.
    device.FailFrom(TransferKind::ControlOut, 1);
    EXPECT_EQ(Calib_RunCalibration(), 0);
    EXPECT_TRUE(reads.empty());
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(g_scanParams.afeOffset[k], before.afeOffset[k]);
        EXPECT_EQ(g_scanParams.exposureMs[k], before.exposureMs[k]);
    }
    EXPECT_EQ(g_scanParams.whiteRefPlane0, nullptr);
}

TEST_F(CalibSequence, FailedUploadLeavesTheResultsWrittenBack) {
    ASSERT_EQ(Scanner_SetParameter(0, 300, 0, 0, 1000, 10, 16), 1);
    failUploads = true;
    EXPECT_EQ(Calib_RunCalibration(), 0);
    EXPECT_TRUE(ShadingWrites().empty());
    // Write-back comes before the upload, so the offset found is in place even though the call
    // returned 0.
    EXPECT_EQ(g_scanParams.afeOffset[0], OffsetCodeTable[133]);
    EXPECT_NE(g_scanParams.whiteRefPlane0, nullptr);
    // Write-back copies the pointer, not the samples: both structures refer to one buffer, and
    // freeing it through one would leave the other dangling.
    EXPECT_EQ(g_scanParams.whiteRefPlane0, CalibParams.whiteRefPlane0);
    EXPECT_EQ(g_scanParams.whiteRefPlane0[0], 40000);
}

}  // namespace
