// Whole scans on the simulated scanner, driven through the exports as a host
// drives them, judged by the image: sizes for every pixel type and
// resolution, the calibration's targets, flat field, geometry, line order,
// tone, abort and stop in mid-page. After every scan the carriage must be
// home, the cache file gone and the device must have seen no protocol
// violation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "acquisition/line_cache.h"
#include "acquisition/readout.h"
#include "api/TRQScanSDK.h"
#include "api/scan_params.h"
#include "calibration/builders.h"
#include "calibration/calibration.h"
#include "controller/asic.h"
#include "simulator/sim_device.h"
#include "support/env.h"
#include "support/host_scan.h"
#include "support/library_state.h"
#include "support/scratch_temp_dir.h"
#include "transport/usb.h"

namespace {

std::filesystem::path g_tempDir;

constexpr std::int32_t kPageWidth = 2480;  // built-in page, columns at 300 dpi

class ScanE2eTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_tempDir = Test_UseScratchTempDir("scan-e2e");
        Test_SetEnv("TRQSCAN_DEVICE", "sim");
    }
    void SetUp() override {
        Test_ResetLibraryState();
        ASSERT_EQ(LoadDriver(), 1);
    }
    void TearDown() override { Test_ResetLibraryState(); }

    // Scans and checks what must hold after every scan.
    HostScanResult Scan(const HostScanRequest& request) {
        HostScanResult result = Test_HostScan(request);
        EXPECT_EQ(result.setParameter, 1);
        EXPECT_EQ(result.startScan, 1);
        if (request.stop) {
            EXPECT_EQ(result.stopScan, 1);
            ExpectIdle();
        }
        return result;
    }

    static void ExpectIdle() {
        SimDevice* device = Sim_ActiveDevice();
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->CarriageSteps(), 0.0);
        EXPECT_FALSE(device->IsOpen());
        EXPECT_EQ(device->Violations().Total(), 0);
        EXPECT_FALSE(std::filesystem::exists(g_tempDir / kCacheFileName));
    }
};

// Mean of one channel over a block of delivered 8-bit pixels.
double BlockMean(const HostScanResult& scan, std::int32_t channels, std::int32_t channel,
                 std::int32_t firstLine, std::int32_t lineCount, std::int32_t firstPixel,
                 std::int32_t pixelCount) {
    double sum = 0.0;
    for (std::int32_t y = firstLine; y < firstLine + lineCount; ++y) {
        for (std::int32_t x = firstPixel; x < firstPixel + pixelCount; ++x) {
            sum += scan.image[static_cast<std::size_t>(y) * scan.bytesPerLine +
                              static_cast<std::size_t>(x) * channels + channel];
        }
    }
    return sum / (static_cast<double>(lineCount) * pixelCount);
}

// Page row of a delivered Gray8 or Color24 line from the code cells down the
// page's left margin; -1 when the start cell is not dark.
std::int32_t DecodeRow(const std::uint8_t* line, std::int32_t channels, std::uint32_t dpi,
                       std::int32_t offsetX) {
    auto sample = [&](double pageColumn) {
        const auto x = static_cast<std::int32_t>(pageColumn * dpi / 300.0) - offsetX;
        return line[static_cast<std::size_t>(x) * channels + (channels == 3 ? 1 : 0)];
    };
    constexpr std::uint8_t kDarkBelow = 100;
    if (sample(kSimCodeFirstColumn + kSimCodeCellWidth / 2.0) >= kDarkBelow) {
        return -1;
    }
    std::int32_t row = 0;
    for (int bit = 0; bit < kSimCodeBits; ++bit) {
        const double centre = kSimCodeFirstColumn + kSimCodeCellWidth * (bit + 1) +
                              kSimCodeCellWidth / 2.0;
        row = row * 2 + (sample(centre) < kDarkBelow ? 1 : 0);
    }
    return row;
}

struct TypeCase {
    std::int32_t type;
    std::int32_t bytesPerPixel;
};

