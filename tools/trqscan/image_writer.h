// Image writers: PNM always, PNG and TIFF where the build has libpng and libtiff.
// Rows come as the library delivers them: channels interleaved, 16-bit samples
// low byte first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "options.h"

struct ImageLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 3;  // 1 or 3
    int depth = 8;     // bits per sample, 8 or 16
    std::int32_t dpi = 300;
};

class ImageWriter {
public:
    virtual ~ImageWriter() = default;
    // Writes the header. false with a message in Error() on failure.
    virtual bool Begin(const ImageLayout& layout) = 0;
    // Appends rows of RowBytes(layout) bytes each.
    virtual bool WriteRows(const std::uint8_t* rows, std::uint32_t count) = 0;
    // Completes the image; the FILE stays open and is flushed by the caller.
    virtual bool Finish() = 0;
    const std::string& Error() const { return error_; }

protected:
    std::string error_;
};

std::size_t RowBytes(const ImageLayout& layout);
// A writer of the format onto an open binary stream (nullptr if the build lacks it).
std::unique_ptr<ImageWriter> CreateImageWriter(ImageFormat format, std::FILE* file);
