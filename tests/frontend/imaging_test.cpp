// The shared image writers: every output gives the same file, JPEG and PDF
// decode to what was written, and the threaded writer changes nothing but
// where the encoding runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image_decode.h"
#include "image_writer.h"
#include "temp_dir.h"

namespace {

// A smooth picture with one hard edge, as a scan has, in the library's row
// format (16-bit samples low byte first, with a low byte of their own).
// samples gets the values, 16-bit ones whole.
std::vector<std::uint8_t> Picture(const ImageLayout& layout, std::vector<std::uint16_t>& samples) {
    std::vector<std::uint8_t> rows;
    samples.clear();
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        for (std::uint32_t x = 0; x < layout.width; ++x) {
            for (int c = 0; c < layout.channels; ++c) {
                unsigned v8 = (20 + x + y + static_cast<unsigned>(c) * 30) % 220;
                if (x > layout.width / 2 && y > layout.height / 2) {
                    v8 = 250 - v8 / 8;  // a bright block
                }
                const unsigned low = (x * 7 + y * 13 + static_cast<unsigned>(c)) & 0xFF;
                const auto value = static_cast<std::uint16_t>(layout.depth == 16 ? (v8 << 8 | low) : v8);
                samples.push_back(value);
                rows.push_back(static_cast<std::uint8_t>(value & 0xFF));
                if (layout.depth == 16) {
                    rows.push_back(static_cast<std::uint8_t>(value >> 8));
                }
            }
        }
    }
    return rows;
}

bool WriteAll(ImageWriter& writer, const ImageLayout& layout, const std::vector<std::uint8_t>& rows) {
    if (!writer.Begin(layout)) {
        return false;
    }
    // In uneven blocks, as a scan delivers them.
    const std::size_t rowBytes = RowBytes(layout);
    for (std::uint32_t y = 0; y < layout.height;) {
        const std::uint32_t count = std::min<std::uint32_t>(y % 2 == 0 ? 7 : 3, layout.height - y);
        if (!writer.WriteRows(rows.data() + y * rowBytes, count)) {
            return false;
        }
        y += count;
    }
    return writer.Finish();
}

std::string TempPath(const std::string& name) { return TestTempDir() + "trqscan_imaging_test_" + name; }

[[maybe_unused]] void SaveBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(std::fclose(file), 0);
}

std::vector<ImageFormat> AvailableFormats() {
    std::vector<ImageFormat> formats;
    for (ImageFormat format :
         {ImageFormat::Pnm, ImageFormat::Png, ImageFormat::Tiff, ImageFormat::Jpeg, ImageFormat::Pdf}) {
        if (ImageFormatAvailable(format)) {
            formats.push_back(format);
        }
    }
    return formats;
}

// Mean and largest difference between decoded 8-bit samples and the high
// bytes of what was written.
struct Error8 {
    double mean = 0.0;
    int max = 0;
};

// JPEG's error on the test picture at quality 92 to 95, with room to spare.
constexpr double kJpegMeanError = 2.0;
constexpr int kJpegMaxError = 40;

[[maybe_unused]] Error8 Compare8(const Decoded& decoded, const std::vector<std::uint16_t>& samples, int depth) {
    Error8 error;
    const std::size_t n = std::min(decoded.samples.size(), samples.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int expected = depth == 16 ? samples[i] >> 8 : samples[i];
        const int d = std::abs(static_cast<int>(decoded.samples[i]) - expected);
        error.mean += d;
        error.max = std::max(error.max, d);
    }
    error.mean /= static_cast<double>(std::max<std::size_t>(n, 1));
    return error;
}