TEST_F(ScanE2eTest, EveryPixelTypeAtEveryResolution) {
    for (const TypeCase t : {TypeCase{TRQSCAN_COLOR24, 3}, TypeCase{TRQSCAN_GRAY8, 1},
                             TypeCase{TRQSCAN_COLOR48, 6}, TypeCase{TRQSCAN_GRAY16, 2}}) {
        for (const std::int32_t dpi : {200, 300, 600, 1200, 2400}) {
            SCOPED_TRACE("type " + std::to_string(t.type) + " at " + std::to_string(dpi));
            HostScanRequest request;
            request.type = t.type;
            request.resolution = dpi;
            // White paper low on the page (page rows 2400 to 3505).
            request.offsetX = 2 * dpi;
            request.offsetY = 2600 * dpi / 300;
            request.width = 40;
            request.lines = 6;
            const HostScanResult scan = Scan(request);
            EXPECT_EQ(scan.bytesPerLine, 40 * t.bytesPerPixel);
            EXPECT_EQ(scan.failedReads, 0);
            EXPECT_EQ(scan.linesDelivered, 6);
            ASSERT_EQ(scan.image.size(), static_cast<std::size_t>(6 * 40 * t.bytesPerPixel));
            // White paper: every sample near the top of its range (16-bit
            // samples low byte first).
            const bool wide = t.bytesPerPixel % 2 == 0;
            double sum = 0.0;
            double low = 65535.0;
            const std::size_t samples = scan.image.size() / (wide ? 2 : 1);
            for (std::size_t i = 0; i < samples; ++i) {
                const double value = wide ? (scan.image[2 * i] | scan.image[2 * i + 1] << 8) / 257.0
                                          : scan.image[i];
                sum += value;
                low = std::min(low, value);
            }
            EXPECT_GT(sum / samples, 200.0);
            EXPECT_GT(low, 150.0);
        }
    }
}

// Black level and peak as the calibration measures them, taken again with the
// codes and exposures it settled on.
TEST_F(ScanE2eTest, CalibrationReachesItsTargets) {
    for (const std::int32_t dpi : {300, 600}) {
        SCOPED_TRACE(dpi);
        HostScanRequest request;
        request.resolution = dpi;
        request.width = 16;
        request.lines = 2;
        Scan(request);

        ScanParams check = CalibParams;
        check.isGray = 0;
        check.bitsPerPixel = 24;
        check.bitsPerChannel = 8;
        check.lines = 1;
        check.lineBytes = check.width * 3;
        check.fullLineBytes = static_cast<std::uint32_t>(check.fullLinePixels) * 3;
        ASSERT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
        ASSERT_EQ(Asic_Initialize(), 1);
        std::vector<std::uint8_t> line(check.fullLineBytes);

        // Lamp off: black level of plane 2's measurement window.
        ASSERT_EQ(Asic_SetLamp(0, 0), 1);
        ASSERT_EQ(Calib_SetupStationaryScan(1, 0, 0, &check), 1);
        ASSERT_EQ(Asic_BeginReadout(), 1);
        ASSERT_EQ(Asic_ReadLines(line.data(), 1), 1);
        ASSERT_EQ(Asic_EndReadout(), 1);
        const std::int32_t third = check.fullLinePixels / 3;
        const auto n = static_cast<std::int32_t>(third * 0.8);
        for (int k = 0; k < 3; ++k) {
            std::uint64_t sum = 0;
            for (std::int32_t i = 200; i < n; ++i) {
                sum += line[static_cast<std::size_t>(2 * check.fullLinePixels + 3 * i + k)];
            }
            const auto level = sum / static_cast<std::uint64_t>(n - 200);
            EXPECT_GE(level, 6u) << "byte " << k;
            EXPECT_LE(level, 7u) << "byte " << k;
        }

        // Lamp on over the calibration strip: peak block average per channel.
        ASSERT_EQ(Asic_MoveCarriage(800.0, dpi <= 300 ? 225 : 250, 1), 1);
        Asic_WaitMotorIdle();
        ASSERT_EQ(Asic_SetLamp(0, 1), 1);
        ASSERT_EQ(Calib_SetupStationaryScan(1, 0, 0, &check), 1);
        ASSERT_EQ(Asic_BeginReadout(), 1);
        ASSERT_EQ(Asic_ReadLinesPostProcessed(line.data(), 1), 1);
        ASSERT_EQ(Asic_EndReadout(), 1);
        const std::int32_t v = check.width / 351;
        for (int k = 0; k < 3; ++k) {
            std::uint32_t peak = 0;
            for (std::int32_t block = 0; block < 351; ++block) {
                std::uint32_t sum = 0;
                for (std::int32_t p = 0; p < v; ++p) {
                    sum += line[static_cast<std::size_t>(3 * (check.startX + block * v + p) + k)];
                }
                peak = std::max(peak, sum / static_cast<std::uint32_t>(v));
            }
            EXPECT_GE(peak, 170u) << "channel " << k;
            EXPECT_LE(peak, 180u) << "channel " << k;
        }
        Asic_ParkCarriage();
        Usb_CloseDevice();
        ExpectIdle();
    }
}

