// Column means of stacks of raw 16-bit lines: plain (dark reference) and
// trimmed (white reference).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "calibration/calibration.h"

namespace {

// Raw 16-bit lines of `planes` planes of `count` samples, low byte first.
struct Lines {
    std::uint32_t count;
    std::uint32_t planes;
    std::uint32_t lines;
    std::vector<std::uint8_t> bytes;

    // Samples start at zero, so a test needs to set only those that matter. The size is computed
    // in size_t from the first factor on, which keeps large stacks from overflowing 32 bits.
    Lines(std::uint32_t c, std::uint32_t k, std::uint32_t n)
        : count(c), planes(k), lines(n), bytes(static_cast<std::size_t>(2) * c * k * n, 0) {}
    void Set(std::uint32_t line, std::uint32_t plane, std::uint32_t p, std::uint16_t value) {
        const std::size_t at = 2 * (static_cast<std::size_t>(line) * planes * count +
                                    static_cast<std::size_t>(plane) * count + p);
        bytes[at] = static_cast<std::uint8_t>(value);
        bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
    }
};

// Straightforward definition: sort, skip (3n - 3a) / 4, average the next a.
std::uint16_t ReferenceTrimmedMean(std::vector<std::uint16_t> samples, std::uint32_t kept) {
    std::sort(samples.begin(), samples.end());
    const auto n = static_cast<std::uint32_t>(samples.size());
    // About three quarters of the dropped samples come off the dark end. For 36 lines keeping 18,
    // skip is 54 / 4 = 13, so sorted positions 13 to 30 are averaged and the 5 brightest are
    // dropped. When all are kept, skip is 0.
    const std::uint32_t skip = (3 * n - 3 * kept) / 4;
    std::uint32_t sum = 0;
    for (std::uint32_t i = skip; i < skip + kept; ++i) {
        sum += samples[i];
    }
    return static_cast<std::uint16_t>(sum / kept);
}

struct Results {
    std::vector<std::uint16_t> plane0, plane1, plane2;
    explicit Results(std::uint32_t count) : plane0(count), plane1(count), plane2(count) {}
};

TEST(CalibMeans, IdenticalLinesGiveThatLine) {
    const std::uint32_t count = 300;
    Lines color(count, 3, 12);
    Lines gray(count, 1, 12);
    for (std::uint32_t j = 0; j < 12; ++j) {
        for (std::uint32_t p = 0; p < count; ++p) {
            for (std::uint32_t k = 0; k < 3; ++k) {
                // The planes lie 1000 apart at every position, so results delivered to the wrong
                // array cannot pass the checks below.
                color.Set(j, k, p, static_cast<std::uint16_t>(1000 * (k + 1) + 7 * p));
            }
            gray.Set(j, 0, p, static_cast<std::uint16_t>(65535 - 3 * p));
        }
    }
    Results plain(count), trimmed(count);
    // The colour functions take the destination for plane 1 first, then plane 2, then plane 0.
    // Passing them in natural order would rotate the results.
    ASSERT_EQ(Calib_MeanColorColumns(color.bytes.data(), plain.plane1.data(), plain.plane2.data(),
                                     plain.plane0.data(), count, 12),
              1);
    ASSERT_EQ(Calib_TrimmedMeanColorColumns(color.bytes.data(), trimmed.plane1.data(),
                                            trimmed.plane2.data(), trimmed.plane0.data(), count, 12, 6),
              1);
    std::vector<std::uint16_t> grayPlain(count), grayTrimmed(count);
    ASSERT_EQ(Calib_MeanGrayColumns(gray.bytes.data(), grayPlain.data(), count, 12), 1);
    ASSERT_EQ(Calib_TrimmedMeanGrayColumns(gray.bytes.data(), grayTrimmed.data(), count, 12, 6), 1);
    for (std::uint32_t p = 0; p < count; ++p) {
        // Each result array receives its own plane.
        for (const Results* r : {&plain, &trimmed}) {
            EXPECT_EQ(r->plane0[p], 1000 + 7 * p);
            EXPECT_EQ(r->plane1[p], 2000 + 7 * p);
            EXPECT_EQ(r->plane2[p], 3000 + 7 * p);
        }
        EXPECT_EQ(grayPlain[p], 65535 - 3 * p);
        EXPECT_EQ(grayTrimmed[p], 65535 - 3 * p);
    }
}

TEST(CalibMeans, PlainMeanDropsRemainderAndDoesNotOverflow) {
    const std::uint32_t count = 4;
    Lines dark(count, 3, 10);
    for (std::uint32_t j = 0; j < 10; ++j) {
        for (std::uint32_t k = 0; k < 3; ++k) {
            // Ten samples of 65535 add up to 655350, far beyond 16 bits, so the sum must be held
            // in a wider type to give 65535 back.
            dark.Set(j, k, 0, 65535);
            dark.Set(j, k, 1, static_cast<std::uint16_t>(j));           // 45 / 10
            dark.Set(j, k, 2, static_cast<std::uint16_t>(j == 9 ? 9 : 0));  // 9 / 10
            dark.Set(j, k, 3, static_cast<std::uint16_t>(60000 + j));   // 600045 / 10
        }
    }
    Results r(count);
    ASSERT_EQ(Calib_MeanColorColumns(dark.bytes.data(), r.plane1.data(), r.plane2.data(),
                                     r.plane0.data(), count, 10),
              1);
    for (const auto* plane : {&r.plane0, &r.plane1, &r.plane2}) {
        EXPECT_EQ(*plane, (std::vector<std::uint16_t>{65535, 4, 0, 60004}));
    }
    // A mean over zero lines must be refused with 0 and leave the destination as it was.
    std::vector<std::uint16_t> untouched(count, 77);
    EXPECT_EQ(Calib_MeanGrayColumns(dark.bytes.data(), untouched.data(), count, 0), 0);
    EXPECT_EQ(untouched, std::vector<std::uint16_t>(count, 77));
}

// Samples 1000 .. 1124 in shuffled line order: sorted positions 47 .. 108 hold
// 1047 .. 1108, whose sum 66805 over 62 is 1077 with the remainder dropped.
TEST(CalibMeans, TrimmedMeanOf125LinesAveragesSortedPositions47To108) {
    const std::uint32_t count = 3;
    Lines white(count, 1, 125);
    std::vector<std::uint16_t> values(125);
    // The starting value is typed as uint16_t so that iota counts in the element type. Each column
    // then gets its own shuffle of the same 125 values, so all three must give the same mean
    // whatever the line order.
    std::iota(values.begin(), values.end(), std::uint16_t{1000});
    std::mt19937 random(7);
    for (std::uint32_t p = 0; p < count; ++p) {
        std::shuffle(values.begin(), values.end(), random);
        for (std::uint32_t j = 0; j < 125; ++j) {
            white.Set(j, 0, p, values[j]);
        }
    }
    std::vector<std::uint16_t> result(count);
    // The skip is (375 - 186) / 4 = 47. The exact mean is 1077.5, so an implementation that rounds
    // would return 1078 and fail.
    ASSERT_EQ(Calib_TrimmedMeanGrayColumns(white.bytes.data(), result.data(), count, 125, 62), 1);
    EXPECT_EQ(result, (std::vector<std::uint16_t>{1077, 1077, 1077}));
}

TEST(CalibMeans, SingleDarkSampleNeverEntersTrimmedMean) {
    // Every sample 40000 except 0 in one line at position 5; were it averaged
    // with 17 others, position 5 would read 37777.
    const std::uint32_t count = 8;
    Lines white(count, 3, 36);
    for (std::uint32_t j = 0; j < 36; ++j) {
        for (std::uint32_t k = 0; k < 3; ++k) {
            for (std::uint32_t p = 0; p < count; ++p) {
                white.Set(j, k, p, 40000);
            }
        }
    }
    for (std::uint32_t k = 0; k < 3; ++k) {
        // With 36 lines keeping 18 the 13 lowest samples are skipped, so the single 0 sorts to
        // position 0 and is dropped in each plane.
        white.Set(17, k, 5, 0);
    }
    Results r(count);
    ASSERT_EQ(Calib_TrimmedMeanColorColumns(white.bytes.data(), r.plane1.data(), r.plane2.data(),
                                            r.plane0.data(), count, 36, 18),
              1);
    for (const auto* plane : {&r.plane0, &r.plane1, &r.plane2}) {
        EXPECT_EQ((*plane)[5], 40000);
        // The neighbouring column has no dark sample; checking it shows that the outlier does not
        // affect the next position.
        EXPECT_EQ((*plane)[4], 40000);
    }
}

// Random columns (spread wide, narrow, or of a few repeated values) against
// the sort-based definition, for the four white-reference line counts.
TEST(CalibMeans, TrimmedMeanMatchesSortedDefinition) {
    struct Case {
        std::uint32_t lines;
        std::uint32_t kept;
    };
    // The last two cases are the limits where nothing is trimmed: all 5 lines kept, and a single
    // line that is its own mean.
    for (const Case c : {Case{125, 62}, Case{88, 44}, Case{36, 18}, Case{120, 60}, Case{5, 5}, Case{1, 1}}) {
        SCOPED_TRACE(c.lines);
        const std::uint32_t count = 600;  // more than one tile of positions
        Lines white(count, 3, c.lines);
        std::mt19937 random(c.lines);
        // Only 41 different values are possible, so a column of 125 or 88 lines must contain
        // repeats, which tests ties around the trimming bounds.
        std::uniform_int_distribution<int> narrow(30000, 30040);
        std::uniform_int_distribution<int> wide(0, 65535);
        std::vector<std::vector<std::uint16_t>> columns(3 * count);
        for (std::uint32_t j = 0; j < c.lines; ++j) {
            for (std::uint32_t k = 0; k < 3; ++k) {
                for (std::uint32_t p = 0; p < count; ++p) {
                    const int extreme[3] = {0, 30000, 65535};
                    const auto v = static_cast<std::uint16_t>(p % 3 == 0   ? wide(random)
                                                              : p % 3 == 1 ? narrow(random)
                                                                           : extreme[random() % 3]);
                    white.Set(j, k, p, v);
                    // Each sample is also stored by column, at plane * count + position, so the
                    // reference can sort a column without decoding the raw bytes.
                    columns[k * count + p].push_back(v);
                }
            }
        }
        Results r(count);
        ASSERT_EQ(Calib_TrimmedMeanColorColumns(white.bytes.data(), r.plane1.data(), r.plane2.data(),
                                                r.plane0.data(), count, c.lines, c.kept),
                  1);
        // Puts the planes back in source order, so that index k matches the plane used in columns.
        const std::vector<std::uint16_t>* planes[3] = {&r.plane0, &r.plane1, &r.plane2};
        for (std::uint32_t k = 0; k < 3; ++k) {
            for (std::uint32_t p = 0; p < count; ++p) {
                ASSERT_EQ((*planes[k])[p], ReferenceTrimmedMean(columns[k * count + p], c.kept))
                    << "plane " << k << " position " << p;
            }
        }
    }
}

TEST(CalibMeans, TrimmedMeanRejectsKeptOutsideTheLines) {
    // The lines stay all zero, so a mean written in spite of the refusal would be 0 and would show
    // against the fill of 9.
    Lines white(4, 1, 10);
    std::vector<std::uint16_t> result(4, 9);
    EXPECT_EQ(Calib_TrimmedMeanGrayColumns(white.bytes.data(), result.data(), 4, 10, 0), 0);
    EXPECT_EQ(Calib_TrimmedMeanGrayColumns(white.bytes.data(), result.data(), 4, 10, 11), 0);
    EXPECT_EQ(result, std::vector<std::uint16_t>(4, 9));
}

}  // namespace
