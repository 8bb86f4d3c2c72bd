#include "document_writer.h"

#include <cstdio>

#include "image_writer.h"

namespace {

// A FILE whose writes go to the sink, so the stream writers can encode into it.
ssize_t SinkWrite(void* cookie, const char* data, std::size_t size) {
    auto* sink = static_cast<DocumentSink*>(cookie);
    return (*sink)(reinterpret_cast<const std::uint8_t*>(data), size) ? static_cast<ssize_t>(size) : -1;
}

class StreamEncoder final : public DocumentEncoder {
public:
    StreamEncoder(ImageFormat format, DocumentSink sink) : format_(format), sink_(std::move(sink)) {
        cookie_io_functions_t io{};
        io.write = SinkWrite;
        file_ = fopencookie(&sink_, "wb", io);
    }
    ~StreamEncoder() override {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    bool Begin(std::uint32_t width, std::uint32_t height, ColorMode mode, std::int32_t dpi) override {
        if (file_ == nullptr) {
            return false;
        }
        writer_ = CreateImageWriter(format_, file_);
        if (!writer_) {
            return false;
        }
        ImageLayout layout;
        layout.width = width;
        layout.height = height;
        layout.channels = Channels(mode);
        layout.depth = Depth(mode);
        layout.dpi = dpi;
        return writer_->Begin(layout);
    }
    bool WriteRows(const std::uint8_t* rows, std::uint32_t count) override {
        return writer_->WriteRows(rows, count) && std::ferror(file_) == 0;
    }
    bool Finish() override {
        const bool ok = writer_->Finish() && std::fflush(file_) == 0;
        return ok && std::ferror(file_) == 0;
    }
    std::string Error() const override { return writer_ ? writer_->Error() : "cannot start the encoder"; }

private:
    ImageFormat format_;
    DocumentSink sink_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<ImageWriter> writer_;
};

}  // namespace

std::unique_ptr<DocumentEncoder> CreateDocumentEncoder(DocFormat format, int, DocumentSink sink) {
    if (format != DocFormat::Png) {
        return nullptr;
    }
    return std::make_unique<StreamEncoder>(ImageFormat::Png, std::move(sink));
}