// One full-width colour page top at 300 dpi: the flat grey band, the wedge
// and the line code.
TEST_F(ScanE2eTest, PageTopAt300Dpi) {
    HostScanRequest request;
    request.resolution = 300;
    request.width = kPageWidth;
    request.lines = 1050;
    const HostScanResult scan = Scan(request);
    ASSERT_EQ(scan.linesDelivered, request.lines);

    std::vector<std::int32_t> rows(request.lines);
    for (std::int32_t y = 0; y < request.lines; ++y) {
        rows[y] = DecodeRow(&scan.image[static_cast<std::size_t>(y) * scan.bytesPerLine], 3, 300, 0);
    }
    // Every line in order: one page row per line at the page's own resolution.
    std::int32_t firstCoded = 0;
    while (firstCoded < request.lines && rows[firstCoded] < 3) {
        ++firstCoded;
    }
    ASSERT_LT(firstCoded, 20);
    for (std::int32_t y = firstCoded + 1; y < request.lines; ++y) {
        EXPECT_EQ(rows[y], rows[y - 1] + 1) << "line " << y;
    }
    auto lineOfRow = [&](std::int32_t row) { return row - rows[firstCoded] + firstCoded; };

    // Flat field: column means across the grey band, rows 580 to 740, columns
    // 100 to 2420 of the page, in groups of 8 columns.
    const std::int32_t bandLine = lineOfRow(580);
    for (int channel = 0; channel < 3; ++channel) {
        std::vector<double> groups;
        for (std::int32_t x = 100; x + 8 <= 2420; x += 8) {
            groups.push_back(BlockMean(scan, 3, channel, bandLine, 160, x, 8));
        }
        const double mean = std::accumulate(groups.begin(), groups.end(), 0.0) / groups.size();
        const auto [lo, hi] = std::minmax_element(groups.begin(), groups.end());
        const double deviation = std::max(mean - *lo, *hi - mean) / mean;
        std::printf("flat field, channel %d: mean %.2f, largest deviation %.3f %%\n", channel,
                    mean, deviation * 100.0);
        EXPECT_LT(deviation, 0.01) << "channel " << channel;
    }

    // Tone: the 16 wedge steps rise, and follow the gamma 1.6 curve scaled to
    // the page white.
    const std::int32_t wedgeLine = lineOfRow(80);
    const double white = BlockMean(scan, 3, 1, lineOfRow(850), 100, 1000, 200);
    std::vector<double> steps;
    for (int i = 0; i < 16; ++i) {
        steps.push_back(BlockMean(scan, 3, 1, wedgeLine, 120, 80 + 145 * i + 40, 65));
    }
    for (int i = 1; i < 16; ++i) {
        EXPECT_GT(steps[i], steps[i - 1] + 2.0) << "step " << i;
    }
    for (int i = 1; i < 16; ++i) {
        const double expected = white * std::pow(i / 15.0, 1.0 / 1.6);
        EXPECT_NEAR(steps[i], expected, 10.0) << "step " << i;
    }
}

