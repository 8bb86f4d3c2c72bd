// PDF documents written as the rows come. The container is written here, not
// through a PDF library: the libraries at hand build the whole document in
// memory and take an image's data whole, with 32-bit sizes. zlib deflates the
// pages (level 1, with the PNG Sub predictor on every row) and the JPEG
// encoder makes the 8-bit ones.
//
// A page is its images (a tall page has several, one under the other), a
// content stream that draws them and a page object. Every EndPage then
// appends a revision: the page tree again, with every page so far, and a
// cross-reference stream (8-byte offsets, so files past 10 GB keep working)
// whose /Prev chains it to the revision before. Readers take the last one.
#include "output.h"

#if defined(TRQSCAN_HAVE_PDF)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "jpeg_encoder.h"

namespace {

// The page sides written, in points: PDF's own limits (3 points to 200 inches).
constexpr double kMinPageSide = 3.0;
constexpr double kMaxPageSide = 14400.0;
// The tallest image a JPEG can hold.
constexpr std::uint32_t kMaxJpegRows = 65500;
constexpr std::size_t kChunk = 256 * 1024;
// The objects whose numbers every revision keeps.
constexpr std::uint32_t kCatalog = 1;
constexpr std::uint32_t kPages = 2;
// Numbers 0 to 2 are taken, so offsets_ starts with three slots and NewObject hands out 3 first.
constexpr std::uint32_t kFirstFree = 3;

// Fixed notation, because PDF numbers have no exponent form: 595.2 becomes 595.2000.
std::string Points(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", value);
    return text;
}

std::string Ref(std::uint32_t object) { return std::to_string(object) + " 0 R"; }

// Pages go through BeginPage, WriteRows and EndPage, and an error inside an open page drops that
// page through Fail. The document then stands at its last complete revision and can take another
// page, unless failed_ is still set. All bytes pass through Put, so that written_ stays equal to
// the position in the document, on which every recorded offset and stream length depends.
class PdfDocument final : public DocumentWriter {
public:
    PdfDocument(std::unique_ptr<Output> out, const WriterOptions& options)
        : out_(std::move(out)), options_(options), offsets_(kFirstFree, 0), body_(*this) {}
    ~PdfDocument() override {
        if (deflating_) {
            deflateEnd(&z_);
        }
    }
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    bool BeginPage(const ImageLayout& layout) override {
        if (open_) {
            AbortPage();
        }
        // Checked after AbortPage, which clears failed_ when it manages to cut the output back.
        if (failed_) {
            return false;
        }
        // dpi is a divisor in EndPage and the row size is one below, so zeros must stop here. No
        // page is open yet, so there is nothing for Fail to undo.
        if (layout.width == 0 || layout.height == 0 || (layout.channels != 1 && layout.channels != 3) ||
            (layout.depth != 8 && layout.depth != 16) || layout.dpi <= 0) {
            error_ = "the page's layout cannot be written";
            return false;
        }
        layout_ = layout;
        // Auto gives 16-bit pages to Flate, which keeps all their bits; an explicit Jpeg setting
        // reduces them to 8.
        jpeg_ = options_.pdfPages == PdfPages::Jpeg || (options_.pdfPages == PdfPages::Auto && layout.depth == 8);
        // Decoded bytes per row: 8-bit samples for JPEG, the predictor's tag byte for Flate.
        const std::uint64_t rowBytes = jpeg_ ? std::uint64_t{layout.width} * static_cast<std::uint64_t>(layout.channels)
                                             : RowBytes(layout) + 1;
        // A JPEG row of 1000 RGB pixels takes 3000 bytes, so a limit of 30000000 bytes allows
        // 10000 rows per image. A row larger than the limit still gets an image of its own.
        const std::uint64_t fit = std::max<std::uint64_t>(options_.pdfImageBytes / rowBytes, 1);
        stripRows_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(fit, jpeg_ ? kMaxJpegRows : UINT32_MAX));
        rows_ = 0;
        strips_.clear();
        open_ = true;
        // written_ is 0 again after a first page was cut away, and the header is then written
        // anew. Version 1.5 is the first with cross-reference streams.
        if (written_ == 0 && !PutText("%PDF-1.5\n%\xE2\xE3\xCF\xD3\n")) {
            return Fail();
        }
        return StartStrip() || Fail();
    }

