// The parameter store: geometry and exposure rows, what GetParameter
// reports, and what each kind of rejected SetParameter leaves in the record.
#include <gtest/gtest.h>

#include <cstdint>

#include "api/TRQScanSDK.h"
#include "api/scan_params.h"
#include "support/library_state.h"

namespace {

// Calls Scanner_SetParameter with chosen resolutions, pixel types and windows, then reads the
// outcome through Scanner_GetParameter and straight from the global g_scanParams. The rejection
// tests together pin the order in which a call takes effect: window and resolution first, then
// pixel type and lineBytes, then geometry, exposures and front-end codes, with the window judged
// last. A call refused at one stage leaves the later values as the previous call set them. The
// tests share that one record, so it is reset around each of them, and some write into it directly
// to show whether a call overwrites a value.
class ScanParamsTest : public ::testing::Test {
protected:
    void SetUp() override { Test_ResetLibraryState(); }
    // Some tests plant values in the global record, such as the address of a local array or a
    // bitsPerChannel of 12. Resetting here as well keeps them from reaching whatever test runs
    // next in the same process.
    void TearDown() override { Test_ResetLibraryState(); }
};

// The -1 defaults act as markers: an output that still holds -1 after a call was not written,
// which is how the tests tell a clean refusal from a partly filled result.
struct Reported {
    std::int32_t resolution = -1;
    std::int32_t width = -1;
    std::int32_t bytesPerLine = -1;
    std::int32_t lines = -1;
    std::int32_t linesPerRead = -1;
};

// Passes the return value through and does not restore the -1 markers first, so a check for
// untouched outputs needs a Reported that no successful call has filled.
int Get(Reported* r) {
    return Scanner_GetParameter(&r->resolution, &r->width, &r->bytesPerLine, &r->lines,
                                &r->linesPerRead);
}

TEST_F(ScanParamsTest, GetParameterFailsUntilAResolutionWasAccepted) {
    Reported r;
    EXPECT_EQ(Get(&r), 0);
    EXPECT_EQ(r.resolution, -1);
    EXPECT_EQ(r.width, -1);
    EXPECT_EQ(r.bytesPerLine, -1);
    EXPECT_EQ(r.lines, -1);
    EXPECT_EQ(r.linesPerRead, -1);

    // A pixel type alone (resolution rejected) is not enough.
    EXPECT_EQ(Scanner_SetParameter(TRQSCAN_GRAY8, 199, 0, 0, 10, 10, 16), 0);
    // The refused call has already put 199 into the record, so a stored resolution must not be
    // taken as proof that there is something to report.
    EXPECT_EQ(Get(&r), 0);
    EXPECT_EQ(r.resolution, -1);
}

// The two sizes have different bases. bytesPerLine follows the requested width, 5100 x 3 = 15300,
// while linesPerRead follows the full raw line, 7776 x 3 = 23328 bytes: 1048576 / 23328 = 44.9,
// cut to 44. Dividing by the delivered line would give 68.
TEST_F(ScanParamsTest, ColorAt600ReportsTheDeliveredLineAndChunkLines) {
    ASSERT_EQ(SetParameter(TRQSCAN_COLOR24, 600, 0, 0, 5100, 7000), 1);
    Reported r;
    ASSERT_EQ(Get(&r), 1);
    EXPECT_EQ(r.resolution, 600);
    EXPECT_EQ(r.width, 5100);
    EXPECT_EQ(r.bytesPerLine, 15300);
    EXPECT_EQ(r.lines, 7000);
    EXPECT_EQ(r.linesPerRead, 44);
    // The export always asks for gamma 1.6.
    EXPECT_EQ(g_scanParams.gammaTenths, 16);
    EXPECT_EQ(g_scanParams.lineBytes, 15300);
}

// fullLineBytes is the raw line of the resolution times the bytes per pixel, for example 5184 x 2
// = 10368 for 16-bit grey at 400 dpi. The expected linesPerRead is 1048576 divided by it, rounded
// down: 101.
struct LineRow {
    std::uint32_t resolution;
    std::int32_t type;
    std::uint32_t fullLineBytes;
    std::int32_t linesPerRead;
};

TEST_F(ScanParamsTest, LinesPerReadForEveryResolutionRowAndPixelType) {
    const LineRow rows[] = {
        {2400, TRQSCAN_COLOR24, 93312, 11}, {2400, TRQSCAN_GRAY8, 31104, 33},
        {2400, TRQSCAN_COLOR48, 186624, 5}, {2400, TRQSCAN_GRAY16, 62208, 16},
        {1200, TRQSCAN_COLOR24, 46656, 22}, {1200, TRQSCAN_GRAY8, 15552, 67},
        {1200, TRQSCAN_COLOR48, 93312, 11}, {1200, TRQSCAN_GRAY16, 31104, 33},
        {600, TRQSCAN_COLOR24, 23328, 44},  {600, TRQSCAN_GRAY8, 7776, 134},
        {600, TRQSCAN_COLOR48, 46656, 22},  {600, TRQSCAN_GRAY16, 15552, 67},
        {400, TRQSCAN_COLOR24, 15552, 67},  {400, TRQSCAN_GRAY8, 5184, 202},
        {400, TRQSCAN_COLOR48, 31104, 33},  {400, TRQSCAN_GRAY16, 10368, 101},
        {300, TRQSCAN_COLOR24, 11664, 89},  {300, TRQSCAN_GRAY8, 3888, 269},
        {300, TRQSCAN_COLOR48, 23328, 44},  {300, TRQSCAN_GRAY16, 7776, 134},
        {200, TRQSCAN_COLOR24, 7776, 134},  {200, TRQSCAN_GRAY8, 2592, 404},
        {200, TRQSCAN_COLOR48, 15552, 67},  {200, TRQSCAN_GRAY16, 5184, 202},
    };
    // The window stays 100 pixels wide throughout, so differences between the rows can come only
    // from resolution and pixel type.
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.resolution << " dpi, type " << row.type);
        ASSERT_EQ(Scanner_SetParameter(row.type, static_cast<std::int32_t>(row.resolution), 0, 0,
                                       100, 10, 16),
                  1);
        EXPECT_EQ(g_scanParams.fullLineBytes, row.fullLineBytes);
        Reported r;
        ASSERT_EQ(Get(&r), 1);
        EXPECT_EQ(r.linesPerRead, row.linesPerRead);
    }
}

