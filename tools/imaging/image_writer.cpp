/*
 * Encodes rows of raw scan samples as PNM, PNG or TIFF, and chooses the writer for a requested
 * format and destination. A factory wraps a stream, buffer or sink in an Output and CreateOn hands
 * it to the writer, which owns it from then on. The caller then runs Begin once, WriteRows as
 * often as needed and Finish; the layout kept by Begin gives the row size and sample depth for the
 * later calls. PNM and PNG bytes go to the Output as they are produced, while TIFF needs seeking
 * and so goes through the stream itself or a memory image. Failures come back as false with a text
 * in error_.
 */
#include "image_writer.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <utility>
#include <vector>

#if defined(TRQSCAN_HAVE_PNG)
#include <png.h>
#endif
#if defined(TRQSCAN_HAVE_TIFF)
#include <sys/types.h>
#include <tiffio.h>
#endif

#include "output.h"

namespace {

// 16-bit samples from low byte first to high byte first.
void SwapSamples(const std::uint8_t* in, std::uint8_t* out, std::size_t bytes) {
    // The bytes 34 12 become 12 34. The two buffers must not be the same, since out[i] is written
    // before in[i] is read; a trailing odd byte is not copied.
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        out[i] = in[i + 1];
        out[i + 1] = in[i];
    }
}

class PnmWriter final : public ImageWriter {
public:
    explicit PnmWriter(std::unique_ptr<Output> out) : out_(std::move(out)) {}

    bool Begin(const ImageLayout& layout) override {
        layout_ = layout;
        char header[64];
        // 64 bytes are enough: two ten-digit sizes, a five-digit maximum, the magic and four
        // newlines come to 31 characters. The height is fixed here, before a single row has been
        // seen.
        const int n = std::snprintf(header, sizeof header, "%s\n%u %u\n%u\n", layout.channels == 3 ? "P6" : "P5",
                                    layout.width, layout.height, layout.depth == 16 ? 65535u : 255u);
        return out_->Write(reinterpret_cast<const std::uint8_t*>(header), static_cast<std::size_t>(n), error_);
    }

    bool WriteRows(const std::uint8_t* rows, std::uint32_t count) override {
        const std::size_t bytes = RowBytes(layout_) * count;
        const std::uint8_t* data = rows;
        // PNM stores 16-bit samples high byte first. The caller's rows are const, so the swap goes
        // into a member buffer that keeps its capacity from one call to the next; 8-bit rows are
        // passed on without a copy.
        if (layout_.depth == 16) {
            swapped_.resize(bytes);
            SwapSamples(rows, swapped_.data(), bytes);
            data = swapped_.data();
        }
        return out_->Write(data, bytes, error_);
    }

    // PNM has no trailer and its header is already out, so nothing is left to write. The number of
    // rows received is not compared with the height.
    bool Finish() override { return true; }

private:
    std::unique_ptr<Output> out_;
    ImageLayout layout_;
    std::vector<std::uint8_t> swapped_;
};

#if defined(TRQSCAN_HAVE_PNG)
// libpng reports errors by longjmp; every call into it sits in a function that
// holds no object with a destructor.
struct PngContext {
    Output* out = nullptr;
    // Points at the writer's error_, so a text set inside a callback outlives the longjmp and can
    // be read through Error().
    std::string* error = nullptr;
};

// libpng requires that this does not return. The first message wins: if the output already left
// its own text in the string, the general "write error" from PngWrite does not replace it. The
// jump lands in whichever of PngBegin, PngRows or PngEnd is running.
void PngError(png_structp png, png_const_charp message) {
    auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
    if (context->error->empty()) {
        *context->error = message;
    }
    png_longjmp(png, 1);
}

// An empty handler keeps libpng from printing warnings to stderr, which it does by default.
void PngWarning(png_structp, png_const_charp) {}

void PngWrite(png_structp png, png_bytep data, png_size_t size) {
    auto* context = static_cast<PngContext*>(png_get_io_ptr(png));
    if (!context->out->Write(data, size, *context->error)) {
        // png_error ends in PngError and its longjmp, so a failed write unwinds through libpng to
        // the setjmp of the running step, which returns false.
        png_error(png, "write error");
    }
}

// Must exist even though it does nothing: given a null flush function, libpng would use its
// default one, which treats the io pointer as a FILE, and here that pointer is a PngContext.
void PngFlush(png_structp) {}

