/*
 * Turns negotiated settings into a scan request and converts between millimetres, the
 * application's units and TWAIN's fixed-point numbers. RequestFor fills the library's request and
 * the image description from the same values, so the two agree.
 */
#include "settings.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "scan_area.h"

// Takes the smallest width over the table's resolutions, so the frame fits whichever of them is
// chosen later.
FrameMm Settings::DefaultFrame() {
    double widest = 1e9;
    for (const ScanGeometry& row : kScanGeometry) {
        widest = std::min(widest, UsableWidthPixels(row.resolution) * kMmPerInch / row.resolution);
    }
    return FrameMm{0.0, 0.0, widest, kA4LengthMm};
}

// sixteenBit itself is left alone: a BMP file gets 8, and switching the format to PNG brings 16
// back.
int TransferDepth(const Settings& settings) {
    const bool eightBitOnly =
        settings.xferMech == TWSX_NATIVE || (settings.xferMech == TWSX_FILE && settings.fileFormat == TWFF_BMP);
    return settings.sixteenBit && !eightBitOnly ? 16 : 8;
}

bool RequestFor(const Settings& settings, ScanRequest& request, ImageFacts& facts) {
    const std::int32_t dpi = settings.resolution;
    const std::int32_t usable = UsableWidthPixels(dpi);
    const std::int32_t maxLines = MaxLines(dpi);
    const FrameMm& frame = settings.frame;
    const std::int32_t offsetX = MmToPixels(frame.left, dpi);
    const std::int32_t offsetY = MmToPixels(frame.top, dpi);
    // A frame set at another resolution may reach a pixel past this one's edge.
    const std::int32_t width = std::min(MmToPixels(frame.right - frame.left, dpi), usable - offsetX);
    const std::int32_t lines = std::min(MmToPixels(frame.bottom - frame.top, dpi), maxLines - offsetY);
    // An offset at or past the edge leaves a width or line count below 1 and ends here, before
    // either output is touched.
    if (usable == 0 || width < 1 || lines < 1) {
        return false;
    }
    facts.channels = settings.pixelType == TWPT_RGB ? 3 : 1;
    facts.depth = TransferDepth(settings);
    facts.width = width;
    facts.lines = lines;
    facts.resolution = dpi;
    if (facts.channels == 3) {
        request.pixelType = facts.depth == 16 ? TRQSCAN_COLOR48 : TRQSCAN_COLOR24;
    } else {
        request.pixelType = facts.depth == 16 ? TRQSCAN_GRAY16 : TRQSCAN_GRAY8;
    }
    request.resolution = dpi;
    request.offsetX = offsetX;
    request.offsetY = offsetY;
    request.width = width;
    request.lines = lines;
    return true;
}

double UnitsPerInch(std::uint16_t units, std::int32_t resolution) {
    switch (units) {
    case TWUN_CENTIMETERS: return 2.54;
    case TWUN_PIXELS: return resolution;
    default: return 1.0;
    }
}

// One inch of millimetres at 300 dpi gives 1.0 in inches, 2.54 in centimetres and 300 in pixels.
double MmToUnits(double mm, const Settings& settings) {
    return mm / kMmPerInch * UnitsPerInch(settings.units, settings.resolution);
}

double UnitsToMm(double value, const Settings& settings) {
    return value * kMmPerInch / UnitsPerInch(settings.units, settings.resolution);
}

// Whole is rounded down and Frac is never negative: -0.5 becomes -32768, stored as Whole -1 and
// Frac 32768. The value must lie within -32768 and just under 32768.
TW_FIX32 ToFix32(double value) {
    const auto v = static_cast<std::int32_t>(std::lround(value * 65536.0));
    TW_FIX32 fix;
    fix.Whole = static_cast<TW_INT16>(v >> 16);
    fix.Frac = static_cast<TW_UINT16>(v & 0xFFFF);
    return fix;
}

double FromFix32(TW_FIX32 value) { return value.Whole + value.Frac / 65536.0; }

// Copies the memory as it lies, so on little-endian Windows 1.0 gives 0x00000001, not 0x00010000.
// Fix32FromBits is the exact inverse.
std::uint32_t Fix32Bits(TW_FIX32 value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

TW_FIX32 Fix32FromBits(std::uint32_t bits) {
    TW_FIX32 value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
