// The scan area the front ends offer, the one copy of the scanner's geometry
// outside the library: the resolutions, at each the sensor line's usable
// pixels (the line minus its margin), the scan length (an A4 page) and the
// rounding of millimetres to pixels. The Python package's copy is tested
// against this file.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

struct ScanGeometry {
    std::int32_t resolution;
    std::int32_t fullLinePixels;
    std::int32_t sensorMargin;
};

// Pixels of the whole sensor line and of the margin before the usable area.
inline constexpr std::array<ScanGeometry, 5> kScanGeometry = {{
    {200, 2592, 170}, {300, 3888, 256}, {600, 7776, 511}, {1200, 15552, 1021}, {2400, 31104, 2040},
}};

inline constexpr double kMmPerInch = 25.4;
inline constexpr double kA4LengthMm = 297.0;

// Usable pixels of one line at a valid resolution; 0 at any other.
inline std::int32_t UsableWidthPixels(std::int32_t resolution) {
    for (const ScanGeometry& row : kScanGeometry) {
        if (row.resolution == resolution) {
            return row.fullLinePixels - row.sensorMargin;
        }
    }
    return 0;
}

// Millimetres to pixels at a resolution, rounded to the nearest pixel.
inline std::int32_t MmToPixels(double mm, std::int32_t resolution) {
    const double pixels = std::floor(mm * resolution / kMmPerInch + 0.5);
    return pixels > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(pixels);
}

// Longest scan in lines at a resolution (an A4 page length).
inline std::int32_t MaxLines(std::int32_t resolution) { return MmToPixels(kA4LengthMm, resolution); }

// Usable width in millimetres at a valid resolution; 0 at any other.
inline double UsableWidthMm(std::int32_t resolution) {
    const std::int32_t pixels = UsableWidthPixels(resolution);
    return pixels == 0 ? 0.0 : pixels * kMmPerInch / resolution;
}

// The width every resolution can scan: an area of this width fits at all of them.
inline double CommonUsableWidthMm() {
    double mm = UsableWidthMm(kScanGeometry[0].resolution);
    for (const ScanGeometry& row : kScanGeometry) {
        mm = std::min(mm, UsableWidthMm(row.resolution));
    }
    return mm;
}

// Whether the scanner scans at a resolution.
inline bool IsScanResolution(std::int32_t resolution) { return UsableWidthPixels(resolution) != 0; }

// A length in units of 1/unitsPerInch inch (eSCL's 1/300 in) to pixels at a
// resolution, rounded to the nearest pixel as MmToPixels rounds, without a
// detour through millimetres.
inline std::int32_t UnitsToPixels(double units, double unitsPerInch, std::int32_t resolution) {
    const double pixels = std::floor(units * resolution / unitsPerInch + 0.5);
    if (!(pixels > INT32_MIN)) {
        return INT32_MIN;  // NaN too
    }
    return pixels > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(pixels);
}
