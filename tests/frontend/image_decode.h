// Decoders for the front end's tests: libpng, libtiff and libjpeg where the
// build has them, a PNM reader, PDF pages rendered by poppler and the images
// read from a PDF's own bytes.
#pragma once

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#if defined(TRQSCAN_HAVE_PNG)
#include <png.h>
#endif
#if defined(TRQSCAN_HAVE_TIFF)
#include <tiffio.h>
#endif
#if defined(TRQSCAN_HAVE_JPEG)
#include <jpeglib.h>
#endif
#if !defined(_WIN32)
#include <zlib.h>
#endif

#include "options.h"

// The decoders below append to samples and never clear it, so pass a fresh Decoded for each image.
// 8-bit values sit unscaled in the 16-bit slots (255 stays 255), and depth tells which range
// applies. After a decoder returns false the fields may be partly filled.
struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int channels = 0;
    int depth = 0;
    std::vector<std::uint16_t> samples;  // row by row, channels interleaved
};

// A file that cannot be opened gives the same empty vector as an empty one, and a read error ends
// the loop just as the end of the file does.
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
    // %n is not counted in the result, so four means magic, width, height and maxval were read;
    // consumed is then the offset just past maxval. A # comment inside the header makes the match
    // fail.
    if (std::sscanf(text.c_str(), "%2s %u %u %u%n", magic, &out.width, &out.height, &maxval,
                    &consumed) != 4) {
        return false;
    }
    out.channels = std::string(magic) == "P6" ? 3 : 1;
    out.depth = maxval == 65535 ? 16 : 8;
    // Starting the product with std::size_t keeps it from being computed in 32 bits.
    const std::size_t count = std::size_t{out.width} * out.height * out.channels;
    const std::size_t start = static_cast<std::size_t>(consumed) + 1;  // one whitespace byte
    const std::size_t bytesPer = out.depth / 8;
    // The size must match exactly, so both truncated data and trailing bytes are refused. With the
    // header "P5 2 2 255" consumed is 10, start is 11 and count is 4, so the file must hold 15
    // bytes.
    if (bytes.size() != start + count * bytesPer) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* s = bytes.data() + start + i * bytesPer;
        // 16-bit PNM samples are stored high byte first: 0x12 0x34 becomes 0x1234.
        out.samples.push_back(bytesPer == 2 ? static_cast<std::uint16_t>(s[0] << 8 | s[1]) : s[0]);
    }
    return true;
}

