// A PDF page of more than 4 GiB: a 2400 dpi, 48-bit page of the whole usable
// width, 16.7 in long (7 GB of samples, so that the file too passes 4 GiB),
// fed row by row. It is sound, its images have the page's width and 16 bits
// per sample and stack to its height, it renders at a reduced size to the
// picture written, and the writer's memory stays small. Outside the default
// test run (label huge): it writes a file of about 6.3 GB into TMPDIR and takes
// minutes.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "image_decode.h"
#include "image_writer.h"
#include "temp_dir.h"

namespace {

constexpr std::uint32_t kWidth = 29064;   // the usable width at 2400 dpi
constexpr std::uint32_t kHeight = 40000;
constexpr int kDpi = 2400;

// The high byte of a sample before its noise: red grows down the page, green
// across it, blue stays.
int Pattern(int channel, double x, double y) {
    switch (channel) {
    case 0: return 40 + static_cast<int>(175 * y);
    case 1: return 40 + static_cast<int>(175 * x);
    default: return 128;
    }
}

// One row: the pattern plus noise of -4..3 in the high byte and a random low
// byte, as a sensor gives.
void MakeRow(std::uint32_t y, std::uint64_t& state, std::vector<std::uint8_t>& row) {
    const double fy = static_cast<double>(y) / (kHeight - 1);
    std::size_t at = 0;
    for (std::uint32_t x = 0; x < kWidth; ++x) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const double fx = static_cast<double>(x) / (kWidth - 1);
        for (int c = 0; c < 3; ++c) {
            const auto bits = static_cast<unsigned>(state >> (c * 16));
            row[at++] = static_cast<std::uint8_t>(bits);                                          // low byte
            row[at++] = static_cast<std::uint8_t>(Pattern(c, fx, fy) + static_cast<int>((bits >> 8) & 7) - 4);
        }
    }
}

struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() { std::remove(path.c_str()); }
};

TEST(PdfHuge, APageOfMoreThan4GiBIsSoundAndRendersAtAReducedSize) {
    if (!HaveProgram("pdfinfo") || !HaveProgram("pdfimages") || !HaveProgram("pdftocairo") || !HaveProgram("qpdf")) {
        GTEST_SKIP() << "poppler-utils or qpdf not installed";
    }
    ImageLayout layout;
    layout.width = kWidth;
    layout.height = kHeight;
    layout.channels = 3;
    layout.depth = 16;
    layout.dpi = kDpi;
    const std::uint64_t pageBytes = std::uint64_t{RowBytes(layout)} * kHeight;
    ASSERT_GT(pageBytes, std::uint64_t{4} << 30);

    const RemoveAtEnd file{TestTempDir() + "trqscan_pdf_huge_test.pdf"};
    const auto start = std::chrono::steady_clock::now();
    std::FILE* out = std::fopen(file.path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    {
        auto writer = CreatePdfWriter(out);
        ASSERT_TRUE(writer->BeginPage(layout)) << writer->Error();
        std::vector<std::uint8_t> row(RowBytes(layout));
        std::uint64_t state = 0x9E3779B97F4A7C15u;
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            MakeRow(y, state, row);
            ASSERT_TRUE(writer->WriteRows(row.data(), 1)) << writer->Error();
        }
        ASSERT_TRUE(writer->EndPage()) << writer->Error();
        ASSERT_TRUE(writer->Finish()) << writer->Error();
    }
    ASSERT_EQ(std::fclose(out), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    const double peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    std::printf("wrote %.2f GB of page into %.2f GB of PDF in %.1f s, peak memory %.1f MB\n", pageBytes / 1e9,
                static_cast<double>(std::filesystem::file_size(file.path)) / 1e9, seconds, peakMb);
    // The page is streamed: a few rows, zlib's state and buffers.
    EXPECT_LT(peakMb, 64.0);
    // Offsets past 32 bits are written and read.
    EXPECT_GT(std::filesystem::file_size(file.path), std::uint64_t{4} << 30);

    const PdfCheck check = CheckPdf(file.path);
    EXPECT_EQ(check.complaints, "");
    EXPECT_EQ(check.pages, 1);
    std::string complaints;
    const std::vector<PdfListedImage> images = ListPdfImages(file.path, &complaints);
    EXPECT_EQ(complaints, "");
    // The rows of the bands where the images meet come first, as drawn.
    const std::size_t bands = images.size() / 2;
    ASSERT_EQ(images.size(), 2 * bands + 1);
    std::uint32_t height = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
        const PdfListedImage& image = images[i];
        EXPECT_EQ(image.page, 1);
        EXPECT_EQ(image.width, kWidth);
        EXPECT_EQ(image.bits, 16);
        if (i < bands) {
            EXPECT_EQ(image.height, 1u);
            continue;
        }
        // Every image's data, decoded, below 2^31 bytes.
        EXPECT_LT(std::uint64_t{RowBytes(layout)} * image.height, std::uint64_t{1} << 31);
        height += image.height;
    }
    EXPECT_EQ(height, kHeight);
    std::printf("%zu images of the page's width, one under the other\n", bands + 1);

    // At 12 dpi: a 146 x 200 picture.
    Decoded rendered;
    ASSERT_TRUE(RenderPdfPage(file.path, 1, 12, false, rendered));
    ASSERT_NEAR(rendered.width, kWidth * 12.0 / kDpi, 1.0);
    ASSERT_NEAR(rendered.height, kHeight * 12.0 / kDpi, 1.0);
    int worst = 0;
    for (std::uint32_t y = 0; y + 1 < rendered.height; ++y) {
        for (std::uint32_t x = 0; x + 1 < rendered.width; ++x) {
            const double fx = (x + 0.5) / rendered.width;
            const double fy = (y + 0.5) / rendered.height;
            for (int c = 0; c < 3; ++c) {
                const int value = rendered.samples[(std::size_t{y} * rendered.width + x) * 3 + static_cast<std::size_t>(c)];
                worst = std::max(worst, std::abs(value - Pattern(c, fx, fy)));
            }
        }
    }
    EXPECT_LE(worst, 8);
}

}  // namespace