// In the rows below, fullLinePixels is three times segmentPixels. sensorMargin is the number of
// pixels skipped at the start of the raw line before offsetX counts.
struct GeometryCase {
    std::int32_t resolution;
    std::int32_t fullLinePixels;
    std::int32_t segmentPixels;
    std::int32_t sensorMargin;
};

// Rows are chosen by lower bound, not by nearest value: 599 stays on the 400 row and 3000 uses the
// 2400 row. The resolution itself is stored as given, so 250 remains 250 while its geometry is
// that of 200.
TEST_F(ScanParamsTest, GeometryIsTheFirstRowTheResolutionReaches) {
    const GeometryCase cases[] = {
        {200, 2592, 864, 170},     {250, 2592, 864, 170},    {299, 2592, 864, 170},
        {300, 3888, 1296, 256},    {400, 5184, 1728, 340},   {599, 5184, 1728, 340},
        {600, 7776, 2592, 511},    {1200, 15552, 5184, 1021}, {2399, 15552, 5184, 1021},
        {2400, 31104, 10368, 2040}, {3000, 31104, 10368, 2040},
        // Compared unsigned: a negative resolution is a very large one.
        {-1, 31104, 10368, 2040},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolution);
        ASSERT_EQ(Scanner_SetParameter(TRQSCAN_GRAY8, c.resolution, 30, 0, 100, 10, 16), 1);
        EXPECT_EQ(g_scanParams.resolution, static_cast<std::uint32_t>(c.resolution));
        EXPECT_EQ(g_scanParams.fullLinePixels, c.fullLinePixels);
        EXPECT_EQ(g_scanParams.segmentPixels, c.segmentPixels);
        EXPECT_EQ(g_scanParams.sensorMargin, c.sensorMargin);
        // The offset of 30 is added to the margin in raw pixels, so at 200 dpi the line starts at
        // 170 + 30 = 200.
        EXPECT_EQ(g_scanParams.startX, c.sensorMargin + 30);
    }
}