bool PngBegin(png_structp png, png_infop info, PngContext* context, const ImageLayout& layout,
              const WriterOptions& options) {
    // Each of the three PNG steps sets its own jump target, because a jmp_buf is valid only while
    // the function that called setjmp is still active. A target left from an earlier step would
    // jump into a frame that is gone.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_write_fn(png, context, PngWrite, PngFlush);
    png_set_IHDR(png, info, layout.width, layout.height, layout.depth,
                 layout.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // PNG stores the density in pixels per metre: 300 dpi gives 300 / 0.0254 = 11811.02, and
    // adding 0.5 before the cast rounds it to 11811.
    const auto dotsPerMetre = static_cast<png_uint_32>(layout.dpi / 0.0254 + 0.5);
    png_set_pHYs(png, info, dotsPerMetre, dotsPerMetre, PNG_RESOLUTION_METER);
    png_set_compression_level(png, std::clamp(options.pngLevel, 0, 9));
    // Adaptive filtering tries all five filters on every row; Sub alone is a
    // fraction of the cost for a slightly larger file.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, options.pngAdaptiveFilter ? PNG_ALL_FILTERS : PNG_FILTER_SUB);
    png_write_info(png, info);
    if (layout.depth == 16) {
        // Set after png_write_info and before the first row, as libpng expects of row
        // transformations. It swaps bytes whatever the host's byte order, so the caller's rows
        // need no copy.
        png_set_swap(png);  // our samples are low byte first
    }
    return true;
}

bool PngRows(png_structp png, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    // An error part way through leaves the earlier rows of this batch already handed to libpng, so
    // a false result cannot be retried with the same rows.
    for (std::uint32_t i = 0; i < count; ++i) {
        png_write_row(png, rows + i * rowBytes);
    }
    return true;
}

bool PngEnd(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_write_end(png, info);
    return true;
}

class PngWriter final : public ImageWriter {
public:
    PngWriter(std::unique_ptr<Output> out, const WriterOptions& options)
        : out_(std::move(out)), options_(options) {}
    ~PngWriter() override {
        if (png_ != nullptr) {
            // Also covers a Begin that got no further than the first structure: info_ is then null
            // and only png_ is freed. libpng writes no closing chunk here, so an image without
            // Finish stays incomplete.
            png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
        }
    }

    bool Begin(const ImageLayout& layout) override {
        layout_ = layout;
        // The context holds addresses inside this object, and libpng keeps the address of the
        // context, so the writer must stay where it is in memory after Begin.
        context_.out = out_.get();
        context_.error = &error_;
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context_, PngError, PngWarning);
        if (png_ != nullptr) {
            info_ = png_create_info_struct(png_);
        }
        if (png_ == nullptr || info_ == nullptr) {
            error_ = "out of memory";
            return false;
        }
        return PngBegin(png_, info_, &context_, layout_, options_);
    }

    bool WriteRows(const std::uint8_t* rows, std::uint32_t count) override {
        return PngRows(png_, rows, count, RowBytes(layout_));
    }

    bool Finish() override { return PngEnd(png_, info_); }

private:
    std::unique_ptr<Output> out_;
    WriterOptions options_;
    PngContext context_;
    ImageLayout layout_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};
#endif

#if defined(TRQSCAN_HAVE_TIFF)
// libtiff seeks back to patch its directory: onto a stream it writes through
// the stream itself, otherwise into memory that goes out at Finish.
struct TiffTarget {
    // Non-null selects the stream for every callback below; memory and position are then left
    // unused, as the stream keeps its own position.
    std::FILE* file = nullptr;
    std::vector<std::uint8_t> memory;
    std::size_t position = 0;
};

// The file is opened for writing, so there is nothing to hand back; 0 reads as end of data.
tmsize_t TiffRead(thandle_t, void*, tmsize_t) { return 0; }

tmsize_t TiffWrite(thandle_t handle, void* data, tmsize_t size) {
    auto* target = static_cast<TiffTarget*>(handle);
    const auto n = static_cast<std::size_t>(size);
    if (target->file != nullptr) {
        return std::fwrite(data, 1, n, target->file) == n ? size : -1;
    }
    // Grows the image only when the write passes its end, so patching an earlier offset keeps what
    // follows: with 100 bytes held, 4 bytes at position 4 replace bytes 4 to 7 and the size stays
    // 100. A gap left by a seek beyond the end is filled with zeros.
    if (target->position + n > target->memory.size()) {
        target->memory.resize(target->position + n);
    }
    std::memcpy(target->memory.data() + target->position, data, n);
    target->position += n;
    return size;
}

