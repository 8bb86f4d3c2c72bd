#include "document_writer.h"

#include "image_writer.h"

namespace {

ImageFormat FormatOf(DocFormat format) {
    switch (format) {
    case DocFormat::Jpeg: return ImageFormat::Jpeg;
    case DocFormat::Pdf: return ImageFormat::Pdf;
    case DocFormat::Png: return ImageFormat::Png;
    }
    return ImageFormat::Png;
}

// The shared image writers, handing their bytes to the job as they are made
// (a PDF comes whole at Finish).
class SinkEncoder final : public DocumentEncoder {
public:
    explicit SinkEncoder(std::unique_ptr<ImageWriter> writer) : writer_(std::move(writer)) {}
    bool Begin(std::uint32_t width, std::uint32_t height, ColorMode mode, std::int32_t dpi) override {
        ImageLayout layout;
        layout.width = width;
        layout.height = height;
        layout.channels = Channels(mode);
        layout.depth = Depth(mode);
        layout.dpi = dpi;
        return writer_->Begin(layout);
    }
    bool WriteRows(const std::uint8_t* rows, std::uint32_t count) override { return writer_->WriteRows(rows, count); }
    bool Finish() override { return writer_->Finish(); }
    std::string Error() const override { return writer_->Error(); }

private:
    std::unique_ptr<ImageWriter> writer_;
};

}  // namespace

std::unique_ptr<DocumentEncoder> CreateDocumentEncoder(DocFormat format, int jpegQuality, DocumentSink sink) {
    WriterOptions options;
    options.jpegQuality = jpegQuality;
    std::unique_ptr<ImageWriter> writer = CreateImageWriterToSink(FormatOf(format), std::move(sink), options);
    if (!writer) {
        return nullptr;
    }
    return std::make_unique<SinkEncoder>(std::move(writer));
}
