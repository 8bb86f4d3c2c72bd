// Set-up builders for the image scan and the two kinds of calibration scan.
#include "calibration/builders.h"

#include <array>

#include "controller/asic.h"

namespace {

// Turns a ScanParams into device settings through one shared path, with three public entry points
// that differ only in the Builder value they pass. SetupScan checks the pointer and the resolution
// first, fills a ScanSetup, hands it to Asic_SetupScan, then writes the resolution registers, the
// front-end gains and offsets and, except for the stationary builder, the drive fields. The steps
// run in that order and stop at the first failure, with earlier writes left in place. The start
// offset comes from a table that the bed-limit calculation shares, so the two agree until the
// value is cut to 16 bits.
enum class Builder { Image, Stationary, White };

constexpr std::array<std::uint32_t, 5> kImageResolutions = {200, 300, 600, 1200, 2400};
constexpr std::array<std::uint32_t, 6> kCalibrationResolutions = {100, 200, 300, 600, 1200, 2400};

// Distance from home to the first line: base + offsetY inches x factor.
struct StartOffsetRow {
    // Lowest resolution the row serves; it applies up to the next higher row's minimum.
    std::uint32_t minResolution;
    std::uint32_t base;
    float factor;
};

// Must stay sorted from high to low, because the lookup takes the first row whose minimum is met.
// The final row has minimum 0, so every resolution finds a match.
constexpr std::array<StartOffsetRow, 6> kStartOffsets = {{
    {2400, 0, 4800.0f},
    {1200, 1260, 4800.0f},
    {600, 1360, 4800.0f},
    {400, 1290, 4800.0f},
    {300, 860, 2400.0f},
    {0, 820, 2400.0f},
}};

template <std::size_t N>
bool Contains(const std::array<std::uint32_t, N>& values, std::uint32_t value) {
    for (const std::uint32_t v : values) {
        if (v == value) {
            return true;
        }
    }
    return false;
}

// 2400 divided by the resolution, but held at 4 below 600: 300, 200 and 100 also give 4.
std::uint8_t PixelDivisor(std::uint32_t resolution) {
    if (resolution == 2400) {
        return 1;
    }
    if (resolution == 1200) {
        return 2;
    }
    return 4;
}

std::uint32_t StartOffset(const ScanParams& p) {
    return static_cast<std::uint16_t>(
        Calib_StartOffsetBeforeWrap(p.resolution, static_cast<std::uint32_t>(p.offsetY)));
}

// Registers that depend on the resolution, compared exactly.
int WriteResolutionRegisters(std::uint32_t resolution) {
    if (!Asic_WriteRegisterBits(0x35, 0, 1, 1) || !Asic_WriteRegisterBits(0x36, 4, 1, 1) ||
        !Asic_WriteRegisterBits(0x33, 4, 1, 0)) {
        return 0;
    }
    // These two resolutions return here, so the writes further down are reached only by 2400, 300,
    // 200 and 100.
    if (resolution == 1200 || resolution == 600) {
        const std::uint8_t high = resolution == 1200 ? 1 : 0;
        return Asic_WriteRegisterBits(0x4F, 3, 1, 0) && Asic_WriteRegisterBits(0x36, 1, 1, 1) &&
               Asic_WriteRegisterBits(0x33, 1, 1, high) && Asic_WriteRegisterBits(0x32, 0, 1, high);
    }
    if (!Asic_WriteRegisterBits(0x4F, 3, 1, 1) || !Asic_WriteRegister(0x68, 0x00) ||
        !Asic_WriteRegister(0x69, 0x6D) || !Asic_WriteRegisterBits(0x13, 5, 3, 1) ||
        !Asic_WriteRegisterBits(0x12, 5, 3, 7)) {
        return 0;
    }
    if (resolution == 2400) {
        return Asic_WriteRegisterBits(0x1E, 3, 1, 0);
    }
    return Asic_WriteRegisterBits(0x1E, 3, 1, 1) && Asic_WriteRegisterBits(0x19, 7, 1, 1);
}

int SetupScan(Builder builder, std::uint8_t stationary, std::uint8_t control02Bit5,
              std::uint8_t shadingCorrection, const ScanParams* params) {
    if (params == nullptr) {
        return 0;
    }
    const ScanParams& p = *params;
    // Resolutions without a geometry have no scan: refused before any write.
    if (builder == Builder::Image ? !Calib_IsImageResolution(p.resolution)
                                  : !Contains(kCalibrationResolutions, p.resolution)) {
        return 0;
    }

    // Value-initialised, so a field that is not assigned below does not carry leftover stack
    // contents.
    ScanSetup s{};
    s.startPixel = 0;
    s.startOffset = builder == Builder::Image ? StartOffset(p) : 0;
    s.windowPixels = static_cast<std::uint32_t>(p.segmentPixels);
    s.lineCount = static_cast<std::uint32_t>(p.lines);
    s.xResolution = static_cast<std::uint16_t>(p.resolution);
    // The white scan keeps 600 lines per inch whatever the horizontal resolution is; the other
    // builders use the same value on both axes.
    s.yResolution = builder == Builder::White ? 600 : static_cast<std::uint16_t>(p.resolution);
    s.greyMode = static_cast<std::uint8_t>(p.isGray);
    s.greyChannel = 1;
    s.bitsPerSample = static_cast<std::uint8_t>(p.bitsPerChannel);
    s.linePeriodMs = p.lineTimeMs;
    s.exposureRedMs = p.exposureMs[0];
    s.exposureGreenMs = p.exposureMs[1];
    s.exposureBlueMs = p.exposureMs[2];
    s.pixelDivisor = PixelDivisor(p.resolution);
    // After the check above, this is 1 only for image scans at 200 and 300.
    s.lineRepeat = (builder == Builder::Image && p.resolution <= 300) ? 1 : 0;
    s.keepSetup = 0;
    // Comes from the caller's argument; choosing Builder::Stationary does not set it.
    s.stationary = stationary;
    s.control02Bit5 = control02Bit5;
    s.control02Bit6 = 0;
    s.reserved = 0;
    s.shadingCorrection = shadingCorrection;
    s.control05Bit3 = builder == Builder::Image ? 1 : 0;
    s.feederMode = 0;
    s.fixedScanSpeed = builder == Builder::White ? 1 : 0;

    if (!Asic_SetupScan(&s) || !WriteResolutionRegisters(p.resolution) ||
        !Asic_SetAfeGains(static_cast<std::uint8_t>(p.afeGain[0]), static_cast<std::uint8_t>(p.afeGain[1]),
                          static_cast<std::uint8_t>(p.afeGain[2])) ||
        !Asic_SetAfeOffsets(static_cast<std::uint16_t>(p.afeOffset[0]),
                            static_cast<std::uint16_t>(p.afeOffset[1]),
                            static_cast<std::uint16_t>(p.afeOffset[2]))) {
        return 0;
    }

    // Drive fields of registers 0x3B and 0x3C.
    if (builder != Builder::Stationary) {
        // Gives 0 for image scans at 1200 and 2400, and 2 for image scans up to 600 and for white
        // scans at any resolution.
        const std::int32_t low = (builder == Builder::Image && p.resolution > 600) ? 0 : 2;
        return Asic_SetDriveFieldsA(0, 0, low, low) && Asic_SetDriveFieldsB(0, 0, low, low);
    }
    return 1;
}

}  // namespace