struct ExposureCase {
    std::int32_t resolution;
    std::int32_t type;
    float lineTimeMs;
    float exposure[3];
};

// Unlike the geometry, exposures are not picked by range. A resolution without its own row gets
// the same values as 200 and 300 dpi, so 2500 has the 2400 geometry but the 0.387 ms colour line
// time.
TEST_F(ScanParamsTest, ExposureRowMatchesTheResolutionExactly) {
    const ExposureCase cases[] = {
        {2400, TRQSCAN_COLOR24, 4.04f, {3.0f, 3.0f, 3.0f}},
        {2400, TRQSCAN_GRAY16, 12.12f, {3.0f, 3.0f, 3.0f}},
        {1200, TRQSCAN_COLOR48, 2.575f, {1.315f, 1.315f, 0.65f}},
        {1200, TRQSCAN_GRAY16, 7.605f, {1.315f, 1.315f, 0.65f}},
        {600, TRQSCAN_COLOR24, 0.909f, {0.67f, 0.67f, 0.35f}},
        {600, TRQSCAN_GRAY8, 2.727f, {0.67f, 0.67f, 0.35f}},
        {400, TRQSCAN_COLOR24, 1.01f, {0.67f, 0.67f, 0.35f}},
        {400, TRQSCAN_GRAY8, 3.03f, {0.67f, 0.67f, 0.35f}},
        {300, TRQSCAN_COLOR24, 0.387f, {0.35f, 0.33f, 0.16f}},
        {200, TRQSCAN_GRAY8, 1.161f, {0.35f, 0.33f, 0.16f}},
        {250, TRQSCAN_COLOR24, 0.387f, {0.35f, 0.33f, 0.16f}},
        {3000, TRQSCAN_GRAY16, 1.161f, {0.35f, 0.33f, 0.16f}},
        {2500, TRQSCAN_COLOR48, 0.387f, {0.35f, 0.33f, 0.16f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.resolution << " dpi, type " << c.type);
        ASSERT_EQ(Scanner_SetParameter(c.type, c.resolution, 0, 0, 100, 10, 16), 1);
        // Floats are compared exactly here, so a line time reached by arithmetic that rounds
        // differently from the literal would fail.
        EXPECT_EQ(g_scanParams.lineTimeMs, c.lineTimeMs);
        EXPECT_EQ(g_scanParams.maxExposureMs, c.lineTimeMs);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(g_scanParams.exposureMs[i], c.exposure[i]) << "channel " << i;
        }
    }
}

