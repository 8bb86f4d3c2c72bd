// PDF documents as poppler reads them: sound after every page and after a
// page that was abandoned or failed, on every kind of output, with the pixels
// written; a tall page drawn from several images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "image_decode.h"
#include "image_writer.h"
#include "temp_dir.h"

namespace {

ImageLayout Layout(std::uint32_t width, std::uint32_t height, int channels, int depth, std::int32_t dpi) {
    ImageLayout layout;
    layout.width = width;
    layout.height = height;
    layout.channels = channels;
    layout.depth = depth;
    layout.dpi = dpi;
    return layout;
}

// A page's rows in the library's format and its samples (16-bit ones whole):
// a smooth picture (JPEG's error stays small) with a low byte of noise,
// different for every seed.
struct Page {
    ImageLayout layout;
    bool jpeg = false;
    std::vector<std::uint8_t> rows;
    std::vector<std::uint16_t> samples;
};

Page MakePage(const ImageLayout& layout, bool jpeg, unsigned seed) {
    Page page{layout, jpeg, {}, {}};
    for (std::uint32_t y = 0; y < layout.height; ++y) {
        for (std::uint32_t x = 0; x < layout.width; ++x) {
            for (int c = 0; c < layout.channels; ++c) {
                const unsigned high = 10 + seed + x * 150 / layout.width + y * 60 / layout.height +
                                      static_cast<unsigned>(c) * 8;
                // Noise, as a sensor gives, so that page data does not deflate to nearly nothing.
                const unsigned low = ((x * 73856093u) ^ (y * 19349663u) ^ (seed * 83492791u + static_cast<unsigned>(c))) >> 11 & 0xFF;
                const auto value = static_cast<std::uint16_t>(layout.depth == 16 ? (high << 8 | low) : high);
                page.samples.push_back(value);
                page.rows.push_back(static_cast<std::uint8_t>(value & 0xFF));
                if (layout.depth == 16) {
                    page.rows.push_back(static_cast<std::uint8_t>(value >> 8));
                }
            }
        }
    }
    return page;
}

// Writes rows [from, to) of the page in uneven blocks.
bool WriteRows(DocumentWriter& writer, const Page& page, std::uint32_t from, std::uint32_t to) {
    const std::size_t rowBytes = RowBytes(page.layout);
    for (std::uint32_t y = from; y < to;) {
        const std::uint32_t count = std::min<std::uint32_t>(y % 2 == 0 ? 5 : 3, to - y);
        if (!writer.WriteRows(page.rows.data() + y * rowBytes, count)) {
            return false;
        }
        y += count;
    }
    return true;
}

bool WritePage(DocumentWriter& writer, const Page& page) {
    return writer.BeginPage(page.layout) && WriteRows(writer, page, 0, page.layout.height) && writer.EndPage();
}

std::string TempPath(const std::string& name) { return TestTempDir() + "trqscan_pdf_document_test_" + name; }

void SaveBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(std::fclose(file), 0);
}

// The document at path is sound and holds exactly these pages: one image of
// the page's size and depth each, rendering to the samples written (exactly
// from Flate, the renderer rounding 16-bit samples to 8 bits; within JPEG's
// error from JPEG).
void ExpectDocument(const std::string& path, const std::vector<const Page*>& pages) {
    const PdfCheck check = CheckPdf(path);
    EXPECT_EQ(check.complaints, "");
    ASSERT_EQ(check.pages, static_cast<int>(pages.size()));
    std::string complaints;
    const std::vector<PdfListedImage> images = ListPdfImages(path, &complaints);
    EXPECT_EQ(complaints, "");
    ASSERT_EQ(images.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        const Page& page = *pages[i];
        EXPECT_EQ(images[i].page, static_cast<int>(i + 1));
        EXPECT_EQ(images[i].width, page.layout.width);
        EXPECT_EQ(images[i].height, page.layout.height);
        EXPECT_EQ(images[i].bits, page.jpeg ? 8 : page.layout.depth);
        EXPECT_EQ(images[i].encoding, page.jpeg ? "jpeg" : "image");
        Decoded rendered;
        ASSERT_TRUE(RenderPdfPage(path, static_cast<int>(i + 1), page.layout.dpi, page.layout.channels == 1, rendered));
        ASSERT_EQ(rendered.width, page.layout.width);
        ASSERT_EQ(rendered.height, page.layout.height);
        ASSERT_EQ(rendered.samples.size(), page.samples.size());
        double sum = 0.0;
        int worst = 0;
        for (std::size_t s = 0; s < page.samples.size(); ++s) {
            const int expected = page.layout.depth == 16 ? page.samples[s] >> 8 : page.samples[s];
            const int d = std::abs(static_cast<int>(rendered.samples[s]) - expected);
            sum += d;
            worst = std::max(worst, d);
        }
        if (page.jpeg) {
            EXPECT_LT(sum / static_cast<double>(page.samples.size()), 2.0);
            EXPECT_LE(worst, 40);
        } else {
            EXPECT_LE(worst, page.layout.depth == 16 ? 1 : 0);
        }
    }
}