toff_t TiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto* target = static_cast<TiffTarget*>(handle);
    if (target->file != nullptr) {
        if (fseeko(target->file, static_cast<off_t>(offset), whence) != 0) {
            return static_cast<toff_t>(-1);
        }
        return static_cast<toff_t>(ftello(target->file));
    }
    const auto base = whence == SEEK_CUR ? target->position : whence == SEEK_END ? target->memory.size() : 0;
    // toff_t is unsigned, so a negative offset arrives as a huge value and the addition wraps to
    // the right place: -8 from the end of 100 bytes gives 92. Seeking past the end does not grow
    // memory; the next write does.
    target->position = base + static_cast<std::size_t>(offset);
    return static_cast<toff_t>(target->position);
}

int TiffClose(thandle_t) { return 0; }

toff_t TiffSize(thandle_t handle) {
    auto* target = static_cast<TiffTarget*>(handle);
    if (target->file == nullptr) {
        return static_cast<toff_t>(target->memory.size());
    }
    // The size is found by moving to the end, so the old position has to be restored, or libtiff's
    // next write would land in the wrong place.
    const off_t here = ftello(target->file);
    fseeko(target->file, 0, SEEK_END);
    const off_t end = ftello(target->file);
    fseeko(target->file, here, SEEK_SET);
    return static_cast<toff_t>(end);
}

// Returning 0 tells libtiff that mapping is not available.
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}

class TiffWriter final : public ImageWriter {
public:
    // File() is null for an output without a stream, which switches the callbacks to the memory
    // image.
    explicit TiffWriter(std::unique_ptr<Output> out) : out_(std::move(out)) { target_.file = out_->File(); }
    ~TiffWriter() override {
        if (tiff_ != nullptr) {
            // Frees the handle without calling the close callback. libtiff may still flush pending
            // data here through target_, which is alive because members are destroyed after this
            // body. In memory mode such late bytes do not reach the output.
            TIFFCleanup(tiff_);
        }
    }

    bool Begin(const ImageLayout& layout) override {
        layout_ = layout;
        // These handlers are global to the process, so any other user of libtiff loses its
        // messages too. Failures are reported through the fixed texts in error_ instead.
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        tiff_ = TIFFClientOpen("image", "w", &target_, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize,
                               TiffMap, TiffUnmap);
        if (tiff_ == nullptr) {
            error_ = "cannot start the TIFF file";
            return false;
        }
        // The order matters: the predictor tag is known to libtiff only once LZW is chosen, and
        // the default strip size is computed from the width, channels and depth set before it. The
        // chain stops at the first field refused.
        const bool ok =
            TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, layout.width) &&
            TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, layout.height) &&
            TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, layout.channels) &&
            TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, layout.depth) &&
            TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, layout.channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
            TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tiff_, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
            TIFFSetField(tiff_, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
            TIFFSetField(tiff_, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
            TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, static_cast<float>(layout.dpi)) &&
            TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, static_cast<float>(layout.dpi)) &&
            TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
            TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff_, 0));
        if (!ok) {
            error_ = "cannot describe the TIFF image";
        }
        return ok;
    }

    bool WriteRows(const std::uint8_t* rows, std::uint32_t count) override {
        const std::size_t rowBytes = RowBytes(layout_);
        // libtiff takes a non-const row and the predictor works on it in place, so each row is
        // copied first and the caller's data stays unchanged.
        row_.resize(rowBytes);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* in = rows + i * rowBytes;
            if (layout_.depth == 16) {
                // Samples as native 16-bit values; libtiff writes the file's byte order.
                for (std::size_t b = 0; b + 1 < rowBytes; b += 2) {
                    // Bytes 34 12 become the value 0x1234 on any host; memcpy then stores it in
                    // native order without relying on the buffer's alignment.
                    const auto sample = static_cast<std::uint16_t>(in[b] | (in[b + 1] << 8));
                    std::memcpy(row_.data() + b, &sample, 2);
                }
            } else {
                std::memcpy(row_.data(), in, rowBytes);
            }
            // The index runs on across calls, so successive batches continue down the page. The
            // last argument, the sample plane, has no meaning for interleaved data.
            if (TIFFWriteScanline(tiff_, row_.data(), row_index_++, 0) != 1) {
                error_ = "cannot write a TIFF row";
                return false;
            }
        }
        return true;
    }

    bool Finish() override {
        // Writes the pending strip and the directory. This has to come before the memory image is
        // handed on, or the output would get a file without its directory.
        if (TIFFFlush(tiff_) != 1) {
            error_ = "cannot complete the TIFF file";
            return false;
        }
        if (target_.file == nullptr) {
            return out_->Write(target_.memory.data(), target_.memory.size(), error_);
        }
        return true;
    }

private:
    std::unique_ptr<Output> out_;
    TiffTarget target_;
    ImageLayout layout_;
    TIFF* tiff_ = nullptr;
    std::uint32_t row_index_ = 0;
    std::vector<std::uint8_t> row_;
};
#endif

