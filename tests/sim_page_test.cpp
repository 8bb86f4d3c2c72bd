// The simulated page: the built-in test page's layout and row code, PNM
// pages read from files, and the selector that names a page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "simulator/sim_device.h"
#include "support/scratch_temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Reads the row code of one page row: -1 when the start cell is not dark.
int DecodeRow(const SimPage& page, std::int32_t row) {
    // A cell is judged by one sample at its centre, on channel 1, against half of full scale.
    // Sampling the centre keeps the reading away from the cell's borders with its neighbours.
    auto dark = [&](int cell) {
        const int centre = kSimCodeFirstColumn + cell * kSimCodeCellWidth + kSimCodeCellWidth / 2;
        return page.At(row, centre, 1) < 32768;
    };
    if (!dark(0)) return -1;
    int value = 0;
    // Cell 0 is the start cell, so the number begins at cell 1, highest bit first, with dark as 1.
    // Dark, light, dark as the last three cells adds 4 + 0 + 1 = 5.
    for (int bit = 0; bit < kSimCodeBits; ++bit) value = value * 2 + (dark(1 + bit) ? 1 : 0);
    return value;
}

// One channel stands for the pixel, which is enough where the page is neutral. Coloured areas need
// page.At with each channel in turn.
std::uint16_t Grey(const SimPage& page, std::int32_t row, std::int32_t col) {
    return page.At(row, col, 1);
}

// A4 is 210 by 297 mm. At 300 dots per 25.4 mm that is 2480.3 by 3507.9, rounded to 2480 by 3508.
TEST(SimTestPage, IsA4At300DpiDrawnOnce) {
    const auto page = Sim_TestPage();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->width, 2480);
    EXPECT_EQ(page->height, 3508);
    EXPECT_DOUBLE_EQ(page->dpi, 300.0);
    // The page holds no stored raster. Its samples are produced when a row or span is asked for,
    // so tests must go through Row, At or draw and not read rgb.
    EXPECT_TRUE(page->rgb.empty());
    // Comparing the pointers shows that repeated calls share one page object. A page built anew
    // for each call would have equal contents but fail here.
    EXPECT_EQ(Sim_TestPage().get(), page.get());
}

// The row-by-row drawing against the whole page drawn pixel by pixel: every
// row whole, and spans that start and end inside the layers.
TEST(SimTestPage, RowsMatchThePageDrawnWhole) {
    const auto page = Sim_TestPage();
    const auto raster = Sim_DrawTestPageRaster();
    ASSERT_EQ(raster->width, page->width);
    ASSERT_EQ(raster->height, page->height);
    ASSERT_EQ(raster->rgb.size(), std::size_t{2480} * 3508 * 3);
    std::vector<std::uint16_t> scratch;
    const std::size_t rowSamples = static_cast<std::size_t>(page->width) * 3;
    for (std::int32_t row = 0; row < page->height; ++row) {
        const std::uint16_t* want = raster->rgb.data() + static_cast<std::size_t>(row) * rowSamples;
        // The same scratch buffer is passed for every row, so the result is compared before the
        // next call can overwrite it.
        const std::uint16_t* got = page->Row(row, scratch);
        // The assertion ends the test at the first differing row, which keeps one drawing error
        // from being reported thousands of times.
        ASSERT_TRUE(std::equal(got, got + rowSamples, want)) << "row " << row;
    }
    // Spans are half open. They are placed on transitions: 2 to 9 crosses the inner edge of the
    // 3-pixel border, 59 to 81 reaches the content's left side at column 80, 599 to 603 straddles
    // the slanted edge at x = 600, and 2439 to 2480 runs from the last content column to the
    // page's end.
    const struct {
        std::int32_t first, end;
    } spans[] = {{0, 1}, {2, 9}, {10, 13}, {59, 81}, {599, 603}, {1799, 1802}, {2439, 2480}};
    // The rows pass through the layers in turn: top border, wedge, colour patches, vertical lines,
    // horizontal lines, slanted edges twice, gradient and bottom border.
    for (std::int32_t row : {1, 100, 300, 1100, 1500, 1900, 1920, 2200, 3506}) {
        const std::uint16_t* want = raster->rgb.data() + static_cast<std::size_t>(row) * rowSamples;
        for (const auto& span : spans) {
            // The buffer starts as all ones, not zeros, so a sample that draw leaves unwritten
            // cannot pass for black.
            std::vector<std::uint16_t> got(static_cast<std::size_t>(span.end - span.first) * 3, 1);
            // The output pointer receives the sample of span.first at index 0, not at that
            // column's place in a full row. The expected side is therefore offset by span.first *
            // 3.
            page->draw(row, span.first, span.end, got.data());
            ASSERT_TRUE(std::equal(got.begin(), got.end(), want + span.first * 3))
                << "row " << row << " [" << span.first << "," << span.end << ")";
            EXPECT_EQ(page->At(row, span.first, 2), want[span.first * 3 + 2]);
        }
    }
}