    bool WriteRows(const std::uint8_t* rows, std::uint32_t count) override {
        if (!open_) {
            error_ = "no page is in progress";
            return false;
        }
        // rows_ never exceeds the height, so the subtraction cannot wrap, whereas rows_ + count
        // could.
        if (count > layout_.height - rows_) {
            error_ = "more rows than the page's layout";
            return Fail();
        }
        const std::size_t rowBytes = RowBytes(layout_);
        while (count > 0) {
            // The next image is opened only when a row is waiting for it, so a page that ends
            // exactly at a strip's end gets no empty image. With stripRows_ 1000, a page of 2500
            // rows becomes images of 1000, 1000 and 500.
            if (stripDone_ == strips_.back().rows && !(EndStrip() && StartStrip())) {
                return Fail();
            }
            // One call may span several images: with 900 of 1000 rows done, 1200 new rows split
            // into 100, 1000 and 100.
            const std::uint32_t n = std::min(count, strips_.back().rows - stripDone_);
            if (jpeg_) {
                if (!encoder_->WriteRows(rows, n)) {
                    return Fail();
                }
            } else {
                for (std::uint32_t i = 0; i < n; ++i) {
                    if (!DeflateRow(rows + i * rowBytes)) {
                        return Fail();
                    }
                }
            }
            rows += n * rowBytes;
            count -= n;
            stripDone_ += n;
            rows_ += n;
        }
        return true;
    }

    bool EndPage() override {
        if (!open_) {
            error_ = "no page is in progress";
            return false;
        }
        if (rows_ != layout_.height) {
            error_ = "the page has fewer rows than its layout";
            return Fail();
        }
        if (!EndStrip()) {
            return Fail();
        }
        // Points from pixels at the scan's resolution; a page smaller than
        // PDF allows keeps the image at its size in the top-left corner.
        const double scale = 72.0 / layout_.dpi;
        // Left unclamped for drawing the image; only the page box is held to PDF's limits.
        const double width = layout_.width * scale;
        const double pageWidth = std::clamp(width, kMinPageSide, kMaxPageSide);
        const double pageHeight = std::clamp(layout_.height * scale, kMinPageSide, kMaxPageSide);
        std::string content;
        std::string images;
        std::uint32_t top = 0;
        for (std::size_t i = 0; i < strips_.size(); ++i) {
            const Strip& strip = strips_[i];
            // Counts the rows down to this strip's lower edge, since PDF measures y from the
            // bottom of the page. At 300 dpi a point is 0.24 per pixel: strips of 2000 and 1500
            // rows on a page 840 points high are drawn at y 360 with height 480, and at y 0 with
            // height 360.
            top += strip.rows;
            // cm scales the unit square in which PDF draws an image; q and Q keep one strip's
            // matrix from multiplying into the next.
            content += "q " + Points(width) + " 0 0 " + Points(strip.rows * scale) + " 0 " +
                       Points(pageHeight - top * scale) + " cm /Im" + std::to_string(i) + " Do Q\n";
            images += "/Im" + std::to_string(i) + " " + Ref(strip.object) + " ";
        }
        const std::uint32_t contents = NewObject();
        const std::uint32_t page = NewObject();
        if (!(BeginObject(contents) &&
              PutText("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream\nendobj\n") &&
              BeginObject(page) &&
              PutText("<< /Type /Page /Parent " + Ref(kPages) + " /MediaBox [0 0 " + Points(pageWidth) + " " +
                      Points(pageHeight) + "] /Resources << /XObject << " + images + ">> >> /Contents " +
                      Ref(contents) + " >>\nendobj\n"))) {
            return Fail();
        }
        // Listed before pages_ grows, so that the revision includes the page while AbortPage can
        // still drop it by resizing to pages_.
        pageObjects_.push_back(page);
        if (!WriteRevision()) {
            return Fail();
        }
        // Stays true until the revision is complete, because Fail relies on AbortPage, which does
        // nothing for a closed page.
        open_ = false;
        ++pages_;
        return true;
    }