TEST_F(ScanE2eTest, PageEdgesLandWhereTheWindowPredicts) {
    for (const std::int32_t dpi : {200, 300, 600, 1200, 2400}) {
        SCOPED_TRACE(dpi);
        const double scale = dpi / 300.0;
        // The page's 3-column dark border: columns 0 to 3 (the page's left
        // edge lies under pixel 0 of offsetX 0, paper follows) and 2477 to
        // 2480 (paper before, the white lid after the page's right edge).
        struct Edge {
            std::int32_t offsetX;
            double darkFrom;  // page columns of the border
            double darkTo;
            double widthColumns;  // page columns the window spans
        };
        const auto rightWindow = static_cast<std::int32_t>(2470 * scale);
        for (const Edge edge : {Edge{0, 0.0, 3.0, 7.0}, Edge{rightWindow, 2477.0, 2480.0, 14.0}}) {
            SCOPED_TRACE(edge.offsetX);
            HostScanRequest request;
            request.type = TRQSCAN_GRAY8;
            request.resolution = dpi;
            request.offsetX = edge.offsetX;
            request.offsetY = static_cast<std::int32_t>(2600 * scale);  // white rows
            request.width = static_cast<std::int32_t>(edge.widthColumns * scale);
            request.lines = 4;
            const HostScanResult scan = Scan(request);
            ASSERT_EQ(scan.linesDelivered, request.lines);
            // The first run of dark pixels of the middle line, by a threshold
            // half-way between its darkest and brightest pixel.
            const std::uint8_t* line = &scan.image[2 * static_cast<std::size_t>(scan.bytesPerLine)];
            const auto [lo, hi] = std::minmax_element(line, line + request.width);
            ASSERT_GT(*hi - *lo, 100);
            const int threshold = (*lo + *hi) / 2;
            std::int32_t first = 0;
            while (first < request.width && line[first] >= threshold) {
                ++first;
            }
            std::int32_t end = first;
            while (end < request.width && line[end] < threshold) {
                ++end;
            }
            EXPECT_NEAR(first, edge.darkFrom * scale - edge.offsetX, 1.0);
            EXPECT_NEAR(end, edge.darkTo * scale - edge.offsetX, 1.0);
        }
    }
}

TEST_F(ScanE2eTest, LineCodeInOrderAt600Dpi) {
    HostScanRequest request;
    request.type = TRQSCAN_GRAY8;
    request.resolution = 600;
    request.offsetY = 40;
    request.width = 140;
    request.lines = 200;
    const HostScanResult scan = Scan(request);
    ASSERT_EQ(scan.linesDelivered, request.lines);
    std::int32_t previous = -1;
    for (std::int32_t y = 0; y < request.lines; ++y) {
        const std::int32_t row =
            DecodeRow(&scan.image[static_cast<std::size_t>(y) * scan.bytesPerLine], 1, 600, 0);
        // Two lines per page row; the top edge lies at line 0 of offsetY 0.
        EXPECT_NEAR(row, (request.offsetY + y) / 2, 1) << "line " << y;
        EXPECT_GE(row, previous);
        previous = row;
    }
}

// A window that starts on the bed may reach past an A4 length: 8100 lines at
// 600 dpi (13.5 in) scan whole, and the carriage comes home.
TEST_F(ScanE2eTest, LongWindowFromTheTopScansWhole) {
    HostScanRequest request;
    request.type = TRQSCAN_GRAY8;
    request.resolution = 600;
    request.width = 64;
    request.lines = 8100;
    const HostScanResult scan = Scan(request);
    EXPECT_EQ(scan.failedReads, 0);
    EXPECT_EQ(scan.linesDelivered, request.lines);
}

// Answers 0 once the first request is complete.
std::int32_t AbortingProgress(std::uint32_t progress, std::uint16_t total) {
    EXPECT_EQ(total, 100);
    return progress == 100 ? 0 : 1;
}