TEST(SimTestPage, EveryRowCarriesItsNumberInEveryCellColumn) {
    const auto page = Sim_TestPage();
    for (std::int32_t row = 0; row < page->height; ++row) {
        // Rows run up to 3507, so the code needs at least 12 bits. A missing start cell gives -1,
        // which matches no row.
        ASSERT_EQ(DecodeRow(*page, row), row) << "row " << row;
    }
    // Cells are uniform across their width, on all three channels, and the
    // columns either side of the code are white.
    for (std::int32_t row : {0, 1365, 2730, 3507}) {
        // The loop includes kSimCodeBits itself because the start cell comes before the bits. Rows
        // 1365 and 2730 are 010101010101 and 101010101010 in binary, so between them each of these
        // twelve bits is seen both light and dark.
        for (int cell = 0; cell <= kSimCodeBits; ++cell) {
            const int first = kSimCodeFirstColumn + cell * kSimCodeCellWidth;
            const std::uint16_t v = page->At(row, first, 0);
            EXPECT_TRUE(v == 0 || v == 65535);
            for (int c = first; c < first + kSimCodeCellWidth; ++c) {
                for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(page->At(row, c, ch), v) << row << "," << c;
            }
        }
    }
    // Rows 3 and 3504 are the outermost rows inside the border. Rows 0 to 2 and 3505 to 3507 would
    // not do, as the border is dark there beside the code.
    for (std::int32_t row : {3, 1365, 2730, 3504}) {
        EXPECT_EQ(Grey(*page, row, kSimCodeFirstColumn - 1), 65535);
        EXPECT_EQ(Grey(*page, row, kSimCodeFirstColumn + (kSimCodeBits + 1) * kSimCodeCellWidth),
                  65535);
    }
}

TEST(SimTestPage, BorderMarksTheFourEdges) {
    const auto page = Sim_TestPage();
    for (std::int32_t row : {0, 100, 1754, 3507}) {
        for (int c : {0, 1, 2, 2477, 2478, 2479}) EXPECT_EQ(Grey(*page, row, c), 0) << row << "," << c;
    }
    for (std::int32_t row : {100, 900, 3000}) {
        EXPECT_EQ(Grey(*page, row, 3), 65535);
        EXPECT_EQ(Grey(*page, row, 2476), 65535);
    }
    // These columns lie clear of the row code. Row 0 has to decode as 0, so its bit cells are
    // light although the border row around them is dark.
    for (int c : {70, 1240, 2470}) {
        EXPECT_EQ(Grey(*page, 2, c), 0);
        EXPECT_EQ(Grey(*page, 3, c), 65535);
        EXPECT_EQ(Grey(*page, 3505, c), 0);
        EXPECT_EQ(Grey(*page, 3504, c), 65535);
    }
}

TEST(SimTestPage, WedgeRisesInUniformSteps) {
    const auto page = Sim_TestPage();
    int previous = -1;
    for (int step = 0; step < 16; ++step) {
        // Sixteen steps of 145 columns start at column 80, so the last one covers 2255 to 2399.
        const int left = 80 + 145 * step;
        const std::uint16_t v = Grey(*page, 40, left);
        // 15 * 4369 is exactly 65535, so the wedge runs from black to full white in whole steps
        // without rounding.
        EXPECT_EQ(v, step * 4369) << "step " << step;
        EXPECT_GT(static_cast<int>(v), previous);
        previous = v;
        for (std::int32_t row : {40, 140, 239}) {
            for (int c : {left, left + 72, left + 144}) {
                for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(page->At(row, c, ch), v);
            }
        }
    }
    EXPECT_EQ(previous, 65535);
    // Column 100 lies in the black first step, so white on rows 39 and 240 proves that the wedge
    // covers rows 40 to 239 and no more.
    EXPECT_EQ(Grey(*page, 39, 100), 65535);
    EXPECT_EQ(Grey(*page, 240, 100), 65535);
}

