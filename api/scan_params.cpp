// The parameter store: SetParameter fills ScanParams with the host's window,
// the pixel type, the sensor geometry and the default exposures of the
// resolution; GetParameter reports what the host needs to size its reads.
#include "api/scan_params.h"

#include <array>

#include "acquisition/delivery.h"
#include "calibration/builders.h"

ScanParams g_scanParams;

namespace {
// 1 when the last SetParameter was accepted; a scan starts only then.
int g_parametersAccepted = 0;
}  // namespace

namespace {

constexpr std::uint32_t kChunkBytes = 1048576;
constexpr std::uint32_t kLowestResolution = 200;

struct PixelTypeRow {
    std::int32_t type;
    std::int32_t isGray;
    std::int32_t bitsPerPixel;
    std::int32_t bitsPerChannel;
    std::uint32_t bytesPerPixel;
};

constexpr std::array<PixelTypeRow, 4> kPixelTypes = {{
    {TRQSCAN_COLOR24, 0, 24, 8, 3},
    {TRQSCAN_GRAY8, 1, 8, 8, 1},
    {TRQSCAN_COLOR48, 0, 48, 16, 6},
    {TRQSCAN_GRAY16, 1, 16, 16, 2},
}};

// The first row whose threshold the resolution reaches applies.
struct GeometryRow {
    std::uint32_t minResolution;
    std::int32_t fullLinePixels;
    std::int32_t segmentPixels;
    std::int32_t sensorMargin;
};

constexpr std::array<GeometryRow, 6> kGeometry = {{
    {2400, 31104, 10368, 2040},
    {1200, 15552, 5184, 1021},
    {600, 7776, 2592, 511},
    {400, 5184, 1728, 340},
    {300, 3888, 1296, 256},
    {200, 2592, 864, 170},
}};

// Matched exactly; every other resolution takes kDefaultExposure.
struct ExposureRow {
    std::uint32_t resolution;
    float lineTimeColorMs;
    float lineTimeGrayMs;
    std::array<float, 3> exposureMs;
};

constexpr std::array<ExposureRow, 4> kExposure = {{
    {2400, 4.04f, 12.12f, {3.0f, 3.0f, 3.0f}},
    {1200, 2.575f, 7.605f, {1.315f, 1.315f, 0.65f}},
    {600, 0.909f, 2.727f, {0.67f, 0.67f, 0.35f}},
    {400, 1.01f, 3.03f, {0.67f, 0.67f, 0.35f}},
}};
constexpr ExposureRow kDefaultExposure = {0, 0.387f, 1.161f, {0.35f, 0.33f, 0.16f}};

constexpr std::int16_t kDefaultAfeGain = 41;
constexpr std::int16_t kDefaultAfeOffset = 128;
constexpr std::uint16_t kDefaultAfeOffsetIndex = 127;

const PixelTypeRow* FindPixelType(std::int32_t type) {
    for (const auto& row : kPixelTypes) {
        if (row.type == type) {
            return &row;
        }
    }
    return nullptr;
}

const GeometryRow* FindGeometry(std::uint32_t resolution) {
    for (const auto& row : kGeometry) {
        if (resolution >= row.minResolution) {
            return &row;
        }
    }
    return nullptr;
}

const ExposureRow& FindExposure(std::uint32_t resolution) {
    for (const auto& row : kExposure) {
        if (row.resolution == resolution) {
            return row;
        }
    }
    return kDefaultExposure;
}

// Products and sums of host values wrap instead of overflowing; a window that
// makes them wrap is rejected anyway.
std::int32_t WrappingProduct(std::int32_t value, std::uint32_t factor) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) * factor);
}