bool HaveReaders() {
    return HaveProgram("pdfinfo") && HaveProgram("pdfimages") && HaveProgram("pdftocairo") && HaveProgram("qpdf");
}

// Where a document goes, and what it holds so far.
struct Target {
    const char* name;
    bool cutsBack;  // an abandoned page is cut off rather than left as an unused object
    std::function<std::unique_ptr<DocumentWriter>()> open;
    std::function<std::vector<std::uint8_t>()> bytes;  // empty: only after close
    std::function<void()> close;
};

// A document of three pages with one abandoned between the second and the
// third: after every EndPage and after the abandoned page the output is a
// sound document of the pages ended, and Finish leaves it so.
TEST(PdfDocument, TheOutputIsADocumentOfThePagesEndedAfterEveryPageAndAbandonedPage) {
    if (!HaveReaders()) {
        GTEST_SKIP() << "poppler-utils (pdfinfo, pdfimages, pdftocairo) or qpdf not installed";
    }
    const Page first = MakePage(Layout(45, 30, 3, 16, 96), false, 1);
    const Page second = MakePage(Layout(60, 40, 3, 8, 72), true, 2);
    const Page abandoned = MakePage(Layout(40, 50, 3, 16, 72), false, 3);
    const Page third = MakePage(Layout(33, 41, 1, 16, 72), false, 4);
    const std::string path = TempPath("document.pdf");
    const std::string snapshot = TempPath("snapshot.pdf");

    std::FILE* file = nullptr;
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint8_t> sunk;
    const std::vector<Target> targets = {
        {"file", true,
         [&] {
             file = std::fopen(path.c_str(), "w+b");
             return CreatePdfWriter(file);
         },
         [&] { return ReadWholeFile(path); }, [&] { std::fclose(file); }},
        {"pipe", false,
         [&] {
             file = popen(("cat > '" + path + "'").c_str(), "w");
             return CreatePdfWriter(file);
         },
         [] { return std::vector<std::uint8_t>(); }, [&] { pclose(file); }},
        {"buffer", true,
         [&] {
             buffer.clear();
             return CreatePdfWriterToBuffer(buffer);
         },
         [&] { return buffer; }, [] {}},
        {"sink", false,
         [&] {
             sunk.clear();
             return CreatePdfWriterToSink([&](const std::uint8_t* data, std::size_t size) {
                 sunk.insert(sunk.end(), data, data + size);
                 return true;
             });
         },
         [&] { return sunk; }, [] {}},
    };
    for (const Target& target : targets) {
        SCOPED_TRACE(target.name);
        std::unique_ptr<DocumentWriter> writer = target.open();
        ASSERT_TRUE(writer);
        std::vector<const Page*> ended;
        std::size_t sizeBefore = 0;
        const auto expectSoFar = [&](const char* when) {
            SCOPED_TRACE(when);
            const std::vector<std::uint8_t> bytes = target.bytes();
            if (bytes.empty()) {
                return;
            }
            SaveBytes(snapshot, bytes);
            ExpectDocument(snapshot, ended);
        };
        for (const Page* page : {&first, &second}) {
            ASSERT_TRUE(WritePage(*writer, *page)) << writer->Error();
            ended.push_back(page);
            expectSoFar("after a page");
        }
        sizeBefore = target.bytes().size();
        ASSERT_TRUE(writer->BeginPage(abandoned.layout)) << writer->Error();
        ASSERT_TRUE(WriteRows(*writer, abandoned, 0, 20));
        EXPECT_TRUE(writer->AbortPage()) << writer->Error();
        if (target.cutsBack) {
            EXPECT_EQ(target.bytes().size(), sizeBefore);
        }
        EXPECT_EQ(writer->Pages(), 2u);
        expectSoFar("after the abandoned page");
        ASSERT_TRUE(WritePage(*writer, third)) << writer->Error();
        ended.push_back(&third);
        expectSoFar("after the page after it");
        EXPECT_EQ(writer->Pages(), 3u);
        ASSERT_TRUE(writer->Finish()) << writer->Error();
        target.close();
        if (target.bytes().empty()) {
            ExpectDocument(path, ended);
        }
        std::remove(path.c_str());
    }
    std::remove(snapshot.c_str());
}

