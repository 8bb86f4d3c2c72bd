// The offset code table and the two measurements of the offset and exposure
// searches: black levels of a raw line and exposure peaks of block averages.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "calibration/calibration.h"

namespace {

TEST(CalibOffsetCodeTable, RunsDownFrom255ThenUpFrom256) {
    EXPECT_EQ(OffsetCodeTable[0], 255);
    EXPECT_EQ(OffsetCodeTable[127], 128);
    EXPECT_EQ(OffsetCodeTable[255], 0);
    EXPECT_EQ(OffsetCodeTable[256], 256);
    EXPECT_EQ(OffsetCodeTable[511], 511);
    for (std::size_t i = 1; i < 256; ++i) {
        ASSERT_EQ(OffsetCodeTable[i], OffsetCodeTable[i - 1] - 1) << i;
    }
    for (std::size_t i = 257; i < 512; ++i) {
        ASSERT_EQ(OffsetCodeTable[i], OffsetCodeTable[i - 1] + 1) << i;
    }
}

// Raw 24-bit line of three planes of W bytes; triplet t of plane 2 at 2W + 3t.
struct RawLine {
    std::int32_t pixels;
    std::vector<std::uint8_t> bytes;
    explicit RawLine(std::int32_t w) : pixels(w), bytes(3 * static_cast<std::size_t>(w), 255) {}
    void SetTriplet(std::int32_t t, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
        const std::size_t at = 2 * static_cast<std::size_t>(pixels) + 3 * static_cast<std::size_t>(t);
        bytes[at] = b0;
        bytes[at + 1] = b1;
        bytes[at + 2] = b2;
    }
};

TEST(CalibBlackLevels, ChannelsComeFromTripletBytes201) {
    RawLine line(3888);
    for (std::int32_t t = 200; t < 1036; ++t) {
        line.SetTriplet(t, 10, 20, 30);
    }
    std::uint8_t levels[3] = {};
    Calib_MeasureBlackLevels(line.bytes.data(), static_cast<std::uint32_t>(line.bytes.size()), 3888, levels);
    EXPECT_EQ(levels[0], 30);
    EXPECT_EQ(levels[1], 10);
    EXPECT_EQ(levels[2], 20);
}

// The window is triplets 200 .. n - 1 with n = trunc(W / 3 * 0.8). Its
// triplets hold 7 except the last, which holds 6: the sum is 7C - 1 for C
// triplets, so the level is 6 exactly when the window and divisor are right;
// one more triplet (255 outside) or one fewer gives 7 or more.
TEST(CalibBlackLevels, WindowOfEachCalibrationGeometry) {
    struct Case {
        std::int32_t pixels;
        std::int32_t triplets;
    };
    for (const Case c : {Case{3888, 836}, Case{7776, 1873}, Case{15552, 3947}, Case{31104, 8094}}) {
        SCOPED_TRACE(c.pixels);
        RawLine line(c.pixels);
        const std::int32_t n = 200 + c.triplets;
        for (std::int32_t t = 200; t < n; ++t) {
            line.SetTriplet(t, 7, 7, 7);
        }
        line.SetTriplet(n - 1, 6, 6, 6);
        std::uint8_t levels[3] = {};
        Calib_MeasureBlackLevels(line.bytes.data(), static_cast<std::uint32_t>(line.bytes.size()),
                                 c.pixels, levels);
        EXPECT_EQ(levels[0], 6);
        EXPECT_EQ(levels[1], 6);
        EXPECT_EQ(levels[2], 6);
    }
}

TEST(CalibBlackLevels, LineTooShortForTheWindowMeasuresZero) {
    RawLine line(3888);
    std::uint8_t levels[3] = {9, 9, 9};
    Calib_MeasureBlackLevels(line.bytes.data(), 2 * 3888 + 3 * 1000, 3888, levels);
    EXPECT_EQ(levels[0], 0);
    Calib_MeasureBlackLevels(line.bytes.data(), static_cast<std::uint32_t>(line.bytes.size()), 600, levels);
    EXPECT_EQ(levels[1], 0);
}

// Lines of 24-bit pixels in sensor order, all bytes 100; pixels just outside
// the measured span hold 255.
struct PixelLines {
    std::int32_t pixels;
    std::vector<std::uint8_t> bytes;
    PixelLines(std::int32_t w, std::int32_t lines)
        : pixels(w), bytes(3 * static_cast<std::size_t>(w) * lines, 100) {}
    std::uint8_t* At(std::int32_t line, std::int32_t p) {
        return &bytes[3 * (static_cast<std::size_t>(line) * pixels + p)];
    }
};

TEST(CalibPeaks, LargestBlockAverageOfEachBytePositionOverAllLines) {
    // 300 dpi calibration: startX 267, width 3596, blocks of 10 pixels.
    PixelLines lines(3888, 2);
    for (std::int32_t j = 0; j < 2; ++j) {
        for (std::uint8_t* b : {lines.At(j, 266), lines.At(j, 267 + 3510)}) {
            b[0] = b[1] = b[2] = 255;
        }
    }
    // Last block of line 1: byte 0 averages 179.9 (1799 / 10), byte 1 170.
    for (std::int32_t p = 267 + 3500; p < 267 + 3510; ++p) {
        lines.At(1, p)[0] = 180;
        lines.At(1, p)[1] = 170;
    }
    lines.At(1, 267 + 3500)[0] = 179;
    // A single bright pixel in the first block of line 0 lifts its average of byte 2 to 110.
    lines.At(0, 267)[2] = 200;
    std::uint8_t peaks[3] = {};
    Calib_MeasurePeaks(lines.bytes.data(), 3 * 3888, 2, 267, 3596, peaks);
    EXPECT_EQ(peaks[0], 179);
    EXPECT_EQ(peaks[1], 170);
    EXPECT_EQ(peaks[2], 110);
}

TEST(CalibPeaks, BlocksOutsideTheLineAreNotRead) {
    PixelLines lines(100, 1);
    std::uint8_t peaks[3] = {1, 1, 1};
    Calib_MeasurePeaks(lines.bytes.data(), 300, 1, 0, 350, peaks);  // blocks of 0 pixels
    EXPECT_EQ(peaks[0], 0);
    Calib_MeasurePeaks(lines.bytes.data(), 300, 1, 90, 3510, peaks);  // only the first block fits
    EXPECT_EQ(peaks[0], 100);
    Calib_MeasurePeaks(lines.bytes.data(), 300, 1, 95, 3510, peaks);  // none fits
    EXPECT_EQ(peaks[1], 0);
}

}  // namespace
