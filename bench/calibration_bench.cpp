// Host-side calibration work at 2400 dpi colour: the white reference's trimmed
// mean over 120 lines of three planes of 31104 positions, the dark reference's
// plain mean over 10 lines, and building the three shading tables, beside one
// streaming pass over the same 22 MB of line data for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "calibration/calibration.h"

namespace {

constexpr std::uint32_t kPositions = 31104;
constexpr std::uint32_t kWhiteLines = 120;
constexpr std::uint32_t kDarkLines = 10;
constexpr std::size_t kLineBytes = 6 * static_cast<std::size_t>(kPositions);

// Raw 16-bit lines with sensor-like noise: white near 40000, dark near 1000.
const std::vector<std::uint8_t>& LineData(std::uint32_t lines, std::uint16_t level) {
    static std::vector<std::uint8_t> white, dark;
    std::vector<std::uint8_t>& data = lines == kWhiteLines ? white : dark;
    if (data.empty()) {
        data.resize(kLineBytes * lines);
        std::uint32_t state = 12345;
        for (std::size_t i = 0; i < data.size(); i += 2) {
            state = state * 1664525u + 1013904223u;
            const auto v = static_cast<std::uint16_t>(level + (state >> 22));  // + 0 .. 1023
            data[i] = static_cast<std::uint8_t>(v);
            data[i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
    }
    return data;
}

void BM_WhiteTrimmedMean(benchmark::State& state) {
    const auto& data = LineData(kWhiteLines, 40000);
    std::vector<std::uint16_t> plane0(kPositions), plane1(kPositions), plane2(kPositions);
    for (auto _ : state) {
        const int ok = Calib_TrimmedMeanColorColumns(data.data(), plane1.data(), plane2.data(), plane0.data(),
                                                     kPositions, kWhiteLines, kWhiteLines / 2);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(plane0.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_WhiteTrimmedMean)->Unit(benchmark::kMillisecond);

void BM_DarkMean(benchmark::State& state) {
    const auto& data = LineData(kDarkLines, 1000);
    std::vector<std::uint16_t> plane0(kPositions), plane1(kPositions), plane2(kPositions);
    for (auto _ : state) {
        Calib_MeanColorColumns(data.data(), plane1.data(), plane2.data(), plane0.data(), kPositions, kDarkLines);
        benchmark::DoNotOptimize(plane0.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_DarkMean)->Unit(benchmark::kMillisecond);

void BM_BuildShadingTables(benchmark::State& state) {
    std::vector<std::uint16_t> white(kPositions), dark(kPositions);
    for (std::uint32_t p = 0; p < kPositions; ++p) {
        white[p] = static_cast<std::uint16_t>(40000 + p % 977);
        dark[p] = static_cast<std::uint16_t>(1000 + p % 31);
    }
    std::vector<std::uint8_t> table;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            const int ok = Calib_BuildShadingTable(white.data(), dark.data(), kPositions, 6, &table);
            benchmark::DoNotOptimize(ok);
            benchmark::DoNotOptimize(table.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * 126408);
}
BENCHMARK(BM_BuildShadingTables)->Unit(benchmark::kMillisecond);

// The floor: one sequential read of the white reference's line data.
void BM_StreamingSum(benchmark::State& state) {
    const auto& data = LineData(kWhiteLines, 40000);
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < data.size(); i += 2) {
            sum += static_cast<std::uint16_t>(data[i] | (data[i + 1] << 8));
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_StreamingSum)->Unit(benchmark::kMillisecond);

}  // namespace
