/*
 * Turns the rows of a scan into a document by passing them to writers declared elsewhere. One
 * encoder owns an image writer that feeds the job's sink, the other borrows a multi-page document
 * and adds a single page to it. Callers use both alike: Begin with the size and mode, WriteRows as
 * often as needed, then Finish, with Error giving the text after a false result.
 */
#include "document_writer.h"

#include "image_writer.h"

namespace {

ImageLayout LayoutOf(std::uint32_t width, std::uint32_t height, ColorMode mode, std::int32_t dpi) {
    ImageLayout layout;
    layout.width = width;
    layout.height = height;
    layout.channels = Channels(mode);
    layout.depth = Depth(mode);
    layout.dpi = dpi;
    return layout;
}

ImageFormat FormatOf(DocFormat format) {
    switch (format) {
    case DocFormat::Jpeg: return ImageFormat::Jpeg;
    case DocFormat::Pdf: return ImageFormat::Pdf;
    case DocFormat::Png: return ImageFormat::Png;
    }
    // Not reached for the three formats above; it gives any other value cast to DocFormat a
    // defined result.
    return ImageFormat::Png;
}

// The shared image writers, handing their bytes to the job as they are made
// (a PDF comes whole at Finish).
class SinkEncoder final : public DocumentEncoder {
public:
    explicit SinkEncoder(std::unique_ptr<ImageWriter> writer) : writer_(std::move(writer)) {}
    bool Begin(std::uint32_t width, std::uint32_t height, ColorMode mode, std::int32_t dpi) override {
        return writer_->Begin(LayoutOf(width, height, mode, dpi));
    }
    bool WriteRows(const std::uint8_t* rows, std::uint32_t count) override { return writer_->WriteRows(rows, count); }
    bool Finish() override { return writer_->Finish(); }
    std::string Error() const override { return writer_->Error(); }

private:
    std::unique_ptr<ImageWriter> writer_;
};

class PageEncoder final : public DocumentEncoder {
public:
    explicit PageEncoder(DocumentWriter& document) : document_(document) {}
    ~PageEncoder() override {
        // True only between a successful Begin and Finish with no failed write, so an abandoned
        // page is dropped, while one that never began or has ended is not aborted.
        if (open_) {
            document_.AbortPage();
        }
    }
    bool Begin(std::uint32_t width, std::uint32_t height, ColorMode mode, std::int32_t dpi) override {
        open_ = document_.BeginPage(LayoutOf(width, height, mode, dpi));
        return open_;
    }
    bool WriteRows(const std::uint8_t* rows, std::uint32_t count) override {
        // A failed write also clears open_, so the destructor leaves the page alone afterwards.
        open_ = document_.WriteRows(rows, count);
        return open_;
    }
    bool Finish() override {
        // Cleared before EndPage, so the destructor does not abort the page even when EndPage
        // fails.
        open_ = false;
        return document_.EndPage();
    }
    std::string Error() const override { return document_.Error(); }

private:
    DocumentWriter& document_;
    bool open_ = false;
};

}  // namespace

std::unique_ptr<DocumentEncoder> CreatePageEncoder(DocumentWriter& document) {
    return std::make_unique<PageEncoder>(document);
}

std::unique_ptr<DocumentEncoder> CreateDocumentEncoder(DocFormat format, int jpegQuality, DocumentSink sink) {
    WriterOptions options;
    options.jpegQuality = jpegQuality;
    std::unique_ptr<ImageWriter> writer = CreateImageWriterToSink(FormatOf(format), std::move(sink), options);
    if (!writer) {
        return nullptr;
    }
    return std::make_unique<SinkEncoder>(std::move(writer));
}
