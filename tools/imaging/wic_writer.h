// PNG, TIFF and JPEG through the Windows Imaging Component's encoders.
#pragma once

#include <memory>

#include "image_writer.h"
#include "output.h"

// Whether the system has the format's encoder.
bool WicFormatAvailable(ImageFormat format);
// A writer of PNG, TIFF or JPEG onto out; nullptr for other formats.
std::unique_ptr<ImageWriter> CreateWicWriter(ImageFormat format, std::unique_ptr<Output> out,
                                             const WriterOptions& options);