// A stream, a pipe, a buffer and a sink receive the same bytes for every
// format, including TIFF, which seeks back in a stream and in a temporary
// file for the others.
TEST(Imaging, StreamBufferAndSinkGetTheSameFile) {
    for (ImageFormat format : AvailableFormats()) {
        for (const ImageLayout& layout : {Layout(41, 19, 3, 8), Layout(41, 19, 1, 16)}) {
            SCOPED_TRACE(std::string(ImageFormatMimeType(format)) + " depth " + std::to_string(layout.depth));
            std::vector<std::uint16_t> samples;
            const std::vector<std::uint8_t> rows = Picture(layout, samples);

            const std::string path = TempPath("outputs");
            std::FILE* file = std::fopen(path.c_str(), "w+b");
            ASSERT_NE(file, nullptr);
            auto toFile = CreateImageWriter(format, file);
            ASSERT_TRUE(toFile);
            ASSERT_TRUE(WriteAll(*toFile, layout, rows)) << toFile->Error();
            std::fclose(file);
            const std::vector<std::uint8_t> fromFile = ReadWholeFile(path);
            std::remove(path.c_str());

            std::vector<std::uint8_t> buffer = {0xAB};  // appended to, not replaced
            auto toBuffer = CreateImageWriterToBuffer(format, buffer);
            ASSERT_TRUE(WriteAll(*toBuffer, layout, rows)) << toBuffer->Error();
            std::vector<std::uint8_t> sunk;
            auto toSink = CreateImageWriterToSink(format, [&](const std::uint8_t* data, std::size_t size) {
                sunk.insert(sunk.end(), data, data + size);
                return true;
            });
            ASSERT_TRUE(WriteAll(*toSink, layout, rows)) << toSink->Error();
#if !defined(_WIN32)
            std::FILE* pipe = popen(("cat > '" + path + "'").c_str(), "w");
            ASSERT_NE(pipe, nullptr);
            auto toPipe = CreateImageWriter(format, pipe);
            ASSERT_TRUE(WriteAll(*toPipe, layout, rows)) << toPipe->Error();
            toPipe.reset();
            ASSERT_EQ(pclose(pipe), 0);
            EXPECT_EQ(ReadWholeFile(path), fromFile);
            std::remove(path.c_str());
#endif

            ASSERT_GT(fromFile.size(), 100u);
            ASSERT_EQ(buffer.front(), 0xAB);
            EXPECT_TRUE(std::equal(fromFile.begin(), fromFile.end(), buffer.begin() + 1, buffer.end()));
            EXPECT_EQ(sunk, fromFile);
        }
    }
}

// A sink that refuses its bytes stops every format with an error.
TEST(Imaging, ARefusingSinkFailsTheWriter) {
    for (ImageFormat format : AvailableFormats()) {
        SCOPED_TRACE(ImageFormatMimeType(format));
        const ImageLayout layout = Layout(400, 300, 3, 8);
        std::vector<std::uint16_t> samples;
        const std::vector<std::uint8_t> rows = Picture(layout, samples);
        auto writer = CreateImageWriterToSink(format, [](const std::uint8_t*, std::size_t) { return false; });
        EXPECT_FALSE(WriteAll(*writer, layout, rows));
        EXPECT_FALSE(writer->Error().empty());
    }
}

#if defined(TRQSCAN_HAVE_JPEG)
// JPEG keeps the high byte of 16-bit samples and stays within JPEG's error;
// the quality option reaches the encoder.
TEST(Imaging, JpegDecodesWithinJpegErrorOfTheSamples) {
    for (int channels : {1, 3}) {
        for (int depth : {8, 16}) {
            SCOPED_TRACE("channels " + std::to_string(channels) + " depth " + std::to_string(depth));
            const ImageLayout layout = Layout(64, 48, channels, depth, 300);
            std::vector<std::uint16_t> samples;
            const std::vector<std::uint8_t> rows = Picture(layout, samples);
            std::vector<std::size_t> sizes;
            for (int quality : {30, 95}) {
                WriterOptions options;
                options.jpegQuality = quality;
                std::vector<std::uint8_t> bytes;
                auto writer = CreateImageWriterToBuffer(ImageFormat::Jpeg, bytes, options);
                ASSERT_TRUE(WriteAll(*writer, layout, rows)) << writer->Error();
                sizes.push_back(bytes.size());
                const std::string path = TempPath("q.jpg");
                SaveBytes(path, bytes);
                Decoded decoded;
                ASSERT_TRUE(DecodeJpeg(path, decoded));
                std::remove(path.c_str());
                ASSERT_EQ(decoded.width, layout.width);
                ASSERT_EQ(decoded.height, layout.height);
                ASSERT_EQ(decoded.channels, channels);
                const Error8 error = Compare8(decoded, samples, depth);
                if (quality == 95) {
                    EXPECT_LT(error.mean, kJpegMeanError);
                    EXPECT_LE(error.max, kJpegMaxError);
                }
            }
            EXPECT_LT(sizes[0], sizes[1]);
        }
    }
}
#endif