#if defined(TRQSCAN_HAVE_PNG)
// Opens the file twice: the simplified API supplies the size and whether there is colour, then the
// low-level reader supplies the bit depth and the rows.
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
    // Provisional; the depth stored in the file replaces it once the low-level reader has run.
    out.depth = (image.format & PNG_FORMAT_FLAG_LINEAR) ? 16 : 8;
    // Read with the low-level reader to see the stored bit depth unchanged.
    png_image_free(&image);
    std::FILE* file = std::fopen(path.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors from the calls below by jumping back here, so this must be set before
    // the reading starts.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    // The identity transform leaves samples as stored, so 16-bit values arrive high byte first and
    // are joined by hand below. The rows belong to the read struct and must be copied before it is
    // destroyed.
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
    // libtiff writes these two tags through 16-bit pointers, so they cannot go straight into the
    // int fields of Decoded.
    std::uint16_t spp = 0, bps = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &out.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &out.height);
    TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bps);
    out.channels = spp;
    out.depth = bps;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize(tiff)));
    // Rows are read in ascending order because libtiff cannot seek freely inside a compressed
    // strip.
    for (std::uint32_t y = 0; y < out.height; ++y) {
        if (TIFFReadScanline(tiff, row.data(), y, 0) != 1) {
            TIFFClose(tiff);
            return false;
        }
        const std::size_t perRow = std::size_t{out.width} * out.channels;
        for (std::size_t i = 0; i < perRow; ++i) {
            if (bps == 16) {
                std::uint16_t v;
                // libtiff has already put 16-bit samples in the machine's byte order, so they are
                // copied whole rather than joined from two bytes as for PNG and PNM.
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

#if defined(TRQSCAN_HAVE_JPEG)
struct JpegDecodeError {
    // Must stay the first member: libjpeg only knows a pointer to base, and JpegDecodeExit casts
    // that pointer back to the whole struct.
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// libjpeg does not allow error_exit to return, and its default ends the process. Jumping out lets
// a bad file become a false result in DecodeJpeg.
inline void JpegDecodeExit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegDecodeError*>(info->err)->jump, 1); }

// 8-bit samples as the file holds them (no colour conversion beyond YCbCr to RGB).
inline bool DecodeJpeg(const std::string& path, Decoded& out) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    jpeg_decompress_struct info;
    JpegDecodeError errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = JpegDecodeExit;
    // A fatal error in the libjpeg calls below lands here, so the jump target is set before the
    // first of them.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        std::fclose(file);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    // The output fields are final only after jpeg_start_decompress.
    out.width = info.output_width;
    out.height = info.output_height;
    out.channels = info.output_components;
    out.depth = 8;
    std::vector<std::uint8_t> row(std::size_t{out.width} * static_cast<std::size_t>(out.channels));
    // jpeg_read_scanlines advances output_scanline, which is what ends this loop. The rows must be
    // read to the last before jpeg_finish_decompress.
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
        out.samples.insert(out.samples.end(), row.begin(), row.end());
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return true;
}
#endif

#if !defined(_WIN32)
// Whether a program is on the PATH (pdftoppm, pdftocairo, pdfinfo and
// pdfimages from poppler-utils; qpdf).
inline bool HaveProgram(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Renders page (from 1) of a PDF at dpi, 8 bits, grey or colour. pdftocairo
// maps image pixels one to one; pdftoppm (Splash) resamples images drawn at
// their own size by a fraction of a pixel, so its result is near, not equal.
enum class Renderer { Cairo, Splash };

inline bool RenderPdfPage(const std::string& path, int page, int dpi, bool gray, Decoded& out,
                          Renderer renderer = Renderer::Cairo) {
    // With -singlefile the tools add just an extension to the prefix and no page number, so the
    // result's name is known beforehand: page 2 of a.pdf goes to a.pdf.page2.png with Cairo.
    const std::string prefix = path + ".page" + std::to_string(page);
    const bool cairo = renderer == Renderer::Cairo;
    const std::string command = std::string(cairo ? "pdftocairo -png" : "pdftoppm") + " -r " + std::to_string(dpi) +
                                " -f " + std::to_string(page) + " -l " + std::to_string(page) +
                                (gray ? " -gray" : "") + " -singlefile '" + path + "' '" + prefix + "'";
    if (std::system(command.c_str()) != 0) {
        return false;
    }
    // pdftoppm writes PNM by default, and -gray turns its .ppm into a .pgm, so the extension
    // depends on both the renderer and gray.
    const std::string rendered = prefix + (cairo ? ".png" : gray ? ".pgm" : ".ppm");
    const bool ok = cairo ? DecodePng(rendered, out) : DecodePnm(rendered, out);
    // Removed whether or not it decoded, so no rendered page is left beside the PDF.
    std::remove(rendered.c_str());
    return ok;
}

// Page sizes in points, as pdfinfo reports them ("Page    N size: W x H pts").
inline std::vector<std::pair<double, double>> PdfPageSizes(const std::string& path) {
    std::vector<std::pair<double, double>> sizes;
    // Giving a page range makes pdfinfo print one size line per page instead of a single one for
    // the document. Pages past 1000 are not listed.
    const std::string command = "pdfinfo -f 1 -l 1000 '" + path + "' 2>/dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return sizes;
    }
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        int page = 0;
        double w = 0.0;
        double h = 0.0;
        // A space in the format matches a run of spaces, so "Page    2 size: 595 x 842 pts" adds
        // {595, 842}. Lines such as "Pages: 3" stop at the first number and are skipped.
        if (std::sscanf(line, "Page %d size: %lf x %lf pts", &page, &w, &h) == 3) {
            sizes.emplace_back(w, h);
        }
    }
    pclose(pipe);
    return sizes;
}

