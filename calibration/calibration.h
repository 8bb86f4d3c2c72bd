// Calibration: analogue front-end offsets, exposure times, white and dark
// shading references, the shading tables and the sequence that runs them all
// before every scan. Every operation returns 1 for success and 0 for failure.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "api/scan_params.h"

// ---------------------------------------------------------------------------
// Offsets and exposures (calibration/offsets_exposure.cpp)

// Search index -> front-end offset code: 255 .. 0 for indices 0 .. 255, then
// the index itself for 256 .. 511. Going up the index lowers the black level.
inline constexpr std::array<std::uint16_t, 512> OffsetCodeTable = [] {
    std::array<std::uint16_t, 512> table{};
    for (std::uint16_t i = 0; i < 512; ++i) {
        table[i] = static_cast<std::uint16_t>(i < 256 ? 255 - i : i);
    }
    return table;
}();

constexpr int kCalibMaxPasses = 15;

// How the last offset or exposure search ended: the scans it made (1 to 15)
// and, per channel, the level (black level or peak) of the scan that ended the
// channel's search, or the last level measured when it never got there.
struct CalibSearchOutcome {
    std::int32_t passes = 0;
    std::uint8_t level[3] = {0, 0, 0};
};
extern CalibSearchOutcome g_offsetSearch;
extern CalibSearchOutcome g_exposureSearch;

// Reads `lines` lines of the running calibration scan into buffer, in the
// controller's order or de-interleaved into sensor order. The read is sized
// by the programmed raw line (g_rawLineBytes); 0 without reading when the
// buffer cannot hold it.
int Calib_ReadScanLines(std::vector<std::uint8_t>* buffer, std::int32_t lines, bool sensorOrder);

// Black level of the three channels of one raw 24-bit line (channel order:
// triplet byte 2, 0, 1), averaged over the measurement window of plane 2.
// All three are 0 when the line cannot hold the window.
void Calib_MeasureBlackLevels(const std::uint8_t* line, std::uint32_t lineBytes,
                              std::int32_t fullLinePixels, std::uint8_t levels[3]);
// Largest block average of each byte position over 351 blocks of width / 351
// pixels from startX, over all lines of 24-bit pixels in sensor order. Blocks
// that do not lie wholly inside a line are not measured.
void Calib_MeasurePeaks(const std::uint8_t* data, std::uint32_t lineBytes, std::int32_t lines,
                        std::int32_t startX, std::int32_t width, std::uint8_t peaks[3]);

// Black levels to 6..7 with the lamp off; exposures to peaks of 170..180 with
// the lamp on. Both fail when the line buffer cannot be allocated or a step of
// a pass (lamp, set-up, read-out, wait) fails.
int Calib_CalibrateOffsets(ScanParams* params);
int Calib_CalibrateExposure(ScanParams* params);

// ---------------------------------------------------------------------------
// Shading references (calibration/references.cpp)

// Plain means of every sample position over `lines` raw 16-bit lines of
// `count` positions per plane. 0 (nothing written) when lines is 0.
int Calib_MeanColorColumns(const std::uint8_t* data, std::uint16_t* plane1, std::uint16_t* plane2,
                           std::uint16_t* plane0, std::uint32_t count, std::uint32_t lines);
int Calib_MeanGrayColumns(const std::uint8_t* data, std::uint16_t* result, std::uint32_t count,
                          std::uint32_t lines);
// Trimmed means: per position, skip the (3 x lines - 3 x kept) / 4 smallest
// samples and average the next `kept`. 0 when the work arrays cannot be
// allocated or kept is 0 or above lines (nothing written then).
int Calib_TrimmedMeanColorColumns(const std::uint8_t* data, std::uint16_t* plane1,
                                  std::uint16_t* plane2, std::uint16_t* plane0,
                                  std::uint32_t count, std::uint32_t lines, std::uint32_t kept);
int Calib_TrimmedMeanGrayColumns(const std::uint8_t* data, std::uint16_t* result,
                                 std::uint32_t count, std::uint32_t lines, std::uint32_t kept);

// Ways to compute the means: the plain scalar one, which defines the results,
// and SIMD ones for x86-64 that give the same results. The functions above use
// the fastest this machine runs.
enum class CalibMeansPath { kScalar, kSse2, kAvx2 };
bool Calib_MeansPathAvailable(CalibMeansPath path);
CalibMeansPath Calib_FastestMeansPath();
// The means of `planes` planes of count positions (results[k] for plane k, in
// line order) by the given path, or the scalar one where it is not available;
// same returns as the functions above.
int Calib_MeanColumnsBy(CalibMeansPath path, const std::uint8_t* data, std::uint16_t* const* results,
                        int planes, std::uint32_t count, std::uint32_t lines);
int Calib_TrimmedMeanColumnsBy(CalibMeansPath path, const std::uint8_t* data, std::uint16_t* const* results,
                               int planes, std::uint32_t count, std::uint32_t lines, std::uint32_t kept);

// The white reference (moving scan, lamp on, trimmed mean) and the dark
// reference (stationary scan, lamp off, plain mean) of params' geometry.
// The arrays belong to the calibration module; the pointers go into params.
int Calib_ScanWhiteReference(ScanParams* params);
int Calib_ScanDarkReference(ScanParams* params);

// Hands the arrays of the last white and dark reference scans (colour or
// gray) over to the scan: they stay until the next run replaces them.
void Calib_PublishReferences(std::int32_t isGray);
// Frees every reference array and clears the eight pointers of g_scanParams
// and CalibParams.
void Calib_ReleaseReferences();
// The calibration's state back to what a fresh load has: references released,
// its copy of the parameters and the search outcomes cleared.
void Calib_ResetState();

// ---------------------------------------------------------------------------
// Shading tables (calibration/shading.cpp)

struct ShadingEntry {
    std::uint16_t dark;
    std::uint16_t gain;
};

ShadingEntry Calib_MakeShadingEntry(std::uint16_t white, std::uint16_t dark);
// Builds one table (lead-in, entries, gap words; all words low byte first)
// into table, sized to the table's length. 0 when leadInEntries is negative
// or the memory cannot be obtained.
int Calib_BuildShadingTable(const std::uint16_t* white, const std::uint16_t* dark,
                            std::uint16_t count, std::int32_t leadInEntries,
                            std::vector<std::uint8_t>* table);
int Calib_UploadColorShading(const std::uint16_t* white0, const std::uint16_t* white1,
                             const std::uint16_t* white2, const std::uint16_t* dark0,
                             const std::uint16_t* dark1, const std::uint16_t* dark2,
                             std::uint16_t count, std::int32_t leadInEntries);
int Calib_UploadGrayShading(const std::uint16_t* white, const std::uint16_t* dark,
                            std::uint16_t count, std::int32_t leadInEntries);

// ---------------------------------------------------------------------------
// The sequence (calibration/sequence.cpp)

// The calibration's private copy of g_scanParams, taken at the start of every
// run; it keeps the last run's stage settings and results.
extern ScanParams CalibParams;

struct CalibGeometry {
    std::uint32_t resolution;
    std::int32_t startX;  // also the sensor margin
    std::int32_t segmentPixels;
    std::int32_t fullLinePixels;
    std::int32_t whiteLines;
    std::uint32_t moveSteps;
};
// The calibration geometry for a host resolution.
CalibGeometry Calib_GeometryFor(std::uint32_t resolution);

// Moves the carriage forward, runs the four stages on CalibParams, writes
// the offsets, exposures and reference pointers back into g_scanParams and
// uploads the shading tables.
int Calib_RunCalibration();