    // Takes the document back to its last revision in one of two ways: it cuts the output where
    // that is possible, or else leaves the page's bytes in place and appends a revision that does
    // not list the page.
    bool AbortPage() override {
        if (!open_) {
            return !failed_;
        }
        open_ = false;
        encoder_.reset();
        pageObjects_.resize(pages_);
        // revisionEnd_ is 0 before the first revision, so a failed first page leaves the output
        // empty.
        if (out_->Truncate(revisionEnd_)) {
            written_ = revisionEnd_;
            // The cut objects' numbers are free again, and the next page reuses them.
            offsets_.resize(objectsAtRevision_);
            stripOpen_ = false;
            // The refused write lay behind the cut, so the output may be tried again.
            failed_ = false;
            return true;
        }
        if (failed_) {
            return false;
        }
        // The page's bytes stay: its open image becomes a complete object
        // that nothing uses, and a revision after it takes the document back.
        if (stripOpen_ && !CloseStream()) {
            return false;
        }
        // Readers start from the end of the file, so a document with pages needs a cross-reference
        // there again. Without a revision there is nothing to restore; the first one will list the
        // leftover objects too.
        return !hasRevision_ || WriteRevision();
    }

    // Adds nothing to a document whose pages are closed, as each EndPage already left a complete
    // file. A page still open is dropped, not completed.
    bool Finish() override {
        if (open_) {
            AbortPage();
        }
        if (failed_) {
            return false;
        }
        if (pages_ == 0) {
            error_ = "the document has no page";
            return false;
        }
        return out_->Flush(error_);
    }

    std::uint32_t Pages() const override { return pages_; }

private:
    // JPEG data goes into the page's open image stream.
    class StreamBody final : public Output {
    public:
        explicit StreamBody(PdfDocument& document) : document_(document) {}
        // The error argument goes unused because Put stores the reason in error_, the same string
        // the encoder was given.
        bool Write(const std::uint8_t* data, std::size_t size, std::string&) override {
            return document_.Put(data, size);
        }

    private:
        PdfDocument& document_;
    };

    struct Strip {
        std::uint32_t object = 0;
        std::uint32_t rows = 0;
    };

    // After one refusal nothing more is sent: the output may hold part of the block, and later
    // offsets would be wrong.
    bool Put(const void* data, std::size_t size) {
        if (failed_) {
            return false;
        }
        if (!out_->Write(static_cast<const std::uint8_t*>(data), size, error_)) {
            failed_ = true;
            return false;
        }
        written_ += size;
        return true;
    }
    bool PutText(const std::string& text) { return Put(text.data(), text.size()); }

    // Reserves a number before the object is written, so that others can refer to it; BeginObject
    // fills in the offset.
    std::uint32_t NewObject() {
        offsets_.push_back(0);
        return static_cast<std::uint32_t>(offsets_.size() - 1);
    }
    bool BeginObject(std::uint32_t object) {
        offsets_[object] = written_;
        return PutText(std::to_string(object) + " 0 obj\n");
    }

    // Abandons the page, keeping the first error.
    bool Fail() {
        // AbortPage may itself write and fail, which would replace the message of the original
        // error.
        const std::string error = error_;
        AbortPage();
        error_ = error.empty() ? "cannot write the page" : error;
        return false;
    }

