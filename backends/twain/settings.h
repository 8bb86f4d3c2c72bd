// What an application negotiates with the data source, and the scan it
// describes. Lengths are kept in millimetres and turned into pixels as
// trqscan turns its millimetres into pixels.
#pragma once

#include <cstdint>
#include <string>

#include "scan_session.h"
#include "twain.h"

struct FrameMm {
    double left = 0.0;
    double top = 0.0;
    double right = 0.0;
    double bottom = 0.0;
};

struct Settings {
    std::int16_t xferCount = -1;
    bool indicators = true;
    std::uint16_t pixelType = TWPT_RGB;
    bool sixteenBit = false;
    std::uint16_t units = TWUN_INCHES;
    std::int32_t resolution = 300;
    std::uint16_t xferMech = TWSX_NATIVE;
    std::uint16_t supportedSize = TWSS_NONE;
    std::uint16_t fileFormat = TWFF_BMP;
    std::string fileName = "TWAIN.TMP";
    FrameMm frame = DefaultFrame();

    // The whole bed: the usable width at the narrowest resolution, an A4 length.
    static FrameMm DefaultFrame();
};

// The image a scan with these settings delivers.
struct ImageFacts {
    std::int32_t width = 0;
    std::int32_t lines = 0;
    int channels = 3;
    int depth = 8;  // bits per sample
    std::int32_t resolution = 300;
};

// Native transfers and BMP files carry 8-bit samples only.
int TransferDepth(const Settings& settings);
// The library's window for the settings; false when it holds no pixel.
bool RequestFor(const Settings& settings, ScanRequest& request, ImageFacts& facts);

// Units per inch for a unit at a resolution (pixels: the resolution).
double UnitsPerInch(std::uint16_t units, std::int32_t resolution);
double MmToUnits(double mm, const Settings& settings);
double UnitsToMm(double value, const Settings& settings);

TW_FIX32 ToFix32(double value);
double FromFix32(TW_FIX32 value);
std::uint32_t Fix32Bits(TW_FIX32 value);
TW_FIX32 Fix32FromBits(std::uint32_t bits);
