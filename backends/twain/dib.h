// Device-independent bitmaps from the library's rows: what a native transfer
// hands over and what a BMP file holds. 8-bit samples only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "settings.h"

// Bytes of one library row (channels interleaved R, G, B; 16-bit samples low byte first).
std::size_t LibraryRowBytes(const ImageFacts& facts);
// Bytes of one DIB row: B, G, R or grey, padded to 4 bytes.
std::size_t DibStride(const ImageFacts& facts);
// BITMAPINFOHEADER and the grey palette (for grey) in front of the pixels.
std::size_t DibHeaderBytes(const ImageFacts& facts);
void WriteDibHeader(std::uint8_t* out, const ImageFacts& facts);
// One library row into a DIB row, padding zeroed.
void RowToDib(const std::uint8_t* row, std::uint8_t* out, const ImageFacts& facts);

// A BMP file written row by row, top row first: rows go to their place from
// the bottom of the file, so no row is held.
class BmpFile {
public:
    explicit BmpFile(std::FILE* file) : file_(file) {}
    bool Begin(const ImageFacts& facts);
    bool WriteRows(const std::uint8_t* rows, std::int32_t count);

private:
    std::FILE* file_;
    ImageFacts facts_;
    std::int32_t next_ = 0;
    std::vector<std::uint8_t> row_;
};