    bool StartStrip() {
        Strip strip;
        strip.object = NewObject();
        // The last strip takes only the rows that are left.
        strip.rows = std::min(stripRows_, layout_.height - rows_);
        // The stream's length is unknown until its data is compressed, so the dictionary refers to
        // a separate object that CloseStream writes afterwards.
        lengthObject_ = NewObject();
        const int bits = jpeg_ ? 8 : layout_.depth;
        std::string dictionary = "<< /Type /XObject /Subtype /Image /Width " + std::to_string(layout_.width) +
                                 " /Height " + std::to_string(strip.rows) + " /ColorSpace " +
                                 (layout_.channels == 3 ? "/DeviceRGB" : "/DeviceGray") + " /BitsPerComponent " +
                                 std::to_string(bits);
        if (jpeg_) {
            dictionary += " /Filter /DCTDecode";
        } else {
            // Colors, BitsPerComponent and Columns tell the reader how to undo the row filter, so
            // they must agree with what DeflateRow produces.
            dictionary += " /Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors " +
                          std::to_string(layout_.channels) + " /BitsPerComponent " + std::to_string(bits) +
                          " /Columns " + std::to_string(layout_.width) + " >>";
        }
        dictionary += " /Length " + Ref(lengthObject_) + " >>\nstream\n";
        if (!BeginObject(strip.object) || !PutText(dictionary)) {
            return false;
        }
        // Taken after the dictionary, so the length counts image data only.
        streamStart_ = written_;
        stripOpen_ = true;
        strips_.push_back(strip);
        stripDone_ = 0;
        if (jpeg_) {
            ImageLayout part = layout_;
            // The encoder must be told the strip's height: finishing a JPEG with fewer rows than
            // announced is an error.
            part.height = strip.rows;
            encoder_ = std::make_unique<JpegEncoder>();
            return encoder_->Begin(part, options_.jpegQuality, &body_, error_);
        }
        if (!deflating_) {
            if (deflateInit(&z_, 1) != Z_OK) {
                error_ = "cannot start the compressor";
                return false;
            }
            deflating_ = true;
            chunk_.resize(kChunk);
        } else {
            // Each image is a zlib stream of its own; the reset starts a new one while reusing the
            // compressor's memory.
            deflateReset(&z_);
        }
        // Also discards compressed bytes that an abandoned strip left in the chunk.
        z_.next_out = chunk_.data();
        z_.avail_out = static_cast<uInt>(chunk_.size());
        return true;
    }

    // One row, high byte first, after a Sub tag: each byte less the one a pixel before.
    bool DeflateRow(const std::uint8_t* row) {
        const std::size_t bytes = RowBytes(layout_);
        // The distance between equal samples of neighbouring pixels: 6 bytes for 16-bit RGB, 1 for
        // 8-bit gray.
        const std::size_t pixel = static_cast<std::size_t>(layout_.channels * layout_.depth / 8);
        filtered_.resize(bytes + 1);
        filtered_[0] = 1;
        std::uint8_t* out = filtered_.data() + 1;
        if (layout_.depth == 16) {
            for (std::size_t i = 0; i < bytes; ++i) {
                // i ^ 1 swaps the bytes of each pair, reading index 1, 0, 3, 2, because the rows
                // hold the low byte first.
                out[i] = row[i ^ 1];
            }
        } else {
            std::memcpy(out, row, bytes);
        }
        // Runs from the end so that the byte a pixel before is still unfiltered when it is
        // subtracted. Gray bytes 10, 12, 15 become 10, 2, 3; the first pixel stays as it is, and
        // differences wrap modulo 256.
        for (std::size_t i = bytes; i-- > pixel;) {
            out[i] = static_cast<std::uint8_t>(out[i] - out[i - pixel]);
        }
        z_.next_in = filtered_.data();
        z_.avail_in = static_cast<uInt>(filtered_.size());
        return Deflate(Z_NO_FLUSH);
    }