// A page that fails (a layout it cannot write, too many rows, too few at
// EndPage) is abandoned by the call that fails, whose error says why; the
// document of the pages before stays, and goes on. A document whose first
// page is abandoned starts afresh.
TEST(PdfDocument, AFailedPageLeavesTheDocumentOfThePagesBefore) {
    if (!HaveReaders()) {
        GTEST_SKIP() << "poppler-utils (pdfinfo, pdfimages, pdftocairo) or qpdf not installed";
    }
    const Page page = MakePage(Layout(30, 20, 1, 16, 72), false, 5);
    const Page next = MakePage(Layout(20, 12, 3, 16, 72), false, 6);
    const std::string path = TempPath("failed.pdf");
    const struct {
        const char* name;
        std::function<bool(DocumentWriter&)> fault;
        const char* error;
    } faults[] = {
        {"a depth of 12", [&](DocumentWriter& w) { return w.BeginPage(Layout(30, 20, 1, 12, 72)); },
         "the page's layout cannot be written"},
        {"too many rows",
         [&](DocumentWriter& w) {
             return w.BeginPage(page.layout) && WriteRows(w, page, 0, 15) && w.WriteRows(page.rows.data(), 6);
         },
         "more rows than the page's layout"},
        {"too few rows",
         [&](DocumentWriter& w) { return w.BeginPage(page.layout) && WriteRows(w, page, 0, 19) && w.EndPage(); },
         "the page has fewer rows than its layout"},
    };
    for (const bool sink : {false, true}) {
        for (const auto& f : faults) {
            SCOPED_TRACE(std::string(sink ? "sink, " : "buffer, ") + f.name);
            std::vector<std::uint8_t> bytes;
            auto writer = sink ? CreatePdfWriterToSink([&](const std::uint8_t* data, std::size_t size) {
                bytes.insert(bytes.end(), data, data + size);
                return true;
            })
                               : CreatePdfWriterToBuffer(bytes);
            // The first page fails, then one is written, then the next fails.
            EXPECT_FALSE(f.fault(*writer));
            EXPECT_EQ(writer->Error(), f.error);
            if (!sink) {
                EXPECT_TRUE(bytes.empty());
            }
            ASSERT_TRUE(WritePage(*writer, page)) << writer->Error();
            EXPECT_FALSE(f.fault(*writer));
            EXPECT_EQ(writer->Error(), f.error);
            EXPECT_EQ(writer->Pages(), 1u);
            SaveBytes(path, bytes);
            ExpectDocument(path, {&page});
            ASSERT_TRUE(WritePage(*writer, next)) << writer->Error();
            ASSERT_TRUE(writer->Finish());
            SaveBytes(path, bytes);
            ExpectDocument(path, {&page, &next});
        }
    }
    std::remove(path.c_str());

    // A sink that stops in mid-page: the writer stops too, and says so.
    std::size_t taken = 0;
    std::size_t limit = SIZE_MAX;
    auto writer = CreatePdfWriterToSink([&](const std::uint8_t*, std::size_t size) {
        taken += size;
        return taken <= limit;
    });
    ASSERT_TRUE(WritePage(*writer, next));
    limit = taken + 100;
    EXPECT_FALSE(WritePage(*writer, page));
    EXPECT_EQ(writer->Error(), "the receiver of the image stopped");
    EXPECT_FALSE(writer->AbortPage());
    EXPECT_FALSE(writer->BeginPage(page.layout));
    EXPECT_FALSE(writer->Finish());
}