// The codes are first set to values no default uses, so finding 41, 128 and 127 proves the call
// wrote them. The reference pointers must survive: clearing the whole record at the start of a
// call would lose them.
TEST_F(ScanParamsTest, AcceptedCallRestoresFrontEndDefaultsAndKeepsReferencePointers) {
    std::uint16_t reference[4] = {};
    g_scanParams.whiteRefGray = reference;
    g_scanParams.darkRefPlane0 = reference;
    for (int c = 0; c < 3; ++c) {
        g_scanParams.afeGain[c] = 7;
        g_scanParams.afeOffset[c] = 300;
        g_scanParams.afeOffsetIndex[c] = 400;
    }
    ASSERT_EQ(Scanner_SetParameter(TRQSCAN_COLOR48, 1200, 5, 6, 100, 10, 16), 1);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(g_scanParams.afeGain[c], 41);
        EXPECT_EQ(g_scanParams.afeOffset[c], 128);
        EXPECT_EQ(g_scanParams.afeOffsetIndex[c], 127);
    }
    EXPECT_EQ(g_scanParams.whiteRefGray, reference);
    EXPECT_EQ(g_scanParams.darkRefPlane0, reference);
    EXPECT_EQ(g_scanParams.isGray, 0);
    EXPECT_EQ(g_scanParams.bitsPerPixel, 48);
    EXPECT_EQ(g_scanParams.bitsPerChannel, 16);
    EXPECT_EQ(g_scanParams.offsetY, 6);
}

// The pixel type is checked after the window and resolution are stored but before anything is
// derived from them, which leaves 1200 dpi beside the geometry and line time of 600.
TEST_F(ScanParamsTest, RejectedPixelTypeStoresOnlyTheWindowAndResolution) {
    ASSERT_EQ(Scanner_SetParameter(TRQSCAN_COLOR24, 600, 0, 0, 5100, 7000, 16), 1);
    g_scanParams.afeOffset[0] = 99;  // as a calibration would leave it
    for (const std::int32_t type : {2, 5, -1}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(Scanner_SetParameter(type, 1200, 1, 2, 300, 40, 16), 0);
        EXPECT_EQ(g_scanParams.resolution, 1200u);
        EXPECT_EQ(g_scanParams.offsetX, 1);
        EXPECT_EQ(g_scanParams.offsetY, 2);
        EXPECT_EQ(g_scanParams.width, 300);
        EXPECT_EQ(g_scanParams.lines, 40);
        // Pixel type, geometry, codes and exposures are those of the last call.
        EXPECT_EQ(g_scanParams.bitsPerPixel, 24);
        EXPECT_EQ(g_scanParams.lineBytes, 15300);
        EXPECT_EQ(g_scanParams.fullLineBytes, 23328u);
        EXPECT_EQ(g_scanParams.startX, 511);
        EXPECT_EQ(g_scanParams.afeOffset[0], 99);
        EXPECT_EQ(g_scanParams.lineTimeMs, 0.909f);

        // The report mixes both calls. Its bytesPerLine is worked out afresh as 300 x 24 / 8 =
        // 900, although the stored lineBytes is still 15300, and linesPerRead still comes from the
        // old 23328-byte raw line.
        Reported r;
        ASSERT_EQ(Get(&r), 1);
        EXPECT_EQ(r.resolution, 1200);
        EXPECT_EQ(r.width, 300);
        EXPECT_EQ(r.bytesPerLine, 900);  // the previous pixel type's 3 bytes
        EXPECT_EQ(r.lines, 40);
        EXPECT_EQ(r.linesPerRead, 44);
    }
}

// One stage further than a rejected pixel type: lineBytes is already new, 200 x 2 = 400, while the
// raw line and line time remain those of colour at 600. The three values lie below the lowest
// geometry row, 200.
TEST_F(ScanParamsTest, RejectedResolutionStoresThePixelTypeButNotTheGeometry) {
    ASSERT_EQ(Scanner_SetParameter(TRQSCAN_COLOR24, 600, 0, 0, 5100, 7000, 16), 1);
    for (const std::int32_t resolution : {199, 0, 100}) {
        SCOPED_TRACE(resolution);
        EXPECT_EQ(Scanner_SetParameter(TRQSCAN_GRAY16, resolution, 0, 0, 200, 20, 16), 0);
        EXPECT_EQ(g_scanParams.resolution, static_cast<std::uint32_t>(resolution));
        EXPECT_EQ(g_scanParams.isGray, 1);
        EXPECT_EQ(g_scanParams.bitsPerChannel, 16);
        EXPECT_EQ(g_scanParams.lineBytes, 400);
        EXPECT_EQ(g_scanParams.fullLineBytes, 23328u);
        EXPECT_EQ(g_scanParams.sensorMargin, 511);
        EXPECT_EQ(g_scanParams.lineTimeMs, 0.909f);
    }
    // An accepted call replaces the mixture completely; no reset is needed after a rejection.
    EXPECT_EQ(Scanner_SetParameter(TRQSCAN_GRAY8, 200, 0, 0, 200, 20, 16), 1);
    EXPECT_EQ(g_scanParams.fullLinePixels, 2592);
    EXPECT_EQ(g_scanParams.lineTimeMs, 1.161f);
}