TEST_F(ScanE2eTest, AbortThroughProgressFunction) {
    HostScanRequest request;
    request.type = TRQSCAN_COLOR24;
    request.resolution = 300;
    request.width = 200;
    request.lines = 89 * 6;
    request.progress = AbortingProgress;
    const HostScanResult scan = Scan(request);
    // Every call still succeeds; after the abort nothing more is copied.
    EXPECT_EQ(scan.failedReads, 0);
    EXPECT_EQ(scan.reads, 6);
    const auto lineBytes = static_cast<std::size_t>(scan.bytesPerLine);
    const auto nonzero = [&](std::int32_t y) {
        return std::any_of(scan.image.begin() + y * lineBytes, scan.image.begin() + (y + 1) * lineBytes,
                           [](std::uint8_t b) { return b != 0; });
    };
    EXPECT_TRUE(nonzero(0));
    EXPECT_FALSE(nonzero(89 * 2));
    EXPECT_FALSE(nonzero(request.lines - 1));
}

TEST_F(ScanE2eTest, StopInMidPageThenScanAgainWithoutSetParameter) {
    HostScanRequest request;
    request.type = TRQSCAN_COLOR24;
    request.resolution = 300;
    request.width = 300;
    request.lines = 89 * 5;
    ASSERT_EQ(SetParameter(request.type, request.resolution, 0, 0, request.width, request.lines), 1);
    ASSERT_EQ(StartScan(nullptr), 1);
    std::vector<std::uint8_t> chunk(89 * 900);
    std::int32_t read = 0;
    ASSERT_EQ(ReadScanData(chunk.data(), 89, &read, 0), 1);
    EXPECT_EQ(read, 89);
    EXPECT_EQ(StopScan(), 1);
    ExpectIdle();
    EXPECT_EQ(ReadScanData(chunk.data(), 89, &read, 0), 0);

    // The second scan keeps the parameters (and the first calibration's
    // codes and exposures as its starting point) and reads a full page.
    ASSERT_EQ(StartScan(nullptr), 1);
    std::vector<std::uint8_t> page(static_cast<std::size_t>(request.lines) * 900);
    for (std::int32_t y = 0; y < request.lines; y += 89) {
        ASSERT_EQ(ReadScanData(page.data() + y * 900, 89, &read, 0), 1);
    }
    EXPECT_EQ(StopScan(), 1);
    ExpectIdle();
}

TEST_F(ScanE2eTest, StartScanAgainWithoutStopScan) {
    ASSERT_EQ(SetParameter(TRQSCAN_GRAY8, 300, 0, 0, 200, 269 * 3), 1);
    ASSERT_EQ(StartScan(nullptr), 1);
    std::vector<std::uint8_t> page(269 * 3 * 200);
    std::int32_t read = 0;
    ASSERT_EQ(ReadScanData(page.data(), 269, &read, 0), 1);
    // The first scan's acquisition is still running; starting again ends it.
    ASSERT_EQ(StartScan(nullptr), 1);
    for (std::int32_t y = 0; y < 269 * 3; y += 269) {
        ASSERT_EQ(ReadScanData(page.data() + y * 200, 269, &read, 0), 1);
    }
    EXPECT_EQ(StopScan(), 1);
    ExpectIdle();
}

// After an abnormal end the carriage may be anywhere: the scan brings it home
// before calibrating, and the image is the one a scan from home gives.
TEST_F(ScanE2eTest, CarriageLeftAwayFromHomeIsBroughtBackFirst) {
    HostScanRequest request;
    request.type = TRQSCAN_GRAY8;
    request.resolution = 300;
    request.width = 400;
    request.lines = 300;
    std::vector<std::uint8_t> reference;
    for (const double start : {0.0, 300.0, 5000.0}) {
        SCOPED_TRACE(testing::Message() << "carriage at " << start << " steps");
        Test_ResetLibraryState();  // a fresh simulated scanner, same seed
        ASSERT_EQ(LoadDriver(), 1);
        ASSERT_EQ(TestEntry(1), 1);  // the device exists from its first open
        ASSERT_NE(Sim_ActiveDevice(), nullptr);
        Sim_ActiveDevice()->SetCarriageSteps(start);
        const HostScanResult scan = Scan(request);
        ASSERT_EQ(scan.linesDelivered, request.lines);
        if (start == 0.0) {
            reference = scan.image;
        } else {
            EXPECT_TRUE(scan.image == reference);
        }
    }
}

}  // namespace