TEST(SimTestPage, ColourPatchesAndUniformBands) {
    const auto page = Sim_TestPage();
    struct Patch {
        const char* name;
        std::uint16_t r, g, b;
    };
    const Patch patches[] = {{"red", 65535, 0, 0},      {"green", 0, 65535, 0},
                             {"blue", 0, 0, 65535},     {"cyan", 0, 65535, 65535},
                             {"magenta", 65535, 0, 65535}, {"yellow", 65535, 65535, 0},
                             {"grey", 32768, 32768, 32768}, {"white", 65535, 65535, 65535}};
    for (int i = 0; i < 8; ++i) {
        // Patches are 280 columns wide at a pitch of 295, which leaves 15 white columns between
        // them. The samples are taken at the four corners, so a patch that is shifted or too small
        // fails.
        const int left = 80 + 295 * i;
        for (int c : {left, left + 279}) {
            for (std::int32_t row : {280, 519}) {
                EXPECT_EQ(page->At(row, c, 0), patches[i].r) << patches[i].name;
                EXPECT_EQ(page->At(row, c, 1), patches[i].g) << patches[i].name;
                EXPECT_EQ(page->At(row, c, 2), patches[i].b) << patches[i].name;
            }
        }
        // The last patch has no neighbour on its right, so there is no gap to check after it.
        if (i < 7) {
            EXPECT_EQ(Grey(*page, 400, left + 287), 65535) << "gap after " << patches[i].name;
        }
    }
    // Flat-field bands span the whole content width.
    for (std::int32_t row = 560; row < 1000; ++row) {
        // Rows 560 to 759 are mid grey and rows 760 to 999 are white.
        const std::uint16_t want = row < 760 ? 32768 : 65535;
        for (int c = 80; c < 2440; ++c) {
            for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(page->At(row, c, ch), want) << row << "," << c;
        }
    }
}

TEST(SimTestPage, LinePairsAlternateAtTheirWidth) {
    const auto page = Sim_TestPage();
    const int widths[] = {1, 2, 3, 4, 6, 8};
    for (int g = 0; g < 6; ++g) {
        const int w = widths[g];
        // Each block is 360 columns wide at a pitch of 390, so 30 columns separate it from the
        // next.
        const int left = 80 + 390 * g;
        for (int k = 0; k < 360; ++k) {
            // A block opens with a dark line. For w = 3, k = 0 to 2 is dark, 3 to 5 white, and 6
            // dark again.
            const std::uint16_t want = (k / w) % 2 == 0 ? 0 : 65535;
            ASSERT_EQ(Grey(*page, 1100, left + k), want) << "vertical lines w=" << w << " k=" << k;
            // The horizontal block is 300 rows high, so k wraps and its first 60 rows are checked
            // twice.
            ASSERT_EQ(Grey(*page, 1380 + k % 300, left + 100), (k % 300 / w) % 2 == 0 ? 0 : 65535)
                << "horizontal lines w=" << w << " k=" << k;
        }
        // For widths 1 to 6 a pattern running on would be dark at this column, so white shows that
        // the block ends. For width 8 the pattern would be white here in any case.
        EXPECT_EQ(Grey(*page, 1100, left + 360), 65535);
        // Vertical lines do not change down their block.
        for (std::int32_t row = 1040; row < 1340; row += 37) {
            EXPECT_EQ(Grey(*page, row, left + w), 65535);
            EXPECT_EQ(Grey(*page, row, left), 0);
        }
    }
}