// A page of more than the largest image is drawn from images of the page's
// width, one under the other, top first; it renders as one picture.
TEST(PdfDocument, ATallPageIsDrawnFromImagesOneUnderTheOther) {
    if (!HaveReaders()) {
        GTEST_SKIP() << "poppler-utils (pdfinfo, pdfimages, pdftocairo) or qpdf not installed";
    }
    const struct {
        Page page;
        std::uint64_t imageBytes;
        std::vector<std::uint32_t> heights;
    } cases[] = {
        // Flate rows hold a tag byte before the samples.
        {MakePage(Layout(50, 30, 1, 8, 72), false, 7), 51 * 7, {7, 7, 7, 7, 2}},
        {MakePage(Layout(21, 26, 3, 16, 72), false, 8), 127 * 13, {13, 13}},
        {MakePage(Layout(64, 40, 3, 8, 72), true, 9), 64 * 3 * 16 + 5, {16, 16, 8}},
    };
    const std::string path = TempPath("tall.pdf");
    for (const auto& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.page.layout.depth) + (c.page.jpeg ? " jpeg" : " flate"));
        WriterOptions options;
        options.pdfPages = c.page.jpeg ? PdfPages::Jpeg : PdfPages::Lossless;
        options.pdfImageBytes = c.imageBytes;
        options.jpegQuality = 95;
        std::vector<std::uint8_t> bytes;
        auto writer = CreatePdfWriterToBuffer(bytes, options);
        ASSERT_TRUE(WritePage(*writer, c.page) && writer->Finish()) << writer->Error();
        SaveBytes(path, bytes);
        EXPECT_EQ(CheckPdf(path).complaints, "");
        const std::vector<PdfListedImage> images = ListPdfImages(path);
        std::vector<std::uint32_t> heights;
        for (const PdfListedImage& image : images) {
            EXPECT_EQ(image.page, 1);
            EXPECT_EQ(image.width, c.page.layout.width);
            EXPECT_EQ(image.bits, c.page.jpeg ? 8 : c.page.layout.depth);
            heights.push_back(image.height);
        }
        EXPECT_EQ(heights, c.heights);
        Decoded rendered;
        ASSERT_TRUE(RenderPdfPage(path, 1, 72, c.page.layout.channels == 1, rendered));
        ASSERT_EQ(rendered.height, c.page.layout.height);
        ASSERT_EQ(rendered.samples.size(), c.page.samples.size());
        int worst = 0;
        for (std::size_t s = 0; s < c.page.samples.size(); ++s) {
            const int expected = c.page.layout.depth == 16 ? c.page.samples[s] >> 8 : c.page.samples[s];
            worst = std::max(worst, std::abs(static_cast<int>(rendered.samples[s]) - expected));
        }
        EXPECT_LE(worst, c.page.jpeg ? 40 : c.page.layout.depth == 16 ? 1 : 0);
        if (!c.page.jpeg) {
            // The images' own samples, in order, are the page's.
            std::vector<std::uint8_t> stored;
            for (const PdfImage& image : PdfImages(path)) {
                stored.insert(stored.end(), image.data.begin(), image.data.end());
            }
            std::vector<std::uint16_t> samples;
            for (std::size_t i = 0; i < stored.size(); i += c.page.layout.depth / 8) {
                samples.push_back(c.page.layout.depth == 16 ? static_cast<std::uint16_t>(stored[i] << 8 | stored[i + 1])
                                                            : stored[i]);
            }
            EXPECT_EQ(samples, c.page.samples);
        }
    }
    std::remove(path.c_str());
}

}  // namespace
