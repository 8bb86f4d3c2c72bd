// Decodes an image file through the system's imaging component and compares
// its pixels with a PNM file of the same scan.
//   image_compare REFERENCE.pnm IMAGE [MEAN_ERROR MAX_ERROR]
// Without the error bounds every sample must be equal. Exit 0 when it holds.
#include <windows.h>
#include <wincodec.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ReadPnm loads the reference into one flat run of samples, Decode brings the other image to the
// same size, channel order and sample depth, and main walks both runs with a single index. The
// reference has to be read first, because its channels and maxval choose the pixel format Decode
// asks for. Decode succeeds only when the dimensions agree, which is what lets main share the
// index. The differences are gathered into a mean and a maximum and held against the two bounds,
// which are zero when not given.
struct Pnm {
    int width = 0, height = 0, channels = 0, maxval = 0;
    std::vector<unsigned> samples;
};

bool ReadPnm(const char* path, Pnm& pnm) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    char magic[3] = {};
    // The fgetc takes exactly one newline after maxval. White space in the fscanf format would go
    // on to swallow sample bytes that happen to look like blanks. A header with a comment line
    // fails here, since %d cannot read it.
    const bool header = std::fscanf(file, "%2s %d %d %d", magic, &pnm.width, &pnm.height, &pnm.maxval) == 4 &&
                        std::fgetc(file) == '\n';
    pnm.channels = std::strcmp(magic, "P6") == 0 ? 3 : std::strcmp(magic, "P5") == 0 ? 1 : 0;
    bool ok = header && pnm.channels != 0 && pnm.width > 0 && pnm.height > 0;
    const std::size_t count = static_cast<std::size_t>(pnm.width) * pnm.height * pnm.channels;
    // The file's sample width follows maxval: 255 still fits one byte, 65535 takes two.
    const int bytes = pnm.maxval > 255 ? 2 : 1;
    std::vector<unsigned char> raw(count * bytes);
    ok = ok && std::fread(raw.data(), 1, raw.size(), file) == raw.size();
    std::fclose(file);
    pnm.samples.resize(count);
    for (std::size_t i = 0; ok && i < count; ++i) {
        // Two-byte samples are stored high byte first, so the bytes 0x12 0x34 become 0x1234.
        pnm.samples[i] = bytes == 2 ? (raw[2 * i] << 8 | raw[2 * i + 1]) : raw[i];
    }
    return ok;
}

