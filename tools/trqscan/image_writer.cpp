/*
 * Encodes rows of pixels as PNM, PNG or TIFF into a stdio stream that the caller opened and will
 * close. CreateImageWriter picks the writer; its user then runs Begin once, WriteRows for
 * successive blocks from the top down, and Finish, stopping at the first false to read the reason
 * from Error(). The PNG and TIFF writers work on library state that Begin creates and the
 * destructor frees, so WriteRows and Finish need a Begin that succeeded. Samples of 16 bits arrive
 * low byte first, and each writer reorders them in its own way.
 */
#include "image_writer.h"

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <vector>

#if defined(TRQSCAN_HAVE_PNG)
#include <png.h>
#endif
#if defined(TRQSCAN_HAVE_TIFF)
#include <tiffio.h>
#endif

namespace {

// 16-bit samples from low byte first to high byte first.
void SwapSamples(const std::uint8_t* in, std::uint8_t* out, std::size_t bytes) {
    // in and out must be separate buffers: swapping in place would overwrite in[i] before it is
    // read.
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        out[i] = in[i + 1];
        out[i + 1] = in[i];
    }
}

class PnmWriter final : public ImageWriter {
public:
    explicit PnmWriter(std::FILE* file) : file_(file) {}

    bool Begin(const ImageLayout& layout) override {
        layout_ = layout;
        // The header is text, and the pixels follow right after its last newline. An 8-bit grey
        // image of 2480 by 3508 gets P5, then 2480 3508, then 255, the largest sample value.
        const int written = std::fprintf(file_, "%s\n%u %u\n%u\n", layout.channels == 3 ? "P6" : "P5",
                                         layout.width, layout.height, layout.depth == 16 ? 65535u : 255u);
        if (written < 0) {
            error_ = std::strerror(errno);
            return false;
        }
        return true;
    }

    bool WriteRows(const std::uint8_t* rows, std::uint32_t count) override {
        const std::size_t bytes = RowBytes(layout_) * count;
        const std::uint8_t* data = rows;
        if (layout_.depth == 16) {
            swapped_.resize(bytes);
            SwapSamples(rows, swapped_.data(), bytes);
            data = swapped_.data();
        }
        // Success means that stdio took the bytes; some may still sit in its buffer, so a full
        // disk can show up as late as the flush.
        if (std::fwrite(data, 1, bytes, file_) != bytes) {
            error_ = std::strerror(errno);
            return false;
        }
        return true;
    }

    bool Finish() override { return true; }

private:
    std::FILE* file_;
    ImageLayout layout_;
    std::vector<std::uint8_t> swapped_;
};

#if defined(TRQSCAN_HAVE_PNG)
// libpng reports errors by longjmp; every call into it sits in a function that
// holds no object with a destructor.
void PngError(png_structp png, png_const_charp message) {
    // The pointer is the writer's own error_, handed to libpng in PngWriter::Begin.
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    if (error != nullptr) {
        *error = message;
    }
    // libpng does not allow an error handler to return. The jump lands in the setjmp of the
    // function that made the call, which then returns false.
    png_longjmp(png, 1);
}

// An empty handler keeps warnings off standard error, where libpng's default one prints them.
void PngWarning(png_structp, png_const_charp) {}

bool PngBegin(png_structp png, png_infop info, std::FILE* file, const ImageLayout& layout) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, layout.width, layout.height, layout.depth,
                 layout.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // PNG counts pixels per metre, and the 0.5 rounds to the nearest: 300 dpi is 300 / 0.0254 =
    // 11811.02, stored as 11811.
    const auto dotsPerMetre = static_cast<png_uint_32>(layout.dpi / 0.0254 + 0.5);
    png_set_pHYs(png, info, dotsPerMetre, dotsPerMetre, PNG_RESOLUTION_METER);
    png_set_compression_level(png, 6);
    png_write_info(png, info);
    // Has to follow png_write_info: png_set_swap looks at the bit depth that writing the header
    // records, and would do nothing before it.
    if (layout.depth == 16) {
        png_set_swap(png);  // our samples are low byte first
    }
    return true;
}

bool PngRows(png_structp png, const std::uint8_t* rows, std::uint32_t count, std::size_t rowBytes) {
    // The jump buffer is armed anew in each of these functions, because the one set in PngBegin
    // refers to a stack frame that is gone once PngBegin returns.
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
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
    explicit PngWriter(std::FILE* file) : file_(file) {}
    ~PngWriter() override {
        // Begin can fail between its two allocations, which leaves info_ null while png_ is not.
        if (png_ != nullptr) {
            png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
        }
    }

    bool Begin(const ImageLayout& layout) override {
        layout_ = layout;
        // libpng keeps the address of error_, so the writer must not move in memory while png_
        // lives.
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error_, PngError, PngWarning);
        if (png_ != nullptr) {
            info_ = png_create_info_struct(png_);
        }
        if (png_ == nullptr || info_ == nullptr) {
            error_ = "out of memory";
            return false;
        }
        return PngBegin(png_, info_, file_, layout_);
    }

    bool WriteRows(const std::uint8_t* rows, std::uint32_t count) override {
        return PngRows(png_, rows, count, RowBytes(layout_));
    }

    bool Finish() override { return PngEnd(png_, info_); }