TEST(SimTestPage, SlantedEdgesMoveFiveDegreesWithCoveredFractions) {
    const auto page = Sim_TestPage();
    // Near-vertical edge: the first column with less than half white.
    auto edgeColumn = [&](std::int32_t row) {
        // The area is white on the left and dark on the right, so the scan stops at the edge. The
        // -1 for no edge lies far outside the tolerance used below.
        for (int c = 200; c < 1000; ++c) {
            if (Grey(*page, row, c) < 32768) return c;
        }
        return -1;
    };
    auto edgeRow = [&](int col) {
        for (std::int32_t r = 1720; r < 2120; ++r) {
            if (Grey(*page, r, col) < 32768) return r;
        }
        return -1;
    };
    const double slope = 0.0874887;  // tan 5 degrees
    for (std::int32_t row : {1720, 1820, 1920, 2020, 2119}) {
        // The half pixel moves from a row's top to its centre. Row 1720 gives 600 - 199.5 *
        // 0.0874887 = 582.55. The tolerance of one pixel is there because edgeColumn returns whole
        // columns.
        const double x = 600.0 + (row + 0.5 - 1920.0) * slope;
        EXPECT_NEAR(edgeColumn(row), x, 1.0) << row;
    }
    for (int col : {1400, 1600, 1800, 2000, 2199}) {
        // The second edge is the same construction with rows and columns exchanged, pivoting on
        // column 1800 and row 1920.
        const double y = 1920.0 + (col + 0.5 - 1800.0) * slope;
        EXPECT_NEAR(edgeRow(col), y, 1.0) << col;
    }
    // On row 1920 the edge runs from x = 600 to 600.09: pixel 600 is a few
    // percent white, the one left of it all white, the one right all dark.
    EXPECT_EQ(Grey(*page, 1920, 599), 65535);
    EXPECT_GT(Grey(*page, 1920, 600), 0);
    EXPECT_LT(Grey(*page, 1920, 600), 5000);
    EXPECT_EQ(Grey(*page, 1920, 601), 0);
    // Edge values never jump: at most two partly covered pixels per row.
    for (std::int32_t row = 1720; row < 2120; ++row) {
        int partial = 0;
        for (int c = 200; c < 1000; ++c) {
            const std::uint16_t v = Grey(*page, row, c);
            if (v != 0 && v != 65535) ++partial;
            if (c > 200) {
                ASSERT_LE(v, Grey(*page, row, c - 1)) << row << "," << c;
            }
        }
        // Within one row the edge moves by less than 0.09 of a column, so it can touch two
        // neighbouring pixels at most.
        EXPECT_LE(partial, 2) << row;
    }
}

TEST(SimTestPage, GradientRisesSmoothlyAcrossTheContent) {
    const auto page = Sim_TestPage();
    EXPECT_EQ(Grey(*page, 2160, 80), 0);
    EXPECT_EQ(Grey(*page, 2359, 2439), 65535);
    EXPECT_EQ(Grey(*page, 2200, 1259), 32754);  // round(65535 * 1179 / 2359)
    for (int c = 81; c < 2440; ++c) {
        // The 2360 columns have 2359 steps between them, and 65535 / 2359 is 27.78, so rounded
        // neighbours differ by 27 or 28. The subtraction is done in int, so a fall would show as a
        // negative step.
        const int step = Grey(*page, 2250, c) - Grey(*page, 2250, c - 1);
        ASSERT_GE(step, 27) << c;
        ASSERT_LE(step, 28) << c;
    }
}

// --- PNM files ---

class SimPnmTest : public ::testing::Test {
protected:
    void SetUp() override { dir = Test_UseScratchTempDir("simpage"); }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of the fixture.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::string Write(const std::string& name, const std::string& contents) {
        const fs::path path = dir / name;
        // Binary mode keeps newline bytes in the raster from being translated on platforms that do
        // so. The stream is closed on return, so the file is complete before a caller loads it.
        std::ofstream out(path, std::ios::binary);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        return path.string();
    }
    fs::path dir;
};

// Building the string byte by byte keeps zero bytes, at which a plain literal converted to a
// string would stop. Values are expected to lie in 0 to 255.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