    // Compressed bytes gather in chunk_ over many rows and are written when it is full or the
    // stream ends.
    bool Deflate(int flush) {
        for (;;) {
            const int status = deflate(&z_, flush);
            if (status == Z_STREAM_ERROR) {
                error_ = "the compressor failed";
                return false;
            }
            // Without a flush, a full chunk may hide more pending output, so used-up input alone
            // is not enough. When finishing, only Z_STREAM_END counts.
            const bool done = flush == Z_FINISH ? status == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0;
            if (z_.avail_out == 0 || (done && flush == Z_FINISH)) {
                if (!Put(chunk_.data(), chunk_.size() - z_.avail_out)) {
                    return false;
                }
                z_.next_out = chunk_.data();
                z_.avail_out = static_cast<uInt>(chunk_.size());
            }
            if (done) {
                return true;
            }
        }
    }

    // The compressor must deliver its last bytes before CloseStream measures the length. If that
    // fails, stripOpen_ stays true and AbortPage can still close the stream.
    bool EndStrip() {
        if (jpeg_) {
            const bool ok = encoder_->Finish();
            encoder_.reset();
            if (!ok) {
                return false;
            }
        } else {
            z_.avail_in = 0;
            if (!Deflate(Z_FINISH)) {
                return false;
            }
        }
        return CloseStream();
    }

    // Ends the open image stream and writes its length.
    bool CloseStream() {
        stripOpen_ = false;
        // Measured before the endstream line adds to written_: a start of 1000 and a position of
        // 51000 give 50000.
        const std::uint64_t length = written_ - streamStart_;
        return PutText("\nendstream\nendobj\n") && BeginObject(lengthObject_) &&
               PutText(std::to_string(length) + "\nendobj\n");
    }

    // The page tree, the catalog the first time, and a cross-reference stream
    // of this revision's objects (its own included), then the flush.
    bool WriteRevision() {
        std::string kids;
        for (std::uint32_t page : pageObjects_) {
            kids += Ref(page) + " ";
        }
        // Written again under the same number, and its offset moves to the new copy. An offset
        // left by a revision that was cut away does no harm, as it is replaced here before it is
        // used.
        if (!(BeginObject(kPages) && PutText("<< /Type /Pages /Kids [ " + kids + "] /Count " +
                                             std::to_string(pageObjects_.size()) + " >>\nendobj\n"))) {
            return false;
        }
        if (!hasRevision_ && !(BeginObject(kCatalog) && PutText("<< /Type /Catalog /Pages " + Ref(kPages) +
                                                                " >>\nendobj\n"))) {
            return false;
        }
        const std::uint32_t xref = NewObject();
        // Recorded by hand, since the stream lists itself and its entries are built before its
        // first byte goes out.
        offsets_[xref] = written_;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // first object, count
        if (hasRevision_) {
            // Only what changed is listed. If the last revision ended with 9 numbers in use and
            // xref is 14, that is object 2 and objects 9 to 14; the catalog is found through
            // /Prev.
            ranges = {{kPages, 1}, {objectsAtRevision_, xref + 1 - objectsAtRevision_}};
        } else {
            ranges = {{0, xref + 1}};
        }
        std::string index;
        std::vector<std::uint8_t> entries;
        for (const auto& [first, count] : ranges) {
            index += std::to_string(first) + " " + std::to_string(count) + " ";
            for (std::uint32_t object = first; object < first + count; ++object) {
                // Type, offset (8 bytes) and generation (2 bytes), high byte first;
                // object 0 heads the free list with generation 65535.
                const std::uint64_t offset = object == 0 ? 0 : offsets_[object];
                entries.push_back(object == 0 ? 0 : 1);
                for (int shift = 56; shift >= 0; shift -= 8) {
                    // Every entry takes 1 + 8 + 2 = 11 bytes to match /W, so 7 entries make a
                    // /Length of 77.
                    entries.push_back(static_cast<std::uint8_t>(offset >> shift));
                }
                entries.push_back(object == 0 ? 0xFF : 0);
                entries.push_back(object == 0 ? 0xFF : 0);
            }
        }
        std::string dictionary = std::to_string(xref) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xref + 1) +
                                 " /W [1 8 2] /Index [ " + index + "] /Root " + Ref(kCatalog);
        if (hasRevision_) {
            dictionary += " /Prev " + std::to_string(lastXref_);
        }
        dictionary += " /Length " + std::to_string(entries.size()) + " >>\nstream\n";
        if (!(PutText(dictionary) && Put(entries.data(), entries.size()) &&
              PutText("\nendstream\nendobj\nstartxref\n" + std::to_string(offsets_[xref]) + "\n%%EOF\n"))) {
            return false;
        }
        // A revision counts only once it has left the buffer. A failed flush is treated like a
        // refused write.
        if (!out_->Flush(error_)) {
            failed_ = true;
            return false;
        }
        // Changed last, so that these four fields describe a complete revision and AbortPage can
        // return to it.
        hasRevision_ = true;
        lastXref_ = offsets_[xref];
        revisionEnd_ = written_;
        objectsAtRevision_ = static_cast<std::uint32_t>(offsets_.size());
        return true;
    }

    std::unique_ptr<Output> out_;
    WriterOptions options_;
    std::uint64_t written_ = 0;
    bool failed_ = false;  // the output refused bytes: nothing more is written
    std::vector<std::uint64_t> offsets_;  // by object number
    // Holds one number more than pages_ while EndPage writes its revision.
    std::vector<std::uint32_t> pageObjects_;
    std::uint32_t pages_ = 0;
    // The last complete revision.
    bool hasRevision_ = false;
    std::uint64_t lastXref_ = 0;
    std::uint64_t revisionEnd_ = 0;
    std::uint32_t objectsAtRevision_ = kFirstFree;
    // The page in progress.
    bool open_ = false;
    ImageLayout layout_;
    bool jpeg_ = false;
    std::uint32_t stripRows_ = 0;
    std::uint32_t rows_ = 0;
    std::vector<Strip> strips_;
    // The image stream in progress.
    bool stripOpen_ = false;
    std::uint32_t stripDone_ = 0;
    std::uint32_t lengthObject_ = 0;
    std::uint64_t streamStart_ = 0;
    std::unique_ptr<JpegEncoder> encoder_;
    // Refers back to this document, which is one reason it cannot be copied.
    StreamBody body_;
    z_stream z_ = {};
    bool deflating_ = false;
    std::vector<std::uint8_t> chunk_;
    std::vector<std::uint8_t> filtered_;
};