// A PDF's page count as pdfinfo reads it, and the complaints of pdfinfo and
// of qpdf --check, which also decodes every stream (empty for a sound file).
// Poppler quietly rebuilds a damaged cross-reference; qpdf says so.
struct PdfCheck {
    // Stays -1 when pdfinfo prints no page count.
    int pages = -1;
    std::string complaints;
};

// Runs pdfinfo, then qpdf, then its own look at the file's end, collecting complaints from each
// step. Both tools write their errors to one temporary file: pdfinfo starts it with 2> and qpdf
// must append with 2>>, or pdfinfo's messages would be lost.
inline PdfCheck CheckPdf(const std::string& path) {
    PdfCheck check;
    const std::string errors = path + ".check-errors";
    std::FILE* pipe = popen(("pdfinfo '" + path + "' 2>'" + errors + "'").c_str(), "r");
    if (pipe == nullptr) {
        return check;
    }
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        // The result is ignored on purpose of the loop: a line that does not match leaves pages as
        // it was.
        std::sscanf(line, "Pages: %d", &check.pages);
    }
    if (pclose(pipe) != 0) {
        check.complaints += "pdfinfo failed\n";
    }
    if (std::system(("qpdf --check '" + path + "' >/dev/null 2>>'" + errors + "'").c_str()) != 0) {
        check.complaints += "qpdf --check failed\n";
    }
    const std::vector<std::uint8_t> text = ReadWholeFile(errors);
    check.complaints.append(text.begin(), text.end());
    std::remove(errors.c_str());
    // Both read past bytes after the last trailer; the file must end with it,
    // its startxref naming where the last cross-reference starts.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // In a file shorter than 64 bytes the seek fails and tail keeps its zeros, so no startxref is
    // found and the complaint below is added.
    std::string tail(64, '\0');
    if (file != nullptr && fseeko(file, -64, SEEK_END) == 0) {
        tail.resize(std::fread(tail.data(), 1, tail.size(), file));
    }
    const std::size_t at = tail.rfind("startxref\n");
    unsigned long long offset = 0;
    int end = 0;
    std::string object(32, '\0');
    // The order matters: without a file, tail is all zeros, at is npos and the later tests never
    // touch the null pointer. end stays 0 unless %%EOF matched, so the size test also catches a
    // missing marker. A 21-byte ending "startxref", "1234", "%%EOF" must begin at 43 of the 64
    // bytes. The object found at the offset must then be a cross-reference stream spelled exactly
    // this way; a classic xref table is reported.
    if (at == std::string::npos ||
        std::sscanf(tail.c_str() + at, "startxref\n%llu\n%%%%EOF\n%n", &offset, &end) != 1 ||
        at + static_cast<std::size_t>(end) != tail.size() || fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0 ||
        std::fread(object.data(), 1, object.size(), file) != object.size() ||
        object.find(" 0 obj\n<< /Type /XRef") == std::string::npos) {
        check.complaints += "the file does not end with a trailer that points to its cross-reference\n";
    }
    if (file != nullptr) {
        std::fclose(file);
    }
    return check;
}

// The images of a PDF as pdfimages -list sees them, in page order.
struct PdfListedImage {
    int page = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bits = 0;
    std::string encoding;  // "image" for Flate, "jpeg"
};

