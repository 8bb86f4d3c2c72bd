/*
 * Compresses rows of 8- or 16-bit samples with libjpeg and passes the result to an Output in
 * blocks of 64 KiB. Begin sets up error handling, the destination and the compressor; WriteRows
 * narrows the rows to 8 bits and feeds them in; Finish sends the last partial block, so the calls
 * must come in that order. Each step runs libjpeg behind a setjmp and turns a failure into false,
 * with the message in the string given to Begin. An ImageWriter at the end owns an output and
 * forwards to the encoder; without libjpeg the factory gives nullptr.
 */
#include "jpeg_encoder.h"

#if defined(TRQSCAN_HAVE_JPEG)
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <utility>

#include <jpeglib.h>
#include <jerror.h>

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// libjpeg reports errors through error_exit, which must not return: it jumps
// back to the setjmp of the call in progress. The calls sit in functions that
// hold no object with a destructor.
struct JpegErrorManager {
    // Must stay the first member: libjpeg hands back a pointer to base, which JpegErrorExit casts
    // to the whole struct. JpegDestination relies on the same layout.
    jpeg_error_mgr base;
    std::jmp_buf jump;
    std::string* error;
};

struct JpegDestination {
    jpeg_destination_mgr base;
    Output* out;
    std::string* error;
    std::uint8_t buffer[kChunk];
};

void JpegErrorExit(j_common_ptr info) {
    auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
    // A failed Write has already left its reason here, which says more than libjpeg's general
    // write error.
    if (manager->error->empty()) {
        char message[JMSG_LENGTH_MAX];
        (*info->err->format_message)(info, message);
        *manager->error = message;
    }
    std::longjmp(manager->jump, 1);
}

// Drops the warnings libjpeg would otherwise print to stderr.
void JpegOutputMessage(j_common_ptr) {}

void JpegInitDestination(j_compress_ptr info) {
    auto* dest = reinterpret_cast<JpegDestination*>(info->dest);
    dest->base.next_output_byte = dest->buffer;
    dest->base.free_in_buffer = kChunk;
}

boolean JpegEmptyBuffer(j_compress_ptr info) {
    auto* dest = reinterpret_cast<JpegDestination*>(info->dest);
    // libjpeg expects the whole buffer to be written here, whatever free_in_buffer says at this
    // moment.
    if (!dest->out->Write(dest->buffer, kChunk, *dest->error)) {
        ERREXIT(info, JERR_FILE_WRITE);
    }
    dest->base.next_output_byte = dest->buffer;
    dest->base.free_in_buffer = kChunk;
    return TRUE;
}

void JpegTermDestination(j_compress_ptr info) {
    auto* dest = reinterpret_cast<JpegDestination*>(info->dest);
    // The buffer is rarely full at the end: with 65000 bytes still free, 65536 - 65000 = 536 are
    // written.
    const std::size_t used = kChunk - dest->base.free_in_buffer;
    if (!dest->out->Write(dest->buffer, used, *dest->error)) {
        ERREXIT(info, JERR_FILE_WRITE);
    }
}

}  // namespace

// info holds pointers to errors and dest, so the three live together on the heap and never move.
struct JpegEncoder::State {
    jpeg_compress_struct info{};
    JpegErrorManager errors{};
    JpegDestination dest{};
    // Set once jpeg_create_compress has returned, so that the destructor does not destroy a
    // compressor that was never made.
    bool created = false;
};

namespace {

bool JpegStart(jpeg_compress_struct* info, JpegErrorManager* errors, const ImageLayout& layout, int quality) {
    if (setjmp(errors->jump)) {
        return false;
    }
    info->image_width = layout.width;
    info->image_height = layout.height;
    info->input_components = layout.channels;
    info->in_color_space = layout.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // Reads in_color_space, so that comes first; it also resets the density, so that is set
    // afterwards.
    jpeg_set_defaults(info);
    jpeg_set_quality(info, std::clamp(quality, 1, 100), TRUE);
    info->density_unit = 1;  // dots per inch
    info->X_density = static_cast<UINT16>(layout.dpi);
    info->Y_density = static_cast<UINT16>(layout.dpi);
    jpeg_start_compress(info, TRUE);
    return true;
}

bool JpegRows(jpeg_compress_struct* info, JpegErrorManager* errors, std::uint8_t* rows, std::uint32_t count,
              std::size_t rowBytes) {
    if (setjmp(errors->jump)) {
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        JSAMPROW row = rows + i * rowBytes;
        // The destination never suspends (JpegEmptyBuffer returns TRUE), so the single row is
        // taken at once.
        jpeg_write_scanlines(info, &row, 1);
    }
    return true;
}

bool JpegEnd(jpeg_compress_struct* info, JpegErrorManager* errors) {
    if (setjmp(errors->jump)) {
        return false;
    }
    // Fails through error_exit when fewer rows came than image_height.
    jpeg_finish_compress(info);
    return true;
}

}  // namespace

