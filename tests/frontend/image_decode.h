// Decoders for the front end's tests: libpng and libtiff where the build has
// them, and a PNM reader.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(TRQSCAN_HAVE_PNG)
#include <png.h>
#endif
#if defined(TRQSCAN_HAVE_TIFF)
#include <tiffio.h>
#endif

#include "options.h"

struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    int depth = 0;
    std::vector<std::uint16_t> samples;  // row by row, channels interleaved
};

inline std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return bytes;
    }
    std::uint8_t block[4096];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, file)) > 0) {
        bytes.insert(bytes.end(), block, block + n);
    }
    std::fclose(file);
    return bytes;
}

inline bool DecodePnm(const std::string& path, Decoded& out) {
    const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    const std::string text(bytes.begin(), bytes.end());
    char magic[3] = {};
    unsigned maxval = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%2s %u %u %u%n", magic, &out.width, &out.height, &maxval,
                    &consumed) != 4) {
        return false;
    }
    out.channels = std::string(magic) == "P6" ? 3 : 1;
    out.depth = maxval == 65535 ? 16 : 8;
    const std::size_t count = std::size_t{out.width} * out.height * out.channels;
    const std::size_t start = static_cast<std::size_t>(consumed) + 1;  // one whitespace byte
    const std::size_t bytesPer = out.depth / 8;
    if (bytes.size() != start + count * bytesPer) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* s = bytes.data() + start + i * bytesPer;
        out.samples.push_back(bytesPer == 2 ? static_cast<std::uint16_t>(s[0] << 8 | s[1]) : s[0]);
    }
    return true;
}

#if defined(TRQSCAN_HAVE_PNG)
inline bool DecodePng(const std::string& path, Decoded& out) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return false;
    }
    out.width = image.width;
    out.height = image.height;
    out.channels = (image.format & PNG_FORMAT_FLAG_COLOR) ? 3 : 1;
    out.depth = (image.format & PNG_FORMAT_FLAG_LINEAR) ? 16 : 8;
    // Read with the low-level reader to see the stored bit depth unchanged.
    png_image_free(&image);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    out.depth = png_get_bit_depth(png, info);
    png_bytepp rows = png_get_rows(png, info);
    const std::size_t perRow = std::size_t{out.width} * out.channels;
    for (std::uint32_t y = 0; y < out.height; ++y) {
        for (std::size_t i = 0; i < perRow; ++i) {
            const png_bytep s = rows[y] + i * (out.depth / 8);
            out.samples.push_back(out.depth == 16 ? static_cast<std::uint16_t>(s[0] << 8 | s[1]) : s[0]);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return true;
}
#endif

#if defined(TRQSCAN_HAVE_TIFF)
inline bool DecodeTiff(const std::string& path, Decoded& out) {
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) {
        return false;
    }
    std::uint16_t spp = 0, bps = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &out.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &out.height);
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bps);
    out.channels = spp;
    out.depth = bps;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize(tiff)));
    for (std::uint32_t y = 0; y < out.height; ++y) {
        if (TIFFReadScanline(tiff, row.data(), y, 0) != 1) {
            TIFFClose(tiff);
            return false;
        }
        const std::size_t perRow = std::size_t{out.width} * out.channels;
        for (std::size_t i = 0; i < perRow; ++i) {
            if (bps == 16) {
                std::uint16_t v;
                std::memcpy(&v, row.data() + 2 * i, 2);
                out.samples.push_back(v);
            } else {
                out.samples.push_back(row[i]);
            }
        }
    }
    TIFFClose(tiff);
    return true;
}
#endif

inline bool DecodeImage(ImageFormat format, const std::string& path, Decoded& out) {
    switch (format) {
#if defined(TRQSCAN_HAVE_PNG)
    case ImageFormat::Png: return DecodePng(path, out);
#endif
#if defined(TRQSCAN_HAVE_TIFF)
    case ImageFormat::Tiff: return DecodeTiff(path, out);
#endif
    case ImageFormat::Pnm: return DecodePnm(path, out);
    default: return false;
    }
}