// When complaints is given, its content is replaced by what pdfimages wrote to its error output;
// it stays untouched if the command could not be started.
inline std::vector<PdfListedImage> ListPdfImages(const std::string& path, std::string* complaints = nullptr) {
    std::vector<PdfListedImage> images;
    const std::string errors = path + ".pdfimages-errors";
    const std::string command = "pdfimages -list '" + path + "' 2>'" + errors + "'";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return images;
    }
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        // page num type width height color comp bpc enc ...
        PdfListedImage image;
        int number = 0;
        char type[32];
        char color[32];
        int components = 0;
        char encoding[32];
        // The heading and the dashed rule fail at the first number and are skipped. A line "1 0
        // image 800 600 gray 1 8 jpeg" gives page 1, 800 by 600, 8 bits, "jpeg"; later columns are
        // ignored. The 31 leaves room for the terminator in the 32-byte arrays.
        if (std::sscanf(line, "%d %d %31s %u %u %31s %d %d %31s", &image.page, &number, type, &image.width,
                        &image.height, color, &components, &image.bits, encoding) == 9) {
            image.encoding = encoding;
            images.push_back(image);
        }
    }
    pclose(pipe);
    if (complaints != nullptr) {
        const std::vector<std::uint8_t> text = ReadWholeFile(errors);
        complaints->assign(text.begin(), text.end());
    }
    std::remove(errors.c_str());
    return images;
}

// The image objects of a PDF in file order (the writer writes them in page
// order, a page's strips top first): the dictionary's text and the data,
// inflated and with the PNG predictor undone when Flate, as it is when JPEG.
struct PdfImage {
    std::string dictionary;
    std::vector<std::uint8_t> data;
};

// The number after a key of a dictionary, or fallback.
inline long PdfNumber(const std::string& dictionary, const std::string& key, long fallback) {
    // The added space keeps a key from matching a longer name that begins with it. The first
    // occurrence in the text wins.
    const std::size_t at = dictionary.find(key + " ");
    return at == std::string::npos ? fallback : std::strtol(dictionary.c_str() + at + key.size() + 1, nullptr, 10);
}

// Undoes the PNG predictors (a tag byte before each row); false on a tag
// that is not one of the five.
inline bool UnpredictPng(std::vector<std::uint8_t>& data, const std::string& dictionary) {
    const long bits = PdfNumber(dictionary, "/BitsPerComponent", 8);
    const long colors = PdfNumber(dictionary, "/Colors", 1);
    const long columns = PdfNumber(dictionary, "/Columns", 1);
    // Rows are padded to whole bytes: 10 columns of one 1-bit colour take (10 + 7) / 8 = 2 bytes.
    const std::size_t rowBytes = static_cast<std::size_t>((columns * colors * bits + 7) / 8);
    // Distance in bytes to the same byte of the pixel on the left: 6 for three 16-bit colours, and
    // at least 1 when a pixel is smaller than a byte.
    const std::size_t pixel = static_cast<std::size_t>(std::max<long>(1, colors * bits / 8));
    std::vector<std::uint8_t> out;
    // The first row has nothing above it, which the PNG filters treat as zeros.
    std::vector<std::uint8_t> previous(rowBytes, 0);
    for (std::size_t at = 0; at + rowBytes + 1 <= data.size(); at += rowBytes + 1) {
        const std::uint8_t tag = data[at];
        std::vector<std::uint8_t> row(data.begin() + static_cast<std::ptrdiff_t>(at + 1),
                                      data.begin() + static_cast<std::ptrdiff_t>(at + 1 + rowBytes));
        for (std::size_t i = 0; i < rowBytes; ++i) {
            // row is decoded in place, so the byte on the left is already the restored value that
            // the filters refer to.
            const int left = i >= pixel ? row[i - pixel] : 0;
            const int up = previous[i];
            const int corner = i >= pixel ? previous[i - pixel] : 0;
            int add = 0;
            switch (tag) {
            case 0: break;
            case 1: add = left; break;
            case 2: add = up; break;
            case 3: add = (left + up) / 2; break;
            case 4: {
                // Paeth filter: picks the neighbour closest to left + up - corner, with ties going
                // to left, then up. For left 10, up 20, corner 15, p is 15, the distances are 5, 5
                // and 0, and corner is added.
                const int p = left + up - corner;
                const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - corner);
                add = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
                break;
            }
            default: return false;
            }
            // The sum wraps modulo 256 as the filter requires: 200 + 100 gives 44.
            row[i] = static_cast<std::uint8_t>(row[i] + add);
        }
        out.insert(out.end(), row.begin(), row.end());
        previous = std::move(row);
    }
    // Replaced only after the last row, so a false result leaves data as it came in.
    data = std::move(out);
    return true;
}