std::unique_ptr<ImageWriter> CreateOn(ImageFormat format, std::unique_ptr<Output> out,
                                      const WriterOptions& options) {
    // A value outside the enum ends up as PNM, like Pnm itself. A null from a factory passes
    // straight through to the caller.
    switch (format) {
    case ImageFormat::Png: return CreatePngWriter(std::move(out), options);
    case ImageFormat::Tiff: return CreateTiffWriter(std::move(out));
    case ImageFormat::Jpeg: return CreateJpegWriter(std::move(out), options);
    case ImageFormat::Pdf: return CreateSinglePagePdf(std::move(out), options);
    case ImageFormat::Pnm: break;
    }
    return CreatePnmWriter(std::move(out));
}

}  // namespace

std::unique_ptr<ImageWriter> CreatePnmWriter(std::unique_ptr<Output> out) {
    return std::make_unique<PnmWriter>(std::move(out));
}

std::unique_ptr<ImageWriter> CreatePngWriter([[maybe_unused]] std::unique_ptr<Output> out,
                                             [[maybe_unused]] const WriterOptions& options) {
#if defined(TRQSCAN_HAVE_PNG)
    return std::make_unique<PngWriter>(std::move(out), options);
#else
    // The output was taken by value, so it is destroyed on return even though no writer was made.
    return nullptr;
#endif
}

std::unique_ptr<ImageWriter> CreateTiffWriter([[maybe_unused]] std::unique_ptr<Output> out) {
#if defined(TRQSCAN_HAVE_TIFF)
    return std::make_unique<TiffWriter>(std::move(out));
#else
    return nullptr;
#endif
}

std::size_t RowBytes(const ImageLayout& layout) {
    // Widening before multiplying avoids 32-bit overflow. A row of 400 pixels in 16-bit colour
    // takes 400 * 3 * 2 = 2400 bytes.
    return static_cast<std::size_t>(layout.width) * static_cast<std::size_t>(layout.channels) *
           static_cast<std::size_t>(layout.depth / 8);
}

bool ImageFormatAvailable(ImageFormat format) {
    switch (format) {
#if defined(TRQSCAN_HAVE_PNG)
    case ImageFormat::Png: return true;
#endif
#if defined(TRQSCAN_HAVE_TIFF)
    case ImageFormat::Tiff: return true;
#endif
#if defined(TRQSCAN_HAVE_JPEG)
    case ImageFormat::Jpeg: return true;
#endif
#if defined(TRQSCAN_HAVE_PDF)
    case ImageFormat::Pdf: return true;
#endif
    case ImageFormat::Pnm: return true;
    // Catches both formats compiled out above and values outside the enum.
    default: return false;
    }
}

const char* ImageFormatMimeType(ImageFormat format) {
    switch (format) {
    case ImageFormat::Png: return "image/png";
    case ImageFormat::Tiff: return "image/tiff";
    case ImageFormat::Jpeg: return "image/jpeg";
    case ImageFormat::Pdf: return "application/pdf";
    case ImageFormat::Pnm: break;
    }
    // The fallback matches CreateOn, which writes PNM for the same values.
    return "image/x-portable-anymap";
}

std::unique_ptr<ImageWriter> CreateImageWriter(ImageFormat format, std::FILE* file, const WriterOptions& options) {
    return CreateOn(format, FileOutput(file), options);
}

std::unique_ptr<ImageWriter> CreateImageWriterToBuffer(ImageFormat format, std::vector<std::uint8_t>& out,
                                                       const WriterOptions& options) {
    return CreateOn(format, BufferOutput(out), options);
}

std::unique_ptr<ImageWriter> CreateImageWriterToSink(ImageFormat format, ByteSink sink,
                                                     const WriterOptions& options) {
    return CreateOn(format, SinkOutput(std::move(sink)), options);
}

std::unique_ptr<DocumentWriter> CreatePdfWriter(std::FILE* file, const WriterOptions& options) {
    // Goes past CreateOn, whose Pdf case makes a single-page image writer rather than a document
    // of several pages.
    return CreatePdfDocument(FileOutput(file), options);
}

std::unique_ptr<DocumentWriter> CreatePdfWriterToBuffer(std::vector<std::uint8_t>& out,
                                                        const WriterOptions& options) {
    return CreatePdfDocument(BufferOutput(out), options);
}

std::unique_ptr<DocumentWriter> CreatePdfWriterToSink(ByteSink sink, const WriterOptions& options) {
    return CreatePdfDocument(SinkOutput(std::move(sink)), options);
}