// Offers one page of a PdfDocument through the ImageWriter interface; its Finish ends both the
// page and the document.
class SinglePagePdf final : public ImageWriter {
public:
    SinglePagePdf(std::unique_ptr<Output> out, const WriterOptions& options)
        : document_(std::move(out), options) {}

    bool Begin(const ImageLayout& layout) override { return Check(document_.BeginPage(layout)); }
    bool WriteRows(const std::uint8_t* rows, std::uint32_t count) override {
        return Check(document_.WriteRows(rows, count));
    }
    bool Finish() override { return Check(document_.EndPage() && document_.Finish()); }

private:
    bool Check(bool ok) {
        if (!ok) {
            // The document keeps its own message, which must be copied to where this writer's
            // callers look.
            error_ = document_.Error();
        }
        return ok;
    }
    PdfDocument document_;
};

}  // namespace

std::unique_ptr<DocumentWriter> CreatePdfDocument(std::unique_ptr<Output> out, const WriterOptions& options) {
    return std::make_unique<PdfDocument>(std::move(out), options);
}

std::unique_ptr<ImageWriter> CreateSinglePagePdf(std::unique_ptr<Output> out, const WriterOptions& options) {
    return std::make_unique<SinglePagePdf>(std::move(out), options);
}

#else

// Without PDF support both factories give nullptr, which callers must check for.
std::unique_ptr<DocumentWriter> CreatePdfDocument(std::unique_ptr<Output>, const WriterOptions&) { return nullptr; }
std::unique_ptr<ImageWriter> CreateSinglePagePdf(std::unique_ptr<Output>, const WriterOptions&) { return nullptr; }

#endif
