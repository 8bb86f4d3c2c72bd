// SIMD kernels of the column means (calibration/column_means_simd.cpp). The
// public means in references.cpp choose a path and fall back to the scalar
// one wherever a kernel declines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "calibration/calibration.h"

// Line counts above this go to the scalar path: the kernels count samples in
// 16-bit lanes and keep a tile of every line in the first-level cache.
constexpr std::uint32_t kCalibSimdMaxLines = 4096;

bool CalibSimd_Available(CalibMeansPath path);

// One plane of count positions, sample p of line j at plane + j * lineBytes + 2p.
// 1 when done; 0, with nothing written, when the path is kScalar or not
// available here, the plane is narrower than the kernel's tile, lines is 0 or
// above kCalibSimdMaxLines, or the work space cannot be allocated.
int CalibSimd_MeanPlane(CalibMeansPath path, const std::uint8_t* plane, std::size_t lineBytes,
                        std::uint16_t* result, std::uint32_t count, std::uint32_t lines);
// Mean of sorted positions skip .. skip + kept - 1 of every position's samples.
int CalibSimd_TrimmedMeanPlane(CalibMeansPath path, const std::uint8_t* plane, std::size_t lineBytes,
                               std::uint16_t* result, std::uint32_t count, std::uint32_t lines,
                               std::uint32_t skip, std::uint32_t kept);
