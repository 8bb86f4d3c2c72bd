// Host-side calibration work at 2400 dpi colour: the white reference's trimmed
// mean over 120 lines of three planes of 31104 positions, the dark reference's
// plain mean over 10 lines, and building the three shading tables, beside one
// streaming pass over the same 22 MB of line data for comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "calibration/calibration.h"

namespace {

// The counts are fixed, so each benchmark's buffers have one size: 31104 positions times 120 white
// lines times 6 bytes is 22394880 bytes, and the 10 dark lines come to 1866240.
constexpr std::uint32_t kPositions = 31104;
constexpr std::uint32_t kWhiteLines = 120;
constexpr std::uint32_t kDarkLines = 10;
// Six bytes a position: three colour planes of one 16-bit sample each, so a line is 186624 bytes.
constexpr std::size_t kLineBytes = 6 * static_cast<std::size_t>(kPositions);

// Raw 16-bit lines with sensor-like noise: white near 40000, dark near 1000.
const std::vector<std::uint8_t>& LineData(std::uint32_t lines, std::uint16_t level) {
    // Each buffer is filled on first use and then shared by the benchmarks, so the returned
    // reference stays valid. The line count alone picks the buffer: 120 gives white, anything else
    // dark. The level counts only on the call that fills it.
    static std::vector<std::uint8_t> white, dark;
    std::vector<std::uint8_t>& data = lines == kWhiteLines ? white : dark;
    if (data.empty()) {
        data.resize(kLineBytes * lines);
        std::uint32_t state = 12345;
        for (std::size_t i = 0; i < data.size(); i += 2) {
            // The fixed seed and the wrapping 32-bit arithmetic give the same bytes on every run.
            // Only the top 10 bits are used, so a white sample is at most 40000 + 1023 = 41023 and
            // fits 16 bits.
            state = state * 1664525u + 1013904223u;
            const auto v = static_cast<std::uint16_t>(level + (state >> 22));  // + 0 .. 1023
            // Low byte first, the order in which ReadSamples puts the samples together again.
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
        // The output pointers go in as plane 1, 2, 0. The dark mean and the ratio benchmark use
        // the same order, so a white plane and the dark plane of the same index belong together.
        const int ok = Calib_TrimmedMeanColorColumns(data.data(), plane1.data(), plane2.data(), plane0.data(),
                                                     kPositions, kWhiteLines, kWhiteLines / 2);
        benchmark::DoNotOptimize(ok);
        // Nothing reads the planes afterwards. Letting the pointer escape and then clobbering
        // memory makes the compiler treat the stored results as used, so it cannot drop the work.
        benchmark::DoNotOptimize(plane0.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_WhiteTrimmedMean)->Unit(benchmark::kMillisecond);

// The same by each path this machine runs (the scalar one is the reference).
void BM_WhiteTrimmedMeanBy(benchmark::State& state, CalibMeansPath path) {
    // All three paths are registered on every machine, so the check has to come at run time,
    // before the path is first called.
    if (!Calib_MeansPathAvailable(path)) {
        state.SkipWithError("path not available on this machine");
        return;
    }
    const auto& data = LineData(kWhiteLines, 40000);
    std::vector<std::uint16_t> planes[3];
    std::uint16_t* results[3];
    for (int k = 0; k < 3; ++k) {
        planes[k].resize(kPositions);
        // The pointers are taken after the resize and the planes are not resized again, so they
        // hold for the whole loop.
        results[k] = planes[k].data();
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Calib_TrimmedMeanColumnsBy(path, data.data(), results, 3, kPositions, kWhiteLines, kWhiteLines / 2));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK_CAPTURE(BM_WhiteTrimmedMeanBy, scalar, CalibMeansPath::kScalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WhiteTrimmedMeanBy, sse2, CalibMeansPath::kSse2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WhiteTrimmedMeanBy, avx2, CalibMeansPath::kAvx2)->Unit(benchmark::kMillisecond);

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
        // White runs from 40000 to 40976 and dark from 1000 to 1030, so white stays at least 38970
        // above dark at every position.
        white[p] = static_cast<std::uint16_t>(40000 + p % 977);
        dark[p] = static_cast<std::uint16_t>(1000 + p % 31);
    }
    // Declared outside the loop, so storage the vector already has can be used again by later
    // builds.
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

// The floor: one sequential read of the white reference's line data, the sum
// of its 16-bit samples, built at -O3 whatever the build type.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("O3")))
#endif
std::uint64_t ReadSamples(const std::vector<std::uint8_t>& data) {
    const std::uint8_t* bytes = data.data();
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < data.size(); i += 2) {
        // Two bytes are read at each step, so the size must be even; LineData's sizes are
        // multiples of 6. The sum needs 64 bits: 11197440 samples of at least 40000 pass 4 *
        // 10^11.
        sum += static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8));
    }
    return sum;
}

void BM_StreamingSum(benchmark::State& state) {
    const auto& data = LineData(kWhiteLines, 40000);
    for (auto _ : state) {
        // Handing over the sum keeps the compiler from removing the read as unused.
        benchmark::DoNotOptimize(ReadSamples(data));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_StreamingSum)->Unit(benchmark::kMillisecond);

// Issue figure: the whole compute (white trimmed mean, dark mean, three
// shading tables) over the time of one streaming read, both timed in each
// iteration. The ratio is of the medians, so that a burst of load from other
// programs during a few iterations does not move it.
double Median(std::vector<double> values) {
    // The values come in as a copy, so sorting leaves the caller's list in its order.
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // An empty list gives 0. An odd count gives the middle value, an even one the mean of the
    // middle two: 1, 2, 4, 9 gives (2 + 4) / 2 = 3.
    return n == 0 ? 0.0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void RatioCalibration2400Colour(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    // Both buffers are fetched before the loop, so filling them is not timed.
    const auto& white = LineData(kWhiteLines, 40000);
    const auto& dark = LineData(kDarkLines, 1000);
    std::vector<std::uint16_t> whitePlanes[3], darkPlanes[3];
    for (int k = 0; k < 3; ++k) {
        whitePlanes[k].resize(kPositions);
        darkPlanes[k].resize(kPositions);
    }
    std::vector<std::uint8_t> tables[3];
    std::vector<double> read, compute;
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    for (auto _ : state) {
        const auto start = Clock::now();
        // readEnd closes the read's time and opens the compute's, so the two intervals meet
        // without a gap or an overlap.
        benchmark::DoNotOptimize(ReadSamples(white));
        const auto readEnd = Clock::now();
        int ok = Calib_TrimmedMeanColorColumns(white.data(), whitePlanes[1].data(), whitePlanes[2].data(),
                                               whitePlanes[0].data(), kPositions, kWhiteLines, kWhiteLines / 2);
        // &= does not short-circuit, so every call runs and is timed whatever the earlier ones
        // returned.
        ok &= Calib_MeanColorColumns(dark.data(), darkPlanes[1].data(), darkPlanes[2].data(), darkPlanes[0].data(),
                                     kPositions, kDarkLines);
        for (int k = 0; k < 3; ++k) {
            // Table k needs both means of plane k, so the tables come after the two mean calls.
            ok &= Calib_BuildShadingTable(whitePlanes[k].data(), darkPlanes[k].data(), kPositions, 6, &tables[k]);
        }
        // The results are marked as used before the end time is taken, so that their stores fall
        // inside the timed interval.
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(tables[2].data());
        benchmark::ClobberMemory();
        const auto end = Clock::now();
        // Stored after the last clock reading, so a growing vector adds nothing to either time.
        read.push_back(ms(readEnd - start));
        compute.push_back(ms(end - readEnd));
    }
    const double readMs = Median(read);
    const double computeMs = Median(compute);
    // A read median of 0 would divide by zero, so the ratio is then 0. With medians of 30 ms for
    // the compute and 10 ms for the read it is 3.
    state.counters["ratio"] = readMs > 0 ? computeMs / readMs : 0.0;
    state.counters["compute_ms"] = computeMs;
    state.counters["read_ms"] = readMs;
}

// Initialising this constant registers the benchmark before main runs, under a name given as a
// string instead of the function's own.
const auto* const kRatioCalibration =
    benchmark::RegisterBenchmark("ratio/calibration/2400/colour", RatioCalibration2400Colour)
        ->Unit(benchmark::kMillisecond);

}  // namespace
