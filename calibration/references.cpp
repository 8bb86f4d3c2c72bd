// White and dark shading references: the column means of a stack of raw
// 16-bit lines, and the reference arrays the calibration keeps for a scan.
#include <algorithm>
#include <exception>

#include "calibration/calibration.h"

namespace {

// Positions gathered per pass of the trimmed mean: the samples of this many
// neighbouring positions of every line are copied out together, so each line
// is read in contiguous runs instead of one sample per line and position.
constexpr std::uint32_t kTilePositions = 256;

inline std::uint16_t Sample(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Plain mean of one plane: sample p of line j at j * lineBytes + planeOffset + 2p.
void MeanPlane(const std::uint8_t* data, std::size_t lineBytes, std::size_t planeOffset,
               std::uint16_t* result, std::uint32_t count, std::uint32_t lines) {
    for (std::uint32_t p = 0; p < count; ++p) {
        const std::uint8_t* sample = data + planeOffset + 2 * static_cast<std::size_t>(p);
        std::uint32_t sum = 0;
        for (std::uint32_t j = 0; j < lines; ++j) {
            sum += Sample(sample + j * lineBytes);
        }
        result[p] = static_cast<std::uint16_t>(sum / lines);
    }
}

// Sum of sorted positions skip .. skip + kept - 1 of samples[0 .. lines - 1]
// (reorders samples), divided by kept.
std::uint16_t TrimmedMean(std::uint16_t* samples, std::uint32_t lines, std::uint32_t skip,
                          std::uint32_t kept) {
    std::uint16_t* first = samples + skip;
    std::uint16_t* end = samples + lines;
    // Afterwards [skip, lines) holds exactly the samples of sorted positions skip and up.
    std::nth_element(samples, first, end);
    // And then [skip, skip + kept) the smallest kept of them.
    if (skip + kept < lines) {
        std::nth_element(first, first + kept, end);
    }
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < kept; ++i) {
        sum += first[i];
    }
    return static_cast<std::uint16_t>(sum / kept);
}

void TrimmedMeanPlane(const std::uint8_t* data, std::size_t lineBytes, std::size_t planeOffset,
                      std::uint16_t* result, std::uint32_t count, std::uint32_t lines,
                      std::uint32_t skip, std::uint32_t kept, std::uint16_t* tile) {
    for (std::uint32_t t0 = 0; t0 < count; t0 += kTilePositions) {
        const std::uint32_t positions = std::min(kTilePositions, count - t0);
        // tile[q * lines + j] := sample t0 + q of line j
        for (std::uint32_t j = 0; j < lines; ++j) {
            const std::uint8_t* src = data + j * lineBytes + planeOffset + 2 * static_cast<std::size_t>(t0);
            for (std::uint32_t q = 0; q < positions; ++q) {
                tile[static_cast<std::size_t>(q) * lines + j] = Sample(src + 2 * static_cast<std::size_t>(q));
            }
        }
        for (std::uint32_t q = 0; q < positions; ++q) {
            result[t0 + q] = TrimmedMean(tile + static_cast<std::size_t>(q) * lines, lines, skip, kept);
        }
    }
}

// Runs the trimmed mean over `planes` planes of count positions each.
int TrimmedMeanColumns(const std::uint8_t* data, std::uint16_t* const* results, int planes,
                       std::uint32_t count, std::uint32_t lines, std::uint32_t kept) {
    if (kept == 0 || kept > lines) {
        return 0;
    }
    const std::uint32_t skip = (3 * lines - 3 * kept) / 4;
    if (skip > lines - kept) {
        return 0;
    }
    std::vector<std::uint16_t> tile;
    try {
        tile.resize(static_cast<std::size_t>(kTilePositions) * lines);
    } catch (const std::exception&) {
        return 0;
    }
    const std::size_t planeBytes = 2 * static_cast<std::size_t>(count);
    const std::size_t lineBytes = planeBytes * static_cast<std::size_t>(planes);
    for (int k = 0; k < planes; ++k) {
        TrimmedMeanPlane(data, lineBytes, planeBytes * static_cast<std::size_t>(k), results[k], count,
                         lines, skip, kept, tile.data());
    }
    return 1;
}

}  // namespace

int Calib_MeanColorColumns(const std::uint8_t* data, std::uint16_t* plane1, std::uint16_t* plane2,
                           std::uint16_t* plane0, std::uint32_t count, std::uint32_t lines) {
    if (lines == 0) {
        return 0;
    }
    const std::size_t planeBytes = 2 * static_cast<std::size_t>(count);
    MeanPlane(data, 3 * planeBytes, 0, plane0, count, lines);
    MeanPlane(data, 3 * planeBytes, planeBytes, plane1, count, lines);
    MeanPlane(data, 3 * planeBytes, 2 * planeBytes, plane2, count, lines);
    return 1;
}

int Calib_MeanGrayColumns(const std::uint8_t* data, std::uint16_t* result, std::uint32_t count,
                          std::uint32_t lines) {
    if (lines == 0) {
        return 0;
    }
    MeanPlane(data, 2 * static_cast<std::size_t>(count), 0, result, count, lines);
    return 1;
}

int Calib_TrimmedMeanColorColumns(const std::uint8_t* data, std::uint16_t* plane1,
                                  std::uint16_t* plane2, std::uint16_t* plane0,
                                  std::uint32_t count, std::uint32_t lines, std::uint32_t kept) {
    std::uint16_t* const results[3] = {plane0, plane1, plane2};
    return TrimmedMeanColumns(data, results, 3, count, lines, kept);
}

int Calib_TrimmedMeanGrayColumns(const std::uint8_t* data, std::uint16_t* result,
                                 std::uint32_t count, std::uint32_t lines, std::uint32_t kept) {
    std::uint16_t* const results[1] = {result};
    return TrimmedMeanColumns(data, results, 1, count, lines, kept);
}
