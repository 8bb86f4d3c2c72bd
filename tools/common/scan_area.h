// The scan area the front ends offer: at each resolution the sensor line's
// usable pixels (the line minus its margin), and an A4 page length.
#pragma once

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