// The image's samples in the reference's layout (16-bit samples kept).
bool Decode(const char* path, const Pnm& like, std::vector<unsigned>& samples, std::string& error) {
    // All four pointers start null so that the release loop at the end can run after a failure at
    // any step.
    IWICImagingFactory* factory = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* frame = nullptr;
    IWICFormatConverter* converter = nullptr;
    std::wstring wide(path, path + std::strlen(path));
    bool ok = false;
    const bool sixteen = like.maxval > 255;
    // The target format mirrors the reference: three channels with maxval 65535 ask for 48bppRGB,
    // one channel with maxval 255 for 8bppGray.
    const GUID format = like.channels == 3 ? (sixteen ? GUID_WICPixelFormat48bppRGB : GUID_WICPixelFormat24bppRGB)
                                           : (sixteen ? GUID_WICPixelFormat16bppGray : GUID_WICPixelFormat8bppGray);
    UINT width = 0, height = 0;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&factory)))) {
        error = "no imaging component";
    } else if (FAILED(factory->CreateDecoderFromFilename(wide.c_str(), nullptr, GENERIC_READ,
                                                         WICDecodeMetadataCacheOnDemand, &decoder)) ||
               FAILED(decoder->GetFrame(0, &frame)) || FAILED(frame->GetSize(&width, &height))) {
        error = "cannot decode the image";
    } else if (static_cast<int>(width) != like.width || static_cast<int>(height) != like.height) {
        error = "size " + std::to_string(width) + " x " + std::to_string(height);
    } else {
        // Formats the decoder hands out as they are, an indexed BMP through its
        // palette, a BGR one swapped; anything else through a converter.
        WICPixelFormatGUID native = {};
        frame->GetPixelFormat(&native);
        const UINT bytes = sixteen ? 2 : 1;
        // Rows are packed without padding, so a 100 pixel wide colour image of 16-bit samples has
        // a stride of 600 bytes and samples can be addressed by a plain running index.
        const UINT stride = width * like.channels * bytes;
        std::vector<BYTE> raw(static_cast<std::size_t>(stride) * height);
        IWICBitmapSource* source = frame;
        bool indexed = false, swap = false, grey48 = false;
        // The frame already has the wanted format, so it is copied directly and no flag is set.
        if (IsEqualGUID(native, format)) {
        } else if (IsEqualGUID(native, GUID_WICPixelFormat48bppRGB) && like.channels == 1 && sixteen) {
            grey48 = true;  // grey in three channels, which must be equal
        } else if (IsEqualGUID(native, GUID_WICPixelFormat8bppIndexed) && !sixteen) {
            indexed = true;
        } else if (IsEqualGUID(native, GUID_WICPixelFormat24bppBGR) && like.channels == 3 && !sixteen) {
            swap = true;
        } else if (SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
                   SUCCEEDED(converter->Initialize(frame, format, WICBitmapDitherTypeNone, nullptr, 0.0,
                                                   WICBitmapPaletteTypeCustom))) {
            source = converter;
        } else {
            error = "cannot convert the pixels";
            // A null source marks a failure whose message is already set. Both branches after the
            // copy test it, so the message is kept and ok stays false.
            source = nullptr;
        }
        WICColor colours[256] = {};
        UINT colourCount = 0;
        if (indexed) {
            IWICPalette* palette = nullptr;
            if (FAILED(factory->CreatePalette(&palette)) || FAILED(frame->CopyPalette(palette)) ||
                FAILED(palette->GetColors(256, colours, &colourCount))) {
                error = "no palette";
                source = nullptr;
            }
            if (palette != nullptr) {
                palette->Release();
            }
        }
        // The copy has the layout of the native format, not of the result. At 100 pixels a row is
        // 100 bytes of palette indices, or 600 bytes for grey48, where the grey stride of 200 is
        // tripled.
        const UINT copyStride = indexed ? width : grey48 ? 3 * stride : stride;
        std::vector<BYTE> copied(static_cast<std::size_t>(copyStride) * height);
        if (source != nullptr && FAILED(source->CopyPixels(nullptr, copyStride, static_cast<UINT>(copied.size()),
                                                           copied.data()))) {
            error = "cannot read the pixels";
        } else if (source != nullptr) {
            samples.resize(raw.size() / bytes);
            const std::size_t pixels = static_cast<std::size_t>(width) * height;
            for (std::size_t p = 0; p < pixels; ++p) {
                for (int c = 0; c < like.channels; ++c) {
                    const std::size_t i = p * like.channels + c;
                    if (indexed) {
                        // An index at or past the number of colours the palette returned reads as
                        // 0, which is black.
                        const WICColor colour = copied[p] < colourCount ? colours[copied[p]] : 0;
                        // ARGB: blue in the low byte.
                        samples[i] = (colour >> (like.channels == 3 ? 16 - 8 * c : 0)) & 0xFF;
                    } else if (grey48) {
                        const BYTE* rgb = &copied[6 * p];
                        const unsigned r = rgb[0] | rgb[1] << 8, g = rgb[2] | rgb[3] << 8, b = rgb[4] | rgb[5] << 8;
                        samples[i] = r == g && g == b ? r : 0x10000;  // unequal channels never match
                    } else if (swap) {
                        // Stored order is blue, green, red: c = 0 (red) reads byte 2 of the pixel
                        // and c = 2 reads byte 0.
                        samples[i] = copied[p * 3 + (2 - c)];
                    } else {
                        // The imaging component delivers 16-bit samples low byte first, the
                        // opposite of the PNM file. Both sides end up as plain numbers.
                        samples[i] = bytes == 2 ? (copied[2 * i] | copied[2 * i + 1] << 8) : copied[i];
                    }
                }
            }
            ok = true;
        }
    }
    // Released in the reverse order of creation, the factory last.
    for (IUnknown* object : {static_cast<IUnknown*>(converter), static_cast<IUnknown*>(frame),
                             static_cast<IUnknown*>(decoder), static_cast<IUnknown*>(factory)}) {
        if (object != nullptr) {
            object->Release();
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: image_compare REFERENCE.pnm IMAGE [MEAN_ERROR MAX_ERROR]\n");
        return 2;
    }
    // COM has to be initialised on this thread before Decode creates the imaging factory.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Pnm reference;
    if (!ReadPnm(argv[1], reference)) {
        std::fprintf(stderr, "%s: not a PNM file\n", argv[1]);
        return 1;
    }
    std::vector<unsigned> samples;
    std::string error;
    if (!Decode(argv[2], reference, samples, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[2], error.c_str());
        return 1;
    }
    const double meanBound = argc == 5 ? std::atof(argv[3]) : 0.0;
    const double maxBound = argc == 5 ? std::atof(argv[4]) : 0.0;
    double total = 0.0;
    unsigned worst = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The smaller value is taken from the larger because the samples are unsigned: 3 - 5 would
        // wrap to a huge number instead of giving 2.
        const unsigned d = samples[i] > reference.samples[i] ? samples[i] - reference.samples[i]
                                                             : reference.samples[i] - samples[i];
        total += d;
        worst = d > worst ? d : worst;
    }
    const double mean = samples.empty() ? 0.0 : total / samples.size();
    // Printed before the verdict, so the measured errors are visible for a failing image too.
    std::printf("%s: %zu samples, mean error %.3f, max error %u\n", argv[2], samples.size(), mean, worst);
    // Both bounds must hold. With bounds 1.5 and 4, a mean of 1.2 still fails if a single sample
    // is off by 5.
    if (mean > meanBound || worst > maxBound) {
        std::fprintf(stderr, "%s: pixels differ from %s\n", argv[2], argv[1]);
        return 1;
    }
    return 0;
}
