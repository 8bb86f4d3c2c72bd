// Every SIMD path of the column means against the scalar path, on columns
// made to hit the kernels' corners: ties, outliers, constant columns, the
// extremes 0 and 65535, and ranges that saturate the search near 65535.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "calibration/calibration.h"

namespace {

// Builds seeded stacks of raw 16-bit lines, averages each stack once by the scalar path and once
// by the path under test, and requires equal planes. The enum names a column's distribution;
// Sample draws one value from it, MakeLines lays the values out line by line and plane by plane,
// and Planes owns the result arrays. The fixture takes the path as its parameter and skips one the
// machine cannot run. Agreement shows only that the paths match, not that the scalar result is
// right. kKinds must stay last, because it is the modulus that cycles through the kinds.
enum Kind { kWide, kNoise, kTies, kOutliers, kConstant, kExtremes, kNearTop, kKinds };

// Only kConstant uses p: each column holds one value in every line but differs from its
// neighbours. The largest p here, 31103, gives 43448, so the 16-bit cast does not wrap.
std::uint16_t Sample(Kind kind, std::uint32_t p, std::mt19937& random) {
    switch (kind) {
        case kWide:
            return static_cast<std::uint16_t>(random());
        case kNoise:
            return static_cast<std::uint16_t>(40000 + random() % 1024);
        case kTies: {
            const std::uint16_t values[3] = {1000, 1001, 60000};
            return values[random() % 3];
        }
        // Of 40 equally likely remainders one gives 0 and one gives 65535, so a column may have
        // outliers at either end, at both or at neither.
        case kOutliers: {
            const std::uint32_t r = random() % 40;
            return static_cast<std::uint16_t>(r == 0 ? 0 : r == 1 ? 65535 : 30000);
        }
        case kConstant:
            return static_cast<std::uint16_t>(12345 + p);
        case kExtremes:
            return static_cast<std::uint16_t>(random() % 2 == 0 ? 0 : 65535);
        case kNearTop:
            return static_cast<std::uint16_t>(65535 - random() % 6);
        case kKinds:
            break;
    }
    return 0;
}

// Lines of `planes` planes of count positions. With mixed kinds every
// neighbouring position is of another kind, so one vector holds all kinds;
// otherwise runs of 64 positions share a kind, so whole tiles are constant
// or all of one kind.
std::vector<std::uint8_t> MakeLines(std::uint32_t count, int planes, std::uint32_t lines, bool mixed,
                                    std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(2 * static_cast<std::size_t>(count) * planes * lines);
    std::size_t at = 0;
    for (std::uint32_t j = 0; j < lines; ++j) {
        for (int k = 0; k < planes; ++k) {
            for (std::uint32_t p = 0; p < count; ++p) {
                // The kind depends on position and plane but not on the line, so a column keeps
                // its distribution down the whole stack. Position 130 of plane 1 is kind 131 % 7 =
                // 5 (kExtremes) when mixed, and 130 / 64 + 1 = 3 (kOutliers) in runs.
                const auto kind = static_cast<Kind>((mixed ? p + k : p / 64 + k) % kKinds);
                const std::uint16_t v = Sample(kind, p, random);
                bytes[at++] = static_cast<std::uint8_t>(v);
                bytes[at++] = static_cast<std::uint8_t>(v >> 8);
            }
        }
    }
    return bytes;
}

// The pointers refer to the struct's own vectors, so a copy would still point into the source
// object; the tests build each instance in place. All three planes are allocated even when a case
// uses one.
struct Planes {
    std::vector<std::uint16_t> planes[3];
    std::uint16_t* pointers[3];
    Planes(std::uint32_t count, std::uint16_t fill) {
        for (int k = 0; k < 3; ++k) {
            planes[k].assign(count, fill);
            pointers[k] = planes[k].data();
        }
    }
};

std::string PathName(CalibMeansPath path) {
    switch (path) {
        case CalibMeansPath::kScalar:
            return "Scalar";
        case CalibMeansPath::kSse2:
            return "Sse2";
        case CalibMeansPath::kAvx2:
            return "Avx2";
    }
    return "Unknown";
}

class CalibMeansPaths : public testing::TestWithParam<CalibMeansPath> {
protected:
    // The SSE2 assertion comes before the skip; otherwise an x86-64 build that reports the path as
    // unavailable would skip quietly instead of failing.
    void SetUp() override {
#if defined(__x86_64__) || defined(_M_X64)
        // SSE2 is part of x86-64: its path must run everywhere here.
        if (GetParam() == CalibMeansPath::kSse2) {
            ASSERT_TRUE(Calib_MeansPathAvailable(CalibMeansPath::kSse2));
        }
#endif
        if (!Calib_MeansPathAvailable(GetParam())) {
            GTEST_SKIP() << PathName(GetParam()) << " does not run on this machine";
        }
    }
};

// kept matters only to the trimmed mean; the plain-mean test runs the same cases and ignores it.
struct Case {
    std::uint32_t count;
    int planes;
    std::uint32_t lines;
    std::uint32_t kept;
};

// The calibration's line counts (white 125, 88, 36, 120 keeping half; dark
// 10) and others: every sample kept, one kept, long stacks, odd counts, and
// planes narrower than a tile, several tiles, and several blocks of tiles.
const Case kCases[] = {
    {1100, 3, 120, 60}, {1100, 1, 125, 62}, {777, 3, 88, 44}, {777, 1, 36, 18}, {100, 3, 10, 5},
    {100, 1, 1, 1},     {45, 3, 5, 5},      {31, 1, 36, 18},  {7, 3, 12, 6},    {2049, 1, 600, 300},
    {64, 3, 120, 1},    {64, 1, 120, 120},  {33, 3, 2, 1},
};

TEST_P(CalibMeansPaths, TrimmedMeanEqualsScalar) {
    for (const Case& c : kCases) {
        for (const bool mixed : {true, false}) {
            SCOPED_TRACE(testing::Message() << "count " << c.count << " planes " << c.planes << " lines " << c.lines
                                            << " kept " << c.kept << (mixed ? " mixed" : " runs"));
            const auto data = MakeLines(c.count, c.planes, c.lines, mixed, c.count * 31 + c.lines);
            // The fills differ (1 and 2), so a path that returns 1 without writing some position
            // shows up as a mismatch there.
            Planes expected(c.count, 1), actual(c.count, 2);
            ASSERT_EQ(Calib_TrimmedMeanColumnsBy(CalibMeansPath::kScalar, data.data(), expected.pointers, c.planes,
                                                 c.count, c.lines, c.kept),
                      1);
            ASSERT_EQ(Calib_TrimmedMeanColumnsBy(GetParam(), data.data(), actual.pointers, c.planes, c.count,
                                                 c.lines, c.kept),
                      1);
            for (int k = 0; k < c.planes; ++k) {
                ASSERT_EQ(actual.planes[k], expected.planes[k]) << "plane " << k;
            }
        }
    }
}

TEST_P(CalibMeansPaths, PlainMeanEqualsScalar) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << " planes " << c.planes << " lines " << c.lines);
        const auto data = MakeLines(c.count, c.planes, c.lines, true, c.count * 17 + c.lines);
        Planes expected(c.count, 1), actual(c.count, 2);
        ASSERT_EQ(Calib_MeanColumnsBy(CalibMeansPath::kScalar, data.data(), expected.pointers, c.planes, c.count,
                                      c.lines),
                  1);
        ASSERT_EQ(Calib_MeanColumnsBy(GetParam(), data.data(), actual.pointers, c.planes, c.count, c.lines), 1);
        for (int k = 0; k < c.planes; ++k) {
            ASSERT_EQ(actual.planes[k], expected.planes[k]) << "plane " << k;
        }
    }
}