private:
    std::FILE* file_;
    ImageLayout layout_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};
#endif

#if defined(TRQSCAN_HAVE_TIFF)
// libtiff over the caller's stream, so the output file is handled in one place.
tmsize_t TiffRead(thandle_t, void*, tmsize_t) { return 0; }

// libtiff expects the full size or an error, so a short write is reported as -1 even if part of
// the data got out.
tmsize_t TiffWrite(thandle_t handle, void* data, tmsize_t size) {
    auto* file = static_cast<std::FILE*>(handle);
    const std::size_t n = std::fwrite(data, 1, static_cast<std::size_t>(size), file);
    return n == static_cast<std::size_t>(size) ? size : -1;
}

// TIFF output needs a seekable stream: libtiff returns to the file header to enter the directory's
// offset.
toff_t TiffSeek(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<std::FILE*>(handle);
    if (fseeko(file, static_cast<off_t>(offset), whence) != 0) {
        return static_cast<toff_t>(-1);
    }
    return static_cast<toff_t>(ftello(file));
}

int TiffClose(thandle_t) { return 0; }

// Measures by seeking to the end, then restores the position so that the next write lands where
// libtiff expects it.
toff_t TiffSize(thandle_t handle) {
    auto* file = static_cast<std::FILE*>(handle);
    const off_t here = ftello(file);
    fseeko(file, 0, SEEK_END);
    const off_t end = ftello(file);
    fseeko(file, here, SEEK_SET);
    return static_cast<toff_t>(end);
}

int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}

class TiffWriter final : public ImageWriter {
public:
    explicit TiffWriter(std::FILE* file) : file_(file) {}
    ~TiffWriter() override {
        if (tiff_ != nullptr) {
            // TIFFCleanup flushes what is pending before it frees the handle, so the stream must
            // still be open when the writer is destroyed.
            TIFFCleanup(tiff_);
        }
    }

    bool Begin(const ImageLayout& layout) override {
        layout_ = layout;
        // These handlers are process-wide. With them off libtiff prints nothing, and error_ gets a
        // fixed text for the step that failed.
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        tiff_ = TIFFClientOpen("image", "w", file_, TiffRead, TiffWrite, TiffSeek, TiffClose,
                               TiffSize, TiffMap, TiffUnmap);
        if (tiff_ == nullptr) {
            error_ = "cannot start the TIFF file";
            return false;
        }
        // The order matters: the predictor tag is known only once LZW is chosen, and the default
        // strip size is worked out from the width, channels and depth set before it. The values
        // travel as variable arguments, so dpi is cast to float; libtiff would misread an integer
        // there.
        const bool ok =
            TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, layout.width) &&
            TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, layout.height) &&
            TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, layout.channels) &&
            TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, layout.depth) &&
            TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC,
                         layout.channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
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
        // Each row is copied because TIFFWriteScanline takes a non-const buffer and may change it
        // while encoding.
        row_.resize(rowBytes);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t* in = rows + i * rowBytes;
            if (layout_.depth == 16) {
                // Samples as native 16-bit values; libtiff writes the file's byte order.
                for (std::size_t b = 0; b + 1 < rowBytes; b += 2) {
                    // The bytes 34 12 become the value 0x1234 on any host.
                    const auto sample = static_cast<std::uint16_t>(in[b] | (in[b + 1] << 8));
                    std::memcpy(row_.data() + b, &sample, 2);
                }
            } else {
                std::memcpy(row_.data(), in, rowBytes);
            }
            // row_index_ runs on across calls, as compressed rows have to be written in sequence.
            if (TIFFWriteScanline(tiff_, row_.data(), row_index_++, 0) != 1) {
                error_ = "cannot write a TIFF row";
                return false;
            }
        }
        return true;
    }

    bool Finish() override {
        // Writes the last strip and the directory that describes the image.
        if (TIFFFlush(tiff_) != 1) {
            error_ = "cannot complete the TIFF file";
            return false;
        }
        return true;
    }

private:
    std::FILE* file_;
    ImageLayout layout_;
    TIFF* tiff_ = nullptr;
    std::uint32_t row_index_ = 0;
    std::vector<std::uint8_t> row_;
};
#endif

}  // namespace

std::size_t RowBytes(const ImageLayout& layout) {
    // Rows have no padding. The factors are widened first so that the product is formed in size_t:
    // 2480 pixels of 16-bit colour take 2480 * 3 * 2 = 14880 bytes.
    return static_cast<std::size_t>(layout.width) * static_cast<std::size_t>(layout.channels) *
           static_cast<std::size_t>(layout.depth / 8);
}

// The writer borrows file and does not close it; destroy the writer before closing the stream.
std::unique_ptr<ImageWriter> CreateImageWriter(ImageFormat format, std::FILE* file) {
    switch (format) {
    case ImageFormat::Png:
#if defined(TRQSCAN_HAVE_PNG)
        return std::make_unique<PngWriter>(file);
#else
        return nullptr;
#endif
    case ImageFormat::Tiff:
#if defined(TRQSCAN_HAVE_TIFF)
        return std::make_unique<TiffWriter>(file);
#else
        return nullptr;
#endif
    case ImageFormat::Pnm: break;
    }
    return std::make_unique<PnmWriter>(file);
}
