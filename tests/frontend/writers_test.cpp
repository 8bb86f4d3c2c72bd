// Image writers: what they write decodes to the size, depth and samples given.
#include <gtest/gtest.h>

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

#include "image_writer.h"
#include "output_file.h"

namespace {

struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    int depth = 0;
    std::vector<std::uint16_t> samples;  // row by row, channels interleaved
};

std::vector<std::uint8_t> ReadFile(const std::string& path) {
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

bool DecodePnm(const std::string& path, Decoded& out) {
    const std::vector<std::uint8_t> bytes = ReadFile(path);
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
bool DecodePng(const std::string& path, Decoded& out) {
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
bool DecodeTiff(const std::string& path, Decoded& out) {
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

bool Decode(ImageFormat format, const std::string& path, Decoded& out) {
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

// Rows as the library delivers them: 16-bit samples low byte first.
std::vector<std::uint8_t> MakeRows(const ImageSpec& spec, std::vector<std::uint16_t>& samples) {
    std::vector<std::uint8_t> bytes;
    const std::size_t count = std::size_t{spec.width} * spec.height * spec.channels;
    for (std::size_t i = 0; i < count; ++i) {
        // Distinct high and low bytes, so a byte swap shows.
        const auto value = static_cast<std::uint16_t>(spec.depth == 16 ? (i * 2654435761u) >> 16 : (i * 37 + 11) & 0xFF);
        samples.push_back(value);
        bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
        if (spec.depth == 16) {
            bytes.push_back(static_cast<std::uint8_t>(value >> 8));
        }
    }
    return bytes;
}

std::string TempDir() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = dir != nullptr && *dir != '\0' ? dir : "/tmp";
#if defined(_WIN32)
    const char* temp = std::getenv("TEMP");
    path = temp != nullptr ? temp : ".";
#endif
    return path + "/";
}

TEST(FrontendWriters, EveryFormatDecodesToTheSamplesWritten) {
    std::vector<ImageFormat> formats = {ImageFormat::Pnm};
#if defined(TRQSCAN_HAVE_PNG)
    formats.push_back(ImageFormat::Png);
#endif
#if defined(TRQSCAN_HAVE_TIFF)
    formats.push_back(ImageFormat::Tiff);
#endif
    for (ImageFormat format : formats) {
        for (int channels : {1, 3}) {
            for (int depth : {8, 16}) {
                SCOPED_TRACE(std::string(FormatName(format)) + " channels " + std::to_string(channels) +
                             " depth " + std::to_string(depth));
                ImageSpec spec;
                spec.width = 37;
                spec.height = 23;
                spec.channels = channels;
                spec.depth = depth;
                std::vector<std::uint16_t> samples;
                const std::vector<std::uint8_t> rows = MakeRows(spec, samples);
                const std::string path = TempDir() + "trqscan_writer_test." + FormatName(format);
                OutputFile output;
                std::string error;
                ASSERT_TRUE(output.Open(path, error)) << error;
                auto writer = CreateImageWriter(format, output.Stream());
                ASSERT_TRUE(writer);
                ASSERT_TRUE(writer->Begin(spec)) << writer->Error();
                // In two pieces, as the scan delivers them.
                ASSERT_TRUE(writer->WriteRows(rows.data(), 10));
                ASSERT_TRUE(writer->WriteRows(rows.data() + 10 * RowBytes(spec), 13));
                ASSERT_TRUE(writer->Finish()) << writer->Error();
                ASSERT_TRUE(output.Commit(error)) << error;
                Decoded decoded;
                ASSERT_TRUE(Decode(format, path, decoded));
                EXPECT_EQ(decoded.width, spec.width);
                EXPECT_EQ(decoded.height, spec.height);
                EXPECT_EQ(decoded.channels, channels);
                EXPECT_EQ(decoded.depth, depth);
                EXPECT_EQ(decoded.samples, samples);
                std::remove(path.c_str());
            }
        }
    }
}

TEST(FrontendOutputFile, OnlyACommittedImageAppearsUnderItsName) {
    const std::string path = TempDir() + "trqscan_output_test.pnm";
    std::remove(path.c_str());
    std::string error;
    std::string temporary;
    {
        OutputFile output;
        ASSERT_TRUE(output.Open(path, error)) << error;
        temporary = output.TemporaryPath();
        EXPECT_NE(temporary, path);
        EXPECT_EQ(std::fputs("P5\n", output.Stream()) >= 0, true);
        EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr);
        // Destroyed without Commit, as when a scan fails.
    }
    EXPECT_EQ(std::fopen(temporary.c_str(), "rb"), nullptr);
    EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr);

    // Commit replaces an existing file.
    std::FILE* old = std::fopen(path.c_str(), "wb");
    ASSERT_NE(old, nullptr);
    std::fputs("old", old);
    std::fclose(old);
    OutputFile output;
    ASSERT_TRUE(output.Open(path, error)) << error;
    std::fputs("new", output.Stream());
    ASSERT_TRUE(output.Commit(error)) << error;
    const std::vector<std::uint8_t> bytes = ReadFile(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new");
    EXPECT_EQ(std::fopen(output.TemporaryPath().c_str(), "rb"), nullptr);
    std::remove(path.c_str());
}

TEST(FrontendOutputFile, UnwritableDirectoryIsReported) {
    OutputFile output;
    std::string error;
    EXPECT_FALSE(output.Open(TempDir() + "trqscan-no-such-dir/x/scan.pnm", error));
    EXPECT_NE(error.find("cannot write '"), std::string::npos) << error;
}

}  // namespace