std::int32_t WrappingSum(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

bool Scanner_WindowFits(const ScanParams* params) {
    if (params->offsetX < 0 || params->offsetY < 0 || params->width < 1 || params->lines < 1) {
        return false;
    }
    const std::int64_t usable =
        static_cast<std::int64_t>(params->fullLinePixels) - params->sensorMargin;
    if (static_cast<std::int64_t>(params->offsetX) + params->width > usable) {
        return false;
    }
    // The scan's 16-bit start offset must reach the window's top: beyond it
    // the offset would wrap and the scan would start near the top of the bed.
    return params->resolution > 0 &&
           Calib_StartOffsetBeforeWrap(params->resolution,
                                       static_cast<std::uint32_t>(params->offsetY)) <= 0xFFFF;
}

int Scanner_ParametersAccepted() { return g_parametersAccepted; }

void Scanner_ResetParameters() {
    g_scanParams = ScanParams{};
    g_parametersAccepted = 0;
}

int Scanner_SetParameter(std::int32_t type, std::int32_t resolution, std::int32_t offsetX,
                         std::int32_t offsetY, std::int32_t width, std::int32_t lines,
                         std::int32_t gammaTenths) {
    // The acquisition thread and the delivery read the record: while the
    // thread runs nothing is stored, and no scan starts until parameters are
    // accepted again.
    if (Scanner_WorkerRunning()) {
        g_parametersAccepted = 0;
        return 0;
    }
    g_parametersAccepted = Scanner_StoreParameters(type, resolution, offsetX, offsetY, width, lines,
                                                   gammaTenths);
    return g_parametersAccepted;
}

int Scanner_StoreParameters(std::int32_t type, std::int32_t resolution, std::int32_t offsetX,
                            std::int32_t offsetY, std::int32_t width, std::int32_t lines,
                            std::int32_t gammaTenths) {
    ScanParams& p = g_scanParams;
    p.resolution = static_cast<std::uint32_t>(resolution);
    p.offsetX = offsetX;
    p.offsetY = offsetY;
    p.width = width;
    p.lines = lines;
    p.gammaTenths = gammaTenths;

    const PixelTypeRow* pixel = FindPixelType(type);
    if (pixel == nullptr) {
        return 0;
    }
    p.isGray = pixel->isGray;
    p.bitsPerPixel = pixel->bitsPerPixel;
    p.bitsPerChannel = pixel->bitsPerChannel;
    p.lineBytes = WrappingProduct(width, pixel->bytesPerPixel);

    if (p.resolution < kLowestResolution) {
        return 0;
    }
    const GeometryRow* geometry = FindGeometry(p.resolution);
    p.sensorMargin = geometry->sensorMargin;
    p.startX = WrappingSum(geometry->sensorMargin, offsetX);
    p.segmentPixels = geometry->segmentPixels;
    p.fullLinePixels = geometry->fullLinePixels;
    p.fullLineBytes = static_cast<std::uint32_t>(geometry->fullLinePixels) * pixel->bytesPerPixel;

    for (int c = 0; c < 3; ++c) {
        p.afeGain[c] = kDefaultAfeGain;
        p.afeOffset[c] = kDefaultAfeOffset;
        p.afeOffsetIndex[c] = kDefaultAfeOffsetIndex;
    }

    const ExposureRow& exposure = FindExposure(p.resolution);
    const float lineTime = p.isGray ? exposure.lineTimeGrayMs : exposure.lineTimeColorMs;
    p.lineTimeMs = lineTime;
    p.maxExposureMs = lineTime;
    for (int c = 0; c < 3; ++c) {
        p.exposureMs[c] = exposure.exposureMs[static_cast<std::size_t>(c)];
    }

    // The window is checked last, against the raw line of the new resolution:
    // a rejected window leaves everything above stored, like an accepted call.
    if (!Scanner_WindowFits(&p)) {
        return 0;
    }
    return 1;
}

int Scanner_GetParameter(std::int32_t* resolution, std::int32_t* width, std::int32_t* bytesPerLine,
                         std::int32_t* lines, std::int32_t* linesPerRead) {
    if (resolution == nullptr || width == nullptr || bytesPerLine == nullptr || lines == nullptr ||
        linesPerRead == nullptr) {
        return 0;
    }
    const ScanParams& p = g_scanParams;
    std::uint32_t bytesPerPixel = 0;
    if (p.isGray == 0 && p.bitsPerChannel == 8) {
        bytesPerPixel = 3;
    } else if (p.isGray == 0 && p.bitsPerChannel == 16) {
        bytesPerPixel = 6;
    } else if (p.isGray == 1 && p.bitsPerChannel == 8) {
        bytesPerPixel = 1;
    } else if (p.isGray == 1 && p.bitsPerChannel == 16) {
        bytesPerPixel = 2;
    } else {
        return 0;
    }
    if (p.fullLineBytes == 0) {
        return 0;
    }
    *resolution = static_cast<std::int32_t>(p.resolution);
    *width = p.width;
    *bytesPerLine = WrappingProduct(p.width, bytesPerPixel);
    *lines = p.lines;
    *linesPerRead = static_cast<std::int32_t>(kChunkBytes / p.fullLineBytes);
    return 1;
}