TEST_F(SimPnmTest, ReadsGreyAndColourAt8And16Bits) {
    struct Case {
        const char* name;
        std::string file;
        std::int32_t width, height;
        std::vector<std::uint16_t> rgb;
    };
    // Expected samples are value * 65535 / maxval, rounded, with grey repeated on three channels.
    // At 8 bits this is a factor of 257, so 128 becomes 32896. For maxval 1000, the bytes 0x01
    // 0xF4 are 500, and 32767.5 rounds up to 32768. Two-byte samples have the high byte first. In
    // the comments case, the '#' after the single tab is already raster data: 35 * 257 = 8995.
    const Case cases[] = {
        {"p5_8bit", "P5\n2 2\n255\n" + Bytes({0, 1, 128, 255}), 2, 2,
         {0, 0, 0, 257, 257, 257, 32896, 32896, 32896, 65535, 65535, 65535}},
        {"p6_8bit", "P6 2 1 255\n" + Bytes({10, 20, 30, 255, 0, 7}), 2, 1,
         {2570, 5140, 7710, 65535, 0, 1799}},
        {"p5_16bit", "P5\n1 3\n65535\n" + Bytes({0x12, 0x34, 0xFF, 0xFF, 0x00, 0x01}), 1, 3,
         {0x1234, 0x1234, 0x1234, 65535, 65535, 65535, 1, 1, 1}},
        {"p6_16bit", "P6\n1 1\n65535\n" + Bytes({0xAB, 0xCD, 0x00, 0x02, 0x80, 0x00}), 1, 1,
         {0xABCD, 2, 0x8000}},
        // Other maxvals stretch to full scale.
        {"p5_maxval15", "P5 3 1 15\n" + Bytes({0, 5, 15}), 3, 1,
         {0, 0, 0, 21845, 21845, 21845, 65535, 65535, 65535}},
        {"p6_maxval1000", "P6 1 1 1000\n" + Bytes({0x03, 0xE8, 0x01, 0xF4, 0x00, 0x00}), 1, 1,
         {65535, 32768, 0}},
        // Comments anywhere between the header fields.
        {"comments", "P5# after magic\n#full line\r\n2 #w\n 1\n# before maxval\n255\t" +
                         Bytes({'#', ' '}),
         2, 1, {8995, 8995, 8995, 8224, 8224, 8224}},
        // Data beyond the raster is ignored.
        {"trailing", "P5 1 1 255\n" + Bytes({200, 1, 2, 3}), 1, 1, {51400, 51400, 51400}},
    };
    for (const Case& c : cases) {
        const auto page = Sim_LoadPnm(Write(std::string(c.name) + ".pnm", c.file), 600.0);
        ASSERT_NE(page, nullptr) << c.name;
        EXPECT_EQ(page->width, c.width) << c.name;
        EXPECT_EQ(page->height, c.height) << c.name;
        EXPECT_DOUBLE_EQ(page->dpi, 600.0) << c.name;
        EXPECT_EQ(page->rgb, c.rgb) << c.name;
    }
}

TEST_F(SimPnmTest, LargerColourPageRoundTrips) {
    const int w = 37, h = 23;
    std::string file = "P6\n37 23\n65535\n";
    std::vector<std::uint16_t> want;
    for (int i = 0; i < w * h * 3; ++i) {
        // The multiplication is unsigned and wraps, and its upper 16 bits give scattered values: i
        // = 1 gives 0x9E37. Swapped bytes, channels or rows then show up, which a uniform page
        // would hide.
        const auto v = static_cast<std::uint16_t>(i * 2654435761u >> 16);
        want.push_back(v);
        file += Bytes({v >> 8, v & 0xFF});
    }
    const auto page = Sim_LoadPnm(Write("big.ppm", file), 300.0);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->rgb, want);
    EXPECT_EQ(page->At(22, 36, 2), want.back());
    // Row 1 starts after 37 pixels of three samples, at index 111.
    EXPECT_EQ(page->At(1, 0, 0), want[37 * 3]);
}