std::uint64_t Calib_StartOffsetBeforeWrap(std::uint32_t resolution, std::uint32_t line) {
    const StartOffsetRow* row = &kStartOffsets.back();
    for (const auto& r : kStartOffsets) {
        if (resolution >= r.minResolution) {
            row = &r;
            break;
        }
    }
    const float inches = static_cast<float>(line) / static_cast<float>(resolution);
    // At most 2^32 / 200 x 4800, well inside 64 bits.
    return row->base + static_cast<std::uint64_t>(inches * row->factor);
}

bool Calib_IsImageResolution(std::uint32_t resolution) {
    return Contains(kImageResolutions, resolution);
}

int Calib_SetupImageScan(std::uint8_t stationary, std::uint8_t control02Bit5,
                         std::uint8_t shadingCorrection, const ScanParams* params) {
    return SetupScan(Builder::Image, stationary, control02Bit5, shadingCorrection, params);
}

int Calib_SetupStationaryScan(std::uint8_t stationary, std::uint8_t control02Bit5,
                              std::uint8_t shadingCorrection, const ScanParams* params) {
    return SetupScan(Builder::Stationary, stationary, control02Bit5, shadingCorrection, params);
}

int Calib_SetupWhiteScan(std::uint8_t stationary, std::uint8_t control02Bit5,
                         std::uint8_t shadingCorrection, const ScanParams* params) {
    return SetupScan(Builder::White, stationary, control02Bit5, shadingCorrection, params);
}
