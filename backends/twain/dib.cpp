/*
 * Converts scanned rows into the Windows bitmap layout, in memory or straight to a file. The size
 * helpers and the header writer share one ImageFacts, so header, stride and row position agree
 * only while those facts stay unchanged. For a file, Begin stores the facts and writes the
 * headers, then WriteRows converts rows through one reused buffer and seeks to each row's place.
 * The caller opens and closes the FILE.
 */
#include "dib.h"

#include <windows.h>

#include <cstring>

std::size_t LibraryRowBytes(const ImageFacts& facts) {
    return static_cast<std::size_t>(facts.width) * static_cast<std::size_t>(facts.channels) *
           static_cast<std::size_t>(facts.depth / 8);
}

std::size_t DibStride(const ImageFacts& facts) {
    const std::size_t bits = static_cast<std::size_t>(facts.width) * 8u * static_cast<std::size_t>(facts.channels);
    // Rounds up to whole 32-bit units: 5 colour pixels are 120 bits, giving 16 bytes for 15 bytes
    // of samples.
    return (bits + 31) / 32 * 4;
}

std::size_t DibHeaderBytes(const ImageFacts& facts) {
    return sizeof(BITMAPINFOHEADER) + (facts.channels == 1 ? 256 * sizeof(RGBQUAD) : 0);
}

void WriteDibHeader(std::uint8_t* out, const ImageFacts& facts) {
    BITMAPINFOHEADER header = {};
    header.biSize = sizeof header;
    header.biWidth = facts.width;
    header.biHeight = facts.lines;  // positive: bottom-up
    header.biPlanes = 1;
    header.biBitCount = static_cast<WORD>(8 * facts.channels);
    header.biCompression = BI_RGB;
    header.biSizeImage = static_cast<DWORD>(DibStride(facts) * static_cast<std::size_t>(facts.lines));
    // Dots per inch to dots per metre in integers; adding 127, half the divisor, rounds to
    // nearest, so 300 gives 11811.
    const auto perMetre = static_cast<LONG>((facts.resolution * 10000 + 127) / 254);
    header.biXPelsPerMeter = perMetre;
    header.biYPelsPerMeter = perMetre;
    header.biClrUsed = facts.channels == 1 ? 256 : 0;
    std::memcpy(out, &header, sizeof header);
    if (facts.channels == 1) {
        for (int i = 0; i < 256; ++i) {
            const RGBQUAD entry = {static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
            std::memcpy(out + sizeof header + static_cast<std::size_t>(i) * sizeof entry, &entry, sizeof entry);
        }
    }
}

// The buffers must not overlap, since the red and blue swap reads row after writing out.
void RowToDib(const std::uint8_t* row, std::uint8_t* out, const ImageFacts& facts) {
    const auto width = static_cast<std::size_t>(facts.width);
    if (facts.channels == 3) {
        for (std::size_t x = 0; x < width; ++x) {
            out[3 * x] = row[3 * x + 2];
            out[3 * x + 1] = row[3 * x + 1];
            out[3 * x + 2] = row[3 * x];
        }
    } else {
        std::memcpy(out, row, width);
    }
    const std::size_t used = width * static_cast<std::size_t>(facts.channels);
    std::memset(out + used, 0, DibStride(facts) - used);
}

// The stream must stand at its start, because WriteRows seeks to offsets counted from there.
bool BmpFile::Begin(const ImageFacts& facts) {
    facts_ = facts;
    next_ = 0;
    const std::size_t headerBytes = DibHeaderBytes(facts);
    const std::size_t offset = sizeof(BITMAPFILEHEADER) + headerBytes;
    BITMAPFILEHEADER fileHeader = {};
    fileHeader.bfType = 0x4D42;  // "BM"
    fileHeader.bfSize = static_cast<DWORD>(offset + DibStride(facts) * static_cast<std::size_t>(facts.lines));
    fileHeader.bfOffBits = static_cast<DWORD>(offset);
    std::vector<std::uint8_t> header(offset);
    std::memcpy(header.data(), &fileHeader, sizeof fileHeader);
    WriteDibHeader(header.data() + sizeof fileHeader, facts);
    row_.resize(DibStride(facts));
    return std::fwrite(header.data(), 1, header.size(), file_) == header.size();
}

bool BmpFile::WriteRows(const std::uint8_t* rows, std::int32_t count) {
    const std::size_t stride = DibStride(facts_);
    const std::size_t offset = sizeof(BITMAPFILEHEADER) + DibHeaderBytes(facts_);
    // next_ carries on across calls, so batches must arrive in order; on failure it stays at the
    // failed row.
    for (std::int32_t i = 0; i < count; ++i, ++next_) {
        RowToDib(rows + static_cast<std::size_t>(i) * LibraryRowBytes(facts_), row_.data(), facts_);
        // With 100 lines, the first row lands 99 strides past the headers and the last directly
        // after them.
        const auto place = static_cast<long long>(offset + stride * static_cast<std::size_t>(facts_.lines - 1 - next_));
        if (_fseeki64(file_, place, SEEK_SET) != 0 || std::fwrite(row_.data(), 1, stride, file_) != stride) {
            return false;
        }
    }
    return true;
}