TEST_F(SimPnmTest, RejectsMalformedFiles) {
    // Several cases sit just past a limit: 0x03 0xE9 is 1001 against a maxval of 1000, and the
    // truncated files hold 5 of 6 and 3 of 4 raster bytes.
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"empty", ""},
        {"magic_only", "P5"},
        {"ascii_pixmap", "P3\n1 1\n255\n0 0 0\n"},
        {"bitmap", "P4\n8 1\n" + Bytes({0})},
        {"not_pnm", "GIF89a......"},
        {"no_separator_after_magic", "P51 1 255\n" + Bytes({0})},
        {"missing_height", "P5\n4\n"},
        {"missing_maxval", "P5 1 1\n"},
        {"letters_in_width", "P5 1x 1 255\n" + Bytes({0})},
        {"negative_width", "P5 -1 1 255\n" + Bytes({0})},
        {"zero_width", "P5 0 1 255\n"},
        {"zero_height", "P5 1 0 255\n"},
        {"maxval_zero", "P5 1 1 0\n" + Bytes({0})},
        {"maxval_above_16_bits", "P5 1 1 65536\n" + Bytes({0, 0})},
        {"maxval_overflowing", "P5 1 1 99999999999999999999999\n" + Bytes({0, 0})},
        {"no_whitespace_after_maxval", "P5 1 1 255"},
        {"garbage_after_maxval", "P5 1 1 255x" + Bytes({0})},
        {"sample_above_maxval", "P5 2 1 100\n" + Bytes({100, 101})},
        {"sample16_above_maxval", "P5 1 1 1000\n" + Bytes({0x03, 0xE9})},
        {"truncated_8bit", "P6 2 1 255\n" + Bytes({1, 2, 3, 4, 5})},
        {"truncated_16bit", "P5 2 1 65535\n" + Bytes({1, 2, 3})},
        {"absurd_size", "P5 65535 65535 255\n" + Bytes({0, 0, 0, 0})},
        {"dimension_too_large", "P5 100000 1 255\n" + Bytes({0})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sim_LoadPnm(Write(std::string(c.name) + ".pnm", c.file), 300.0), nullptr)
            << c.name;
    }
    EXPECT_EQ(Sim_LoadPnm((dir / "missing.pnm").string(), 300.0), nullptr);
    EXPECT_EQ(Sim_LoadPnm(dir.string(), 300.0), nullptr);
    const std::string good = Write("good.pgm", "P5 1 1 255\n" + Bytes({9}));
    // The file is first shown to load, so the refusals that follow can only come from the
    // resolution. NaN is included because it compares false with everything, and a plain test for
    // dpi <= 0 would let it through.
    ASSERT_NE(Sim_LoadPnm(good, 300.0), nullptr);
    for (double dpi : {0.0, -300.0, std::nan("")}) EXPECT_EQ(Sim_LoadPnm(good, dpi), nullptr) << dpi;
}

TEST_F(SimPnmTest, SelectorNamesThePageAndItsResolution) {
    EXPECT_EQ(Sim_PageForSelector("").get(), Sim_TestPage().get());

    // The two files hold different samples, 1 and 2, which scale to 257 and 514. The value read
    // back therefore tells which file a selector opened.
    const std::string plain = Write("page.pgm", "P5 1 1 255\n" + Bytes({1}));
    const std::string at = Write("scan@home.pgm", "P5 1 1 255\n" + Bytes({2}));
    // Without a numeric suffix the resolution is 300. In the last entry only the part after the
    // final '@' is the resolution, and the earlier '@' stays in the name.
    const struct {
        std::string selector;
        std::uint16_t value;
        double dpi;
    } found[] = {
        {":" + plain, 257, 300.0},
        {":" + plain + "@600", 257, 600.0},
        {":" + plain + "@150.5", 257, 150.5},
        {":" + plain + "@75", 257, 75.0},
        // An '@' not followed by a number belongs to the file name.
        {":" + at, 514, 300.0},
        {":" + at + "@1200", 514, 1200.0},
    };
    for (const auto& f : found) {
        const auto page = Sim_PageForSelector(f.selector);
        ASSERT_NE(page, nullptr) << f.selector;
        EXPECT_EQ(page->At(0, 0, 0), f.value) << f.selector;
        EXPECT_DOUBLE_EQ(page->dpi, f.dpi) << f.selector;
    }

    // The file behind plain exists and loads, so the entries built on it fail through the form of
    // the selector. A suffix of 0 is read as a resolution and refused, while 1.2.3 stays in the
    // name and leads to a file that does not exist.
    const std::string refused[] = {
        ":",                          // no path
        ":@600",                      // resolution without a path
        plain,                        // no colon
        "x" + plain,
        ":" + plain + "@0",           // no resolution
        ":" + plain + "@0.0",
        ":" + plain + "@1.2.3",       // not a number: taken as part of the name
        ":" + plain + "@",            // no such file "page.pgm@"
        ":" + (dir / "missing.pgm").string(),
        ":" + (dir / "missing.pgm").string() + "@600",
    };
    for (const auto& s : refused) EXPECT_EQ(Sim_PageForSelector(s), nullptr) << s;
}

}  // namespace