#if defined(TRQSCAN_HAVE_PDF)
// A page of each kind, second in a document of two: it renders to the
// samples written (exactly for Flate pages, within JPEG's error for JPEG
// ones) on a page the size of the area at its resolution, JPEG pages hold
// the JPEG writer's own file, and 16-bit pages keep every sample.
TEST(Imaging, PdfPagesRenderToTheSamplesOnPagesOfTheScannedSize) {
    if (!HaveProgram("pdftocairo") || !HaveProgram("pdfinfo")) {
        GTEST_SKIP() << "poppler-utils (pdftocairo, pdfinfo) not installed";
    }
    const struct {
        ImageLayout layout;
        PdfPages pages;
        bool jpeg;
    } cases[] = {
        {Layout(60, 40, 3, 8, 72), PdfPages::Auto, true},
        {Layout(33, 50, 1, 8, 144), PdfPages::Lossless, false},
        {Layout(45, 30, 3, 16, 96), PdfPages::Auto, false},
        {Layout(20, 64, 1, 16, 72), PdfPages::Jpeg, true},
    };
    WriterOptions options;
    options.jpegQuality = 92;
    {
        std::vector<std::uint8_t> empty;
        auto document = CreatePdfWriterToBuffer(empty, options);
        ASSERT_TRUE(document);
        EXPECT_FALSE(document->Finish());  // a document of no page is refused
        EXPECT_TRUE(empty.empty());
    }
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("case " + std::to_string(index));
        WriterOptions pageOptions = options;
        pageOptions.pdfPages = c.pages;
        std::vector<std::uint8_t> pdf;
        auto writer = CreatePdfWriterToBuffer(pdf, pageOptions);
        std::vector<std::uint16_t> samples;
        const std::vector<std::uint8_t> rows = Picture(c.layout, samples);
        // Two pages: the first one of another size, to see pages kept apart.
        const ImageLayout other = Layout(30, 30, 3, 8, 72);
        std::vector<std::uint16_t> otherSamples;
        const std::vector<std::uint8_t> otherRows = Picture(other, otherSamples);
        ASSERT_TRUE(writer->BeginPage(other) && writer->WriteRows(otherRows.data(), other.height) &&
                    writer->EndPage())
            << writer->Error();
        ASSERT_TRUE(writer->BeginPage(c.layout)) << writer->Error();
        ASSERT_TRUE(writer->WriteRows(rows.data(), 5));
        ASSERT_TRUE(writer->WriteRows(rows.data() + 5 * RowBytes(c.layout), c.layout.height - 5));
        ASSERT_TRUE(writer->EndPage()) << writer->Error();
        EXPECT_EQ(writer->Pages(), 2u);
        ASSERT_TRUE(writer->Finish()) << writer->Error();
        const std::string path = TempPath("pages.pdf");
        SaveBytes(path, pdf);

        const auto sizes = PdfPageSizes(path);
        ASSERT_EQ(sizes.size(), 2u);
        EXPECT_NEAR(sizes[0].first, 30.0, 0.01);
        EXPECT_NEAR(sizes[1].first, c.layout.width * 72.0 / c.layout.dpi, 0.01);
        EXPECT_NEAR(sizes[1].second, c.layout.height * 72.0 / c.layout.dpi, 0.01);

        Decoded rendered;
        ASSERT_TRUE(RenderPdfPage(path, 2, c.layout.dpi, c.layout.channels == 1, rendered));
        ASSERT_EQ(rendered.width, c.layout.width);
        ASSERT_EQ(rendered.height, c.layout.height);
        const Error8 error = Compare8(rendered, samples, c.layout.depth);
        if (c.jpeg) {
            EXPECT_LT(error.mean, kJpegMeanError);
            EXPECT_LE(error.max, kJpegMaxError);
        } else if (c.layout.depth == 8) {
            EXPECT_EQ(error.max, 0);
        } else {
            EXPECT_LE(error.max, 1);  // the renderer rounds 16-bit samples to 8 bits its own way
        }

        const std::vector<PdfImage> images = PdfImages(path);
        ASSERT_EQ(images.size(), 2u);
        const PdfImage& image = images[1];
        if (c.jpeg) {
            // The page holds exactly what the JPEG writer makes of the rows.
            EXPECT_NE(image.dictionary.find("/DCTDecode"), std::string::npos) << image.dictionary;
            std::vector<std::uint8_t> jpeg;
            auto jpegWriter = CreateImageWriterToBuffer(ImageFormat::Jpeg, jpeg, pageOptions);
            ASSERT_TRUE(WriteAll(*jpegWriter, c.layout, rows));
            EXPECT_EQ(image.data, jpeg);
        } else {
            // Every sample, high byte first.
            EXPECT_NE(image.dictionary.find("/BitsPerComponent " + std::to_string(c.layout.depth)),
                      std::string::npos)
                << image.dictionary;
            std::vector<std::uint16_t> stored;
            for (std::size_t i = 0; i + c.layout.depth / 8 <= image.data.size(); i += c.layout.depth / 8) {
                stored.push_back(c.layout.depth == 16 ? static_cast<std::uint16_t>(image.data[i] << 8 | image.data[i + 1])
                                                      : image.data[i]);
            }
            EXPECT_EQ(stored, samples);
        }
        std::remove(path.c_str());
        ++index;
    }

    // An area smaller than the smallest page libharu makes (3 points) gets
    // that page, with the image at its own size.
    std::vector<std::uint8_t> pdf;
    auto tiny = CreateImageWriterToBuffer(ImageFormat::Pdf, pdf);
    const ImageLayout layout = Layout(4, 2, 1, 8, 2400);
    std::vector<std::uint16_t> samples;
    ASSERT_TRUE(WriteAll(*tiny, layout, Picture(layout, samples))) << tiny->Error();
    const std::string path = TempPath("tiny.pdf");
    SaveBytes(path, pdf);
    const auto sizes = PdfPageSizes(path);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_NEAR(sizes[0].first, 3.0, 0.01);
    EXPECT_NEAR(sizes[0].second, 3.0, 0.01);
    std::remove(path.c_str());
}
#endif

