#include "output.h"

#if defined(TRQSCAN_HAVE_PDF)
#include <algorithm>
#include <utility>
#include <vector>

#include <hpdf.h>
#include <hpdf_objects.h>

#include "jpeg_encoder.h"

namespace {

// libharu's limits on a page side, in points.
constexpr HPDF_REAL kMinPageSide = 3.0F;
constexpr HPDF_REAL kMaxPageSide = 14400.0F;

void OnHaruError(HPDF_STATUS status, HPDF_STATUS detail, void* user) {
    auto* error = static_cast<std::string*>(user);
    if (error->empty()) {
        char text[64];
        std::snprintf(text, sizeof text, "PDF library error 0x%04X (detail %u)", static_cast<unsigned>(status),
                      static_cast<unsigned>(detail));
        *error = text;
    }
}

class PdfDocument final : public DocumentWriter {
public:
    PdfDocument(std::unique_ptr<Output> out, const WriterOptions& options)
        : out_(std::move(out)), options_(options) {}
    ~PdfDocument() override {
        if (pdf_ != nullptr) {
            HPDF_Free(pdf_);
        }
    }

    bool BeginPage(const ImageLayout& layout) override {
        if (pdf_ == nullptr) {
            pdf_ = HPDF_New(OnHaruError, &error_);
            if (pdf_ == nullptr) {
                error_ = "cannot start the PDF document";
                return false;
            }
            // Flate for raw images; JPEG data is placed as it is.
            HPDF_SetCompressionMode(pdf_, HPDF_COMP_ALL);
        }
        layout_ = layout;
        jpegPage_ = options_.pdfPages == PdfPages::Jpeg || (options_.pdfPages == PdfPages::Auto && layout.depth == 8);
        page_.clear();
        if (jpegPage_) {
            jpeg_ = std::make_unique<JpegEncoder>();
            pageOut_ = BufferOutput(page_);
            return jpeg_->Begin(layout, options_.jpegQuality, pageOut_.get(), error_);
        }
        page_.reserve(RowBytes(layout) * layout.height);
        return true;
    }

    bool WriteRows(const std::uint8_t* rows, std::uint32_t count) override {
        if (jpegPage_) {
            return jpeg_->WriteRows(rows, count);
        }
        const std::size_t bytes = RowBytes(layout_) * count;
        const std::size_t at = page_.size();
        page_.resize(at + bytes);
        if (layout_.depth == 16) {
            // PDF samples are high byte first.
            for (std::size_t i = 0; i + 1 < bytes; i += 2) {
                page_[at + i] = rows[i + 1];
                page_[at + i + 1] = rows[i];
            }
        } else {
            std::copy(rows, rows + bytes, page_.begin() + static_cast<std::ptrdiff_t>(at));
        }
        return true;
    }

    bool EndPage() override {
        HPDF_Image image = nullptr;
        if (jpegPage_) {
            if (!jpeg_->Finish()) {
                return false;
            }
            jpeg_.reset();
            image = HPDF_LoadJpegImageFromMem(pdf_, page_.data(), static_cast<HPDF_UINT>(page_.size()));
        } else {
            if (page_.size() != RowBytes(layout_) * layout_.height) {
                error_ = "the page has fewer rows than its layout";
                return false;
            }
            const HPDF_ColorSpace space = layout_.channels == 3 ? HPDF_CS_DEVICE_RGB : HPDF_CS_DEVICE_GRAY;
            // libharu takes 8-bit samples only: a 16-bit row goes in as twice
            // as many 8-bit samples, and the image then says what they are.
            const HPDF_UINT factor = layout_.depth == 16 ? 2 : 1;
            image = HPDF_LoadRawImageFromMem(pdf_, page_.data(), layout_.width * factor, layout_.height, space, 8);
            if (image != nullptr && factor == 2 &&
                (HPDF_Dict_AddNumber(image, "Width", static_cast<HPDF_INT32>(layout_.width)) != HPDF_OK ||
                 HPDF_Dict_AddNumber(image, "BitsPerComponent", 16) != HPDF_OK)) {
                image = nullptr;
            }
        }
        std::vector<std::uint8_t>().swap(page_);
        if (image == nullptr) {
            if (error_.empty()) {
                error_ = "cannot add the page's image";
            }
            return false;
        }
        // Points from pixels at the scan's resolution.
        const auto width = static_cast<HPDF_REAL>(layout_.width * 72.0 / layout_.dpi);
        const auto height = static_cast<HPDF_REAL>(layout_.height * 72.0 / layout_.dpi);
        HPDF_Page page = HPDF_AddPage(pdf_);
        if (page == nullptr) {
            return false;
        }
        // A page smaller than the library allows keeps the image at its size in the top-left corner.
        const HPDF_REAL pageWidth = std::clamp(width, kMinPageSide, kMaxPageSide);
        const HPDF_REAL pageHeight = std::clamp(height, kMinPageSide, kMaxPageSide);
        if (HPDF_Page_SetWidth(page, pageWidth) != HPDF_OK || HPDF_Page_SetHeight(page, pageHeight) != HPDF_OK ||
            HPDF_Page_DrawImage(page, image, 0, pageHeight - height, width, height) != HPDF_OK) {
            return false;
        }
        ++pages_;
        return true;
    }

    bool Finish() override {
        if (pages_ == 0) {
            error_ = "the document has no page";
            return false;
        }
        if (HPDF_SaveToStream(pdf_) != HPDF_OK || HPDF_ResetStream(pdf_) != HPDF_OK) {
            return false;
        }
        std::vector<std::uint8_t> chunk(256 * 1024);
        for (;;) {
            auto size = static_cast<HPDF_UINT32>(chunk.size());
            const HPDF_STATUS status = HPDF_ReadFromStream(pdf_, chunk.data(), &size);
            if (status != HPDF_OK && status != HPDF_STREAM_EOF) {
                return false;
            }
            if (!out_->Write(chunk.data(), size, error_)) {
                return false;
            }
            if (status == HPDF_STREAM_EOF) {
                return true;
            }
        }
    }

    std::uint32_t Pages() const override { return pages_; }

private:
    std::unique_ptr<Output> out_;
    WriterOptions options_;
    HPDF_Doc pdf_ = nullptr;
    ImageLayout layout_;
    bool jpegPage_ = false;
    std::unique_ptr<JpegEncoder> jpeg_;
    std::unique_ptr<Output> pageOut_;
    std::vector<std::uint8_t> page_;
    std::uint32_t pages_ = 0;
};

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

std::unique_ptr<DocumentWriter> CreatePdfDocument(std::unique_ptr<Output>, const WriterOptions&) { return nullptr; }
std::unique_ptr<ImageWriter> CreateSinglePagePdf(std::unique_ptr<Output>, const WriterOptions&) { return nullptr; }

#endif