// Finds images by searching the raw bytes for their dictionary entry, without using the
// cross-reference, so it relies on the spelling "/Subtype /Image" and on dictionaries being stored
// uncompressed.
inline std::vector<PdfImage> PdfImages(const std::string& path) {
    const std::vector<std::uint8_t> bytes = ReadWholeFile(path);
    const std::string text(bytes.begin(), bytes.end());
    std::vector<PdfImage> images;
    for (std::size_t at = text.find("/Subtype /Image"); at != std::string::npos;
         at = text.find("/Subtype /Image", at + 1)) {
        // The nearest << before the entry is taken as the dictionary's start, so no nested
        // dictionary may open ahead of /Subtype.
        const std::size_t open = text.rfind("<<", at);
        const std::size_t keyword = text.find("stream", at);
        if (open == std::string::npos || keyword == std::string::npos) {
            break;
        }
        // Skips the six letters of "stream" and then its line end, two bytes for CR LF and one
        // otherwise.
        std::size_t start = keyword + 6;
        start += text.compare(start, 2, "\r\n") == 0 ? 2 : 1;
        PdfImage image;
        image.dictionary = text.substr(open, keyword - open);
        if (image.dictionary.find("/FlateDecode") != std::string::npos) {
            z_stream z = {};
            inflateInit(&z);
            z.next_in = const_cast<Bytef*>(bytes.data() + start);
            // The input runs to the end of the file because a zlib stream marks its own end;
            // /Length is not needed.
            z.avail_in = static_cast<uInt>(bytes.size() - start);
            std::uint8_t chunk[65536];
            int status = Z_OK;
            // Z_STREAM_END and errors both leave the loop, and what was inflated up to then is
            // kept.
            while (status == Z_OK) {
                z.next_out = chunk;
                z.avail_out = sizeof chunk;
                status = inflate(&z, Z_NO_FLUSH);
                image.data.insert(image.data.end(), chunk, chunk + (sizeof chunk - z.avail_out));
            }
            inflateEnd(&z);
            // Predictor values from 10 up mean PNG row filters in PDF. An unknown tag empties the
            // data, but the image is still listed.
            if (PdfNumber(image.dictionary, "/Predictor", 1) >= 10 && !UnpredictPng(image.data, image.dictionary)) {
                image.data.clear();
            }
        } else {
            // JPEG data, up to its end-of-image marker.
            const std::size_t end = text.find("endstream", start);
            // Searching backwards from endstream drops the line end before it, and eoi + 2 keeps
            // the marker itself. The test against start stops a marker from an earlier image being
            // taken.
            const std::size_t eoi = text.rfind("\xFF\xD9", end);
            if (end != std::string::npos && eoi != std::string::npos && eoi >= start) {
                image.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(eoi + 2));
            }
        }
        // Added even when data is empty, so positions in the result still follow the images in the
        // file.
        images.push_back(std::move(image));
    }
    return images;
}
#endif

// A format whose library is not built in falls to default and returns false, the same as a failed
// decode; PNM needs no library.
inline bool DecodeImage(ImageFormat format, const std::string& path, Decoded& out) {
    switch (format) {
#if defined(TRQSCAN_HAVE_PNG)
    case ImageFormat::Png: return DecodePng(path, out);
#endif
#if defined(TRQSCAN_HAVE_TIFF)
    case ImageFormat::Tiff: return DecodeTiff(path, out);
#endif
#if defined(TRQSCAN_HAVE_JPEG)
    case ImageFormat::Jpeg: return DecodeJpeg(path, out);
#endif
    case ImageFormat::Pnm: return DecodePnm(path, out);
    default: return false;
    }
}