// The accepted field serves twice, as the expected return value and as the expected answer of
// Scanner_WindowFits.
struct WindowCase {
    const char* what;
    std::int32_t resolution;
    std::int32_t offsetX;
    std::int32_t offsetY;
    std::int32_t width;
    std::int32_t lines;
    int accepted;
};

// For the vertical limit at 600 dpi, one line is 8 offset units: 1360 + 8021 x 8 = 65528 still
// fits in 16 bits, while 8022 gives 65536 and would wrap to 0.
TEST_F(ScanParamsTest, WindowMustLieInsideTheRawLineOfItsResolution) {
    // Usable pixels: 7776 - 511 = 7265 at 600 dpi, 2592 - 170 = 2422 at 200,
    // 31104 - 2040 = 29064 at 2400.
    const WindowCase cases[] = {
        {"whole usable line at 600", 600, 0, 0, 7265, 1, 1},
        {"ends on the last pixel", 600, 265, 10, 7000, 5, 1},
        {"one pixel too wide", 600, 0, 0, 7266, 1, 0},
        {"offset pushes it out", 600, 266, 0, 7000, 1, 0},
        {"whole usable line at 2400", 2400, 0, 0, 29064, 1, 1},
        {"too wide at 200", 200, 0, 0, 2423, 1, 0},
        {"negative offsetX", 600, -1, 0, 100, 1, 0},
        {"negative offsetY", 600, 0, -1, 100, 1, 0},
        {"no pixel", 600, 0, 0, 0, 1, 0},
        {"negative width", 600, 0, 0, -5, 1, 0},
        {"no line", 600, 0, 0, 100, 0, 0},
        {"negative lines", 600, 0, 0, 100, -3, 0},
        {"sum would overflow", 600, 0x7FFFFFFF, 0, 0x7FFFFFFF, 1, 0},
        // The scan's 16-bit start offset must not wrap: 1360 + y x 4800 / 600
        // at 600 dpi, 0 + y x 4800 / 2400 at 2400, 860 + y x 2400 / 300 at 300.
        // Only the top counts: a long window from a reachable top is scanned.
        {"top on the bed at 600", 600, 0, 8000, 100, 21, 1},
        {"last top before the wrap at 600", 600, 0, 8021, 100, 1, 1},
        {"top beyond the wrap at 600", 600, 0, 8022, 100, 1, 0},
        {"top beyond the wrap at 600, a few lines", 600, 0, 8100, 100, 10, 0},
        {"long window at 600", 600, 0, 0, 100, 8100, 1},
        {"long window at 1200", 1200, 0, 0, 100, 16100, 1},
        {"long window at 2400", 2400, 0, 0, 100, 32768, 1},
        {"last top before the wrap at 2400", 2400, 0, 32767, 100, 1, 1},
        {"top beyond the wrap at 2400", 2400, 0, 33500, 100, 10, 0},
        {"long window from low on the bed at 300", 300, 0, 7000, 100, 1200, 1},
        {"top beyond the wrap at 300", 300, 0, 8085, 100, 1, 0},
        {"lines would overflow", 600, 0, 0x7FFFFFFF, 100, 0x7FFFFFFF, 0},
    };
    // The overflow rows catch sums done in 32 bits. There 511 + 0x7FFFFFFF + 0x7FFFFFFF wraps to
    // 509, which would pass as inside the 7776-pixel line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Scanner_SetParameter(TRQSCAN_COLOR24, c.resolution, c.offsetX, c.offsetY,
                                       c.width, c.lines, 16),
                  c.accepted);
        // A rejected call leaves its values behind, so the record alone must give the same verdict
        // as the call did.
        EXPECT_EQ(Scanner_WindowFits(&g_scanParams), c.accepted == 1);
    }
}