// The threaded writer gives the file of the writer it runs, through a queue
// small enough to make the scanning side wait; the PNG it makes holds the
// pixels of the former level-6 adaptive-filter PNG.
TEST(Imaging, ThreadedWriterWritesWhatItsWriterWrites) {
    for (ImageFormat format : AvailableFormats()) {
        for (const ImageLayout& layout : {Layout(300, 200, 3, 8), Layout(120, 90, 1, 16)}) {
            SCOPED_TRACE(std::string(ImageFormatMimeType(format)) + " depth " + std::to_string(layout.depth));
            std::vector<std::uint16_t> samples;
            const std::vector<std::uint8_t> rows = Picture(layout, samples);
            std::vector<std::uint8_t> direct;
            auto plain = CreateImageWriterToBuffer(format, direct);
            ASSERT_TRUE(WriteAll(*plain, layout, rows)) << plain->Error();
            std::vector<std::uint8_t> threaded;
            auto writer = CreateThreadedWriter(CreateImageWriterToBuffer(format, threaded), 4 * RowBytes(layout));
            ASSERT_TRUE(writer);
            ASSERT_TRUE(WriteAll(*writer, layout, rows)) << writer->Error();
            EXPECT_EQ(threaded, direct);
        }
    }
#if defined(TRQSCAN_HAVE_PNG)
    const ImageLayout layout = Layout(300, 200, 3, 16);
    std::vector<std::uint16_t> samples;
    const std::vector<std::uint8_t> rows = Picture(layout, samples);
    WriterOptions former;
    former.pngLevel = 6;
    former.pngAdaptiveFilter = true;
    std::vector<Decoded> decoded(2);
    for (int i = 0; i < 2; ++i) {
        std::vector<std::uint8_t> bytes;
        auto writer = i == 0 ? CreateImageWriterToBuffer(ImageFormat::Png, bytes, former)
                             : CreateThreadedWriter(CreateImageWriterToBuffer(ImageFormat::Png, bytes));
        ASSERT_TRUE(WriteAll(*writer, layout, rows)) << writer->Error();
        const std::string path = TempPath("png" + std::to_string(i) + ".png");
        SaveBytes(path, bytes);
        ASSERT_TRUE(DecodePng(path, decoded[i]));
        std::remove(path.c_str());
    }
    EXPECT_EQ(decoded[0].samples, samples);
    EXPECT_EQ(decoded[1].samples, samples);
#endif
}

// An encoder that fails on its thread is heard of at a later WriteRows or at
// Finish; one destroyed in mid-image drops its queue and returns.
TEST(Imaging, ThreadedWriterReportsTheEncodersWriteError) {
    const ImageLayout layout = Layout(500, 400, 3, 8);
    std::vector<std::uint16_t> samples;
    const std::vector<std::uint8_t> rows = Picture(layout, samples);
    for (const std::size_t failAfter : {std::size_t{0}, std::size_t{100000}}) {
        SCOPED_TRACE("sink fails after " + std::to_string(failAfter) + " bytes");
        std::size_t taken = 0;
        auto inner = CreateImageWriterToSink(ImageFormat::Pnm, [&](const std::uint8_t*, std::size_t size) {
            taken += size;
            return taken <= failAfter;
        });
        auto writer = CreateThreadedWriter(std::move(inner), 8 * RowBytes(layout));
        if (failAfter == 0) {
            EXPECT_FALSE(writer->Begin(layout));  // the header is written at once
            continue;
        }
        EXPECT_FALSE(WriteAll(*writer, layout, rows));
        EXPECT_EQ(writer->Error(), "the receiver of the image stopped");
    }
#if !defined(_WIN32)
    // A full disk, through a stream.
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full != nullptr) {
        auto writer = CreateThreadedWriter(CreateImageWriter(ImageFormat::Png, full));
        EXPECT_FALSE(WriteAll(*writer, layout, rows));
        EXPECT_NE(writer->Error().find("No space left on device"), std::string::npos) << writer->Error();
        std::fclose(full);
    }
#endif
    // Destroyed with rows queued: no hang, no write after the end.
    std::vector<std::uint8_t> bytes;
    {
        auto writer = CreateThreadedWriter(CreateImageWriterToBuffer(ImageFormat::Pnm, bytes));
        ASSERT_TRUE(writer->Begin(layout));
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(writer->WriteRows(rows.data(), 40));
        }
    }
    EXPECT_LE(bytes.size(), 20 + rows.size());
}

}  // namespace
