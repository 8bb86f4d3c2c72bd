// Image writers shared by the front ends: PNM always; PNG, TIFF, JPEG and PDF
// where the build has libpng, libtiff, libjpeg and zlib (not on Windows).
// Rows come as the scanner library delivers them: channels interleaved,
// 16-bit samples low byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

enum class ImageFormat { Pnm, Png, Tiff, Jpeg, Pdf };

struct ImageLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 3;  // 1 or 3
    int depth = 8;     // bits per sample, 8 or 16
    std::int32_t dpi = 300;
};

// How PDF pages hold their image.
enum class PdfPages {
    Auto,      // JPEG for 8-bit pages, Flate for 16-bit ones
    Jpeg,      // JPEG data placed in the page as it is (16-bit reduced to 8 bits)
    Lossless,  // Flate, every sample kept
};

struct WriterOptions {
    int jpegQuality = 85;  // 1..100, for JPEG files and JPEG pages of PDFs
    int pngLevel = 1;      // zlib level 0..9
    bool pngAdaptiveFilter = false;  // false: the Sub filter on every row
    PdfPages pdfPages = PdfPages::Auto;
    // The most decoded bytes one image of a PDF page holds; a larger page is
    // drawn from several images, one under the other. The default keeps every
    // image's data, decoded and encoded, below 2^31 bytes, which readers that
    // count a stream or an image in a signed 32-bit integer can take.
    std::uint64_t pdfImageBytes = kPdfImageBytes;
    static constexpr std::uint64_t kPdfImageBytes = (std::uint64_t{1} << 31) - (std::uint64_t{1} << 24);
};

class ImageWriter {
public:
    virtual ~ImageWriter() = default;
    // Writes the header. false with a message in Error() on failure.
    virtual bool Begin(const ImageLayout& layout) = 0;
    // Appends rows of RowBytes(layout) bytes each.
    virtual bool WriteRows(const std::uint8_t* rows, std::uint32_t count) = 0;
    // Completes the image; a FILE stays open and is flushed by the caller.
    virtual bool Finish() = 0;
    const std::string& Error() const { return error_; }

protected:
    std::string error_;
};

// A PDF of one page per scan: BeginPage, rows, EndPage, ..., Finish.
// Each page is written as its rows come, and each EndPage appends a revision
// of the document (page tree, cross-reference, trailer) and flushes the
// output: from then on the output is a complete PDF of the pages so far,
// whatever happens to the next page.
class DocumentWriter {
public:
    virtual ~DocumentWriter() = default;
    virtual bool BeginPage(const ImageLayout& layout) = 0;
    virtual bool WriteRows(const std::uint8_t* rows, std::uint32_t count) = 0;
    // Completes the page; false when it has fewer rows than its layout or
    // cannot be written.
    virtual bool EndPage() = 0;
    // Abandons the page in progress (nothing to do without one): a file or a
    // buffer is cut back to the last EndPage; a sink or a pipe gets the page's
    // data closed off as an unused object and a revision that leaves it out.
    // true when the output again holds the document of the pages ended (or
    // nothing before the first). A failed BeginPage, WriteRows or EndPage
    // abandons its page this way itself. Destroying the writer with a page
    // open writes nothing more.
    virtual bool AbortPage() = 0;
    // Abandons a page in progress and flushes; false when the document has no
    // page or its output has failed. The document was written by the EndPages.
    virtual bool Finish() = 0;
    virtual std::uint32_t Pages() const = 0;
    const std::string& Error() const { return error_; }

protected:
    std::string error_;
};

// Receives the encoded bytes in order; false stops the writer with a write error.
// Under CreateThreadedWriter it is called on the encoder's thread.
using ByteSink = std::function<bool(const std::uint8_t* data, std::size_t size)>;

std::size_t RowBytes(const ImageLayout& layout);
// Whether this build can write the format.
bool ImageFormatAvailable(ImageFormat format);
// "image/png" and so on.
const char* ImageFormatMimeType(ImageFormat format);

// A writer of the format (nullptr if the build lacks it) onto an open binary
// stream, appending to a buffer, or handing bytes to a sink. TIFF is written
// out at Finish when the output cannot seek (buffer, sink); the others as the
// rows come.
std::unique_ptr<ImageWriter> CreateImageWriter(ImageFormat format, std::FILE* file,
                                               const WriterOptions& options = {});
std::unique_ptr<ImageWriter> CreateImageWriterToBuffer(ImageFormat format, std::vector<std::uint8_t>& out,
                                                       const WriterOptions& options = {});
std::unique_ptr<ImageWriter> CreateImageWriterToSink(ImageFormat format, ByteSink sink,
                                                     const WriterOptions& options = {});

// Multi-page PDF writers (nullptr where the build has no PDF).
std::unique_ptr<DocumentWriter> CreatePdfWriter(std::FILE* file, const WriterOptions& options = {});
std::unique_ptr<DocumentWriter> CreatePdfWriterToBuffer(std::vector<std::uint8_t>& out,
                                                        const WriterOptions& options = {});
std::unique_ptr<DocumentWriter> CreatePdfWriterToSink(ByteSink sink, const WriterOptions& options = {});

// Runs another writer on a thread of its own: WriteRows copies the rows into a
// bounded queue of about queueBytes and returns; the encoder's errors show at a
// later WriteRows or at Finish. Destroying it without Finish drops the image.
std::unique_ptr<ImageWriter> CreateThreadedWriter(std::unique_ptr<ImageWriter> inner,
                                                  std::size_t queueBytes = 8u << 20);