JpegEncoder::JpegEncoder() : state_(std::make_unique<State>()) {}

JpegEncoder::~JpegEncoder() {
    if (state_->created) {
        jpeg_destroy_compress(&state_->info);
    }
}

bool JpegEncoder::Begin(const ImageLayout& layout, int quality, Output* out, std::string& error) {
    layout_ = layout;
    State& s = *state_;
    // The error manager comes before jpeg_create_compress, which can already fail through it.
    s.info.err = jpeg_std_error(&s.errors.base);
    s.errors.base.error_exit = JpegErrorExit;
    s.errors.base.output_message = JpegOutputMessage;
    s.errors.error = &error;
    if (setjmp(s.errors.jump)) {
        return false;
    }
    jpeg_create_compress(&s.info);
    s.created = true;
    s.dest.base.init_destination = JpegInitDestination;
    s.dest.base.empty_output_buffer = JpegEmptyBuffer;
    s.dest.base.term_destination = JpegTermDestination;
    s.dest.out = out;
    s.dest.error = &error;
    // jpeg_create_compress clears the struct apart from err, so the destination can only be
    // attached after it.
    s.info.dest = &s.dest.base;
    // A jmp_buf is valid only while the function that called setjmp is running, so JpegStart,
    // JpegRows and JpegEnd each set it again.
    return JpegStart(&s.info, &s.errors, layout, quality);
}

bool JpegEncoder::WriteRows(const std::uint8_t* rows, std::uint32_t count) {
    const std::size_t samples = static_cast<std::size_t>(layout_.width) * static_cast<std::size_t>(layout_.channels);
    const std::size_t inBytes = RowBytes(layout_);
    // libjpeg takes non-const rows; 16-bit samples keep their high byte.
    row8_.resize(samples * count);
    for (std::uint32_t r = 0; r < count; ++r) {
        const std::uint8_t* in = rows + r * inBytes;
        std::uint8_t* out = row8_.data() + r * samples;
        if (layout_.depth == 16) {
            for (std::size_t i = 0; i < samples; ++i) {
                // Samples lie low byte first: 0x1234 is stored as 34 12, and index 2 * i + 1 picks
                // 0x12.
                out[i] = in[2 * i + 1];
            }
        } else {
            std::copy(in, in + samples, out);
        }
    }
    return JpegRows(&state_->info, &state_->errors, row8_.data(), count, samples);
}

bool JpegEncoder::Finish() { return JpegEnd(&state_->info, &state_->errors); }

namespace {

class JpegWriter final : public ImageWriter {
public:
    JpegWriter(std::unique_ptr<Output> out, const WriterOptions& options)
        : out_(std::move(out)), quality_(options.jpegQuality) {}

    bool Begin(const ImageLayout& layout) override { return encoder_.Begin(layout, quality_, out_.get(), error_); }
    bool WriteRows(const std::uint8_t* rows, std::uint32_t count) override { return encoder_.WriteRows(rows, count); }
    bool Finish() override { return encoder_.Finish(); }

private:
    std::unique_ptr<Output> out_;
    int quality_;
    JpegEncoder encoder_;
};

}  // namespace

std::unique_ptr<ImageWriter> CreateJpegWriter(std::unique_ptr<Output> out, const WriterOptions& options) {
    return std::make_unique<JpegWriter>(std::move(out), options);
}

#else

std::unique_ptr<ImageWriter> CreateJpegWriter(std::unique_ptr<Output>, const WriterOptions&) { return nullptr; }

#endif