// The full 2400 dpi white reference: 120 lines of three planes of 31104.
TEST_P(CalibMeansPaths, WhiteReferenceAt2400EqualsScalar) {
    const std::uint32_t count = 31104;
    // 31104 positions x 3 planes x 120 lines x 2 bytes make 22394880 bytes of input; the last
    // argument, 2400, is only the random seed.
    const auto data = MakeLines(count, 3, 120, true, 2400);
    Planes expected(count, 1), actual(count, 2);
    ASSERT_EQ(Calib_TrimmedMeanColumnsBy(CalibMeansPath::kScalar, data.data(), expected.pointers, 3, count, 120, 60),
              1);
    ASSERT_EQ(Calib_TrimmedMeanColumnsBy(GetParam(), data.data(), actual.pointers, 3, count, 120, 60), 1);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(actual.planes[k], expected.planes[k]) << "plane " << k;
    }
}

TEST_P(CalibMeansPaths, RejectsWhatTheScalarPathRejects) {
    const auto data = MakeLines(64, 1, 10, true, 1);
    // 77 marks the destination: after the three refused calls, keeping 0 lines, keeping 11 of 10
    // and averaging 0 lines, plane 0 must still hold it everywhere.
    Planes untouched(64, 77);
    EXPECT_EQ(Calib_TrimmedMeanColumnsBy(GetParam(), data.data(), untouched.pointers, 1, 64, 10, 0), 0);
    EXPECT_EQ(Calib_TrimmedMeanColumnsBy(GetParam(), data.data(), untouched.pointers, 1, 64, 10, 11), 0);
    EXPECT_EQ(Calib_MeanColumnsBy(GetParam(), data.data(), untouched.pointers, 1, 64, 0), 0);
    EXPECT_EQ(untouched.planes[0], std::vector<std::uint16_t>(64, 77));
}

// The scalar path is left out because it is the yardstick. The generated names become part of the
// test names, so PathName must return distinct strings of letters and digits for the listed paths.
INSTANTIATE_TEST_SUITE_P(Paths, CalibMeansPaths, testing::Values(CalibMeansPath::kSse2, CalibMeansPath::kAvx2),
                         [](const testing::TestParamInfo<CalibMeansPath>& info) { return PathName(info.param); });

}  // namespace
