// Offset and exposure calibration: bisection searches of at most 15 single-line
// scans for the front-end offset codes (black level 6..7, lamp off) and the
// per-channel exposure times (peak 170..180, lamp on).
#include <algorithm>
#include <exception>

#include "calibration/calibration.h"

namespace {

constexpr std::int64_t kBlocks = 351;
constexpr std::int64_t kFirstTriplet = 200;

}  // namespace

void Calib_MeasureBlackLevels(const std::uint8_t* line, std::uint32_t lineBytes,
                              std::int32_t fullLinePixels, std::uint8_t levels[3]) {
    levels[0] = levels[1] = levels[2] = 0;
    if (fullLinePixels <= 0) {
        return;
    }
    const std::int64_t n = static_cast<std::int64_t>(static_cast<double>(fullLinePixels / 3) * 0.8);
    const std::int64_t planeStart = 2 * static_cast<std::int64_t>(fullLinePixels);
    if (n <= kFirstTriplet || planeStart + 3 * n > static_cast<std::int64_t>(lineBytes)) {
        return;
    }
    std::uint32_t sums[3] = {0, 0, 0};
    for (std::int64_t t = kFirstTriplet; t < n; ++t) {
        const std::uint8_t* triplet = line + planeStart + 3 * t;
        sums[0] += triplet[0];
        sums[1] += triplet[1];
        sums[2] += triplet[2];
    }
    const auto count = static_cast<std::uint32_t>(n - kFirstTriplet);
    // Channel 0 is the third byte of a triplet, channel 1 the first, channel 2 the second.
    levels[0] = static_cast<std::uint8_t>(sums[2] / count);
    levels[1] = static_cast<std::uint8_t>(sums[0] / count);
    levels[2] = static_cast<std::uint8_t>(sums[1] / count);
}

void Calib_MeasurePeaks(const std::uint8_t* data, std::uint32_t lineBytes, std::int32_t lines,
                        std::int32_t startX, std::int32_t width, std::uint8_t peaks[3]) {
    peaks[0] = peaks[1] = peaks[2] = 0;
    const std::int64_t v = width / kBlocks;
    if (v <= 0 || startX < 0) {
        return;
    }
    for (std::int32_t j = 0; j < lines; ++j) {
        const std::uint8_t* line = data + static_cast<std::size_t>(j) * lineBytes;
        for (std::int64_t b = 0; b < kBlocks; ++b) {
            const std::int64_t first = startX + b * v;
            if (3 * (first + v) > static_cast<std::int64_t>(lineBytes)) {
                break;
            }
            std::uint32_t sums[3] = {0, 0, 0};
            for (std::int64_t p = first; p < first + v; ++p) {
                sums[0] += line[3 * p];
                sums[1] += line[3 * p + 1];
                sums[2] += line[3 * p + 2];
            }
            for (int k = 0; k < 3; ++k) {
                peaks[k] = std::max(peaks[k], static_cast<std::uint8_t>(sums[k] / v));
            }
        }
    }
}