// The window misses by 35 pixels: 511 + 300 + 7000 = 7811 against 7776. The planted exposure and
// offset show that both were rewritten before the window was refused.
TEST_F(ScanParamsTest, RejectedWindowLeavesTheWholeCallStored) {
    ASSERT_EQ(Scanner_SetParameter(TRQSCAN_GRAY8, 2400, 0, 0, 100, 10, 16), 1);
    g_scanParams.exposureMs[0] = 9.0f;
    g_scanParams.afeOffset[2] = 5;

    EXPECT_EQ(Scanner_SetParameter(TRQSCAN_COLOR24, 600, 300, 7, 7000, 50, 16), 0);
    // Every value of the call is in the record, as after an accepted call...
    EXPECT_EQ(g_scanParams.resolution, 600u);
    EXPECT_EQ(g_scanParams.offsetX, 300);
    EXPECT_EQ(g_scanParams.offsetY, 7);
    EXPECT_EQ(g_scanParams.width, 7000);
    EXPECT_EQ(g_scanParams.lines, 50);
    EXPECT_EQ(g_scanParams.isGray, 0);
    EXPECT_EQ(g_scanParams.lineBytes, 21000);
    EXPECT_EQ(g_scanParams.startX, 811);
    EXPECT_EQ(g_scanParams.fullLineBytes, 23328u);
    EXPECT_EQ(g_scanParams.exposureMs[0], 0.67f);
    EXPECT_EQ(g_scanParams.afeOffset[2], 128);
    // ...and the window is marked as one no scan may use.
    EXPECT_FALSE(Scanner_WindowFits(&g_scanParams));
    Reported r;
    ASSERT_EQ(Get(&r), 1);
    EXPECT_EQ(r.bytesPerLine, 21000);
    EXPECT_EQ(r.linesPerRead, 44);
}

// All five pointers have to be checked before the first store. The second call leaves out only the
// last one, so checking each pointer just before writing it would already have filled the other
// four.
TEST_F(ScanParamsTest, GetParameterWritesNothingForAMissingOutput) {
    ASSERT_EQ(Scanner_SetParameter(TRQSCAN_GRAY8, 300, 0, 0, 100, 10, 16), 1);
    Reported r;
    EXPECT_EQ(Scanner_GetParameter(&r.resolution, &r.width, nullptr, &r.lines, &r.linesPerRead), 0);
    EXPECT_EQ(GetParameter(&r.resolution, &r.width, &r.bytesPerLine, &r.lines, nullptr), 0);
    EXPECT_EQ(r.resolution, -1);
    EXPECT_EQ(r.width, -1);
    EXPECT_EQ(r.bytesPerLine, -1);
    EXPECT_EQ(r.lines, -1);
}

// The value 12 is forced into an otherwise accepted record. The refusal must come before any
// output is written, not when the bytes per line are worked out halfway through.
TEST_F(ScanParamsTest, GetParameterRefusesAnUnknownSampleLayout) {
    ASSERT_EQ(Scanner_SetParameter(TRQSCAN_GRAY8, 300, 0, 0, 100, 10, 16), 1);
    g_scanParams.bitsPerChannel = 12;
    Reported r;
    EXPECT_EQ(Get(&r), 0);
    EXPECT_EQ(r.resolution, -1);
    EXPECT_EQ(r.linesPerRead, -1);
}

}  // namespace
