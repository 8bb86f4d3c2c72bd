// The calibration sequence run before every scan: carriage forward, offsets,
// exposures, white and dark references on a private copy of the scan
// parameters, then the results back into g_scanParams and the shading upload.
#include "calibration/calibration.h"
#include "controller/asic.h"

// Runs the calibration stages in a fixed order on CalibParams, each stage building on the values
// the earlier ones left there. The sequence stops with 0 at the first failing stage, and
// g_scanParams receives results only after both references have been scanned. Publishing hands the
// reference arrays to the scan before their pointers are copied and the shading tables are
// uploaded.
ScanParams CalibParams;

void Calib_ResetState() {
    // The release clears the reference pointers in both parameter sets, so neither is left
    // pointing at freed arrays.
    Calib_ReleaseReferences();
    CalibParams = ScanParams{};
    g_offsetSearch = CalibSearchOutcome{};
    g_exposureSearch = CalibSearchOutcome{};
}

namespace {

constexpr float kMoveSpeed = 800.0f;
constexpr std::uint8_t kForward = 1;
constexpr std::int32_t kDarkLines = 10;
constexpr std::int32_t kLeadInEntries = 6;

// Pixel format and line count of one stage; line sizes follow the geometry.
void SetStage(ScanParams* params, std::int32_t isGray, std::int32_t bitsPerChannel, std::int32_t lines) {
    params->isGray = isGray;
    params->bitsPerChannel = bitsPerChannel;
    params->bitsPerPixel = (isGray != 0 ? 1 : 3) * bitsPerChannel;
    params->lines = lines;
    // Needs width and fullLinePixels to be set already. 16-bit colour gives 48 bits or 6 bytes per
    // pixel, so 3888 pixels make a full line of 23328 bytes.
    const std::int32_t bytesPerPixel = params->bitsPerPixel / 8;
    params->lineBytes = params->width * bytesPerPixel;
    params->fullLineBytes = static_cast<std::uint32_t>(params->fullLinePixels * bytesPerPixel);
}

}  // namespace

// Rounds the requested resolution up to the next of four steps, with 2400 as the ceiling: 300
// stays 300, 301 becomes 600.
CalibGeometry Calib_GeometryFor(std::uint32_t resolution) {
    if (resolution > 1200) {
        return CalibGeometry{2400, 2136, 10368, 31104, 120, 250};
    }
    if (resolution > 600) {
        return CalibGeometry{1200, 1068, 5184, 15552, 36, 250};
    }
    if (resolution > 300) {
        return CalibGeometry{600, 534, 2592, 7776, 88, 250};
    }
    return CalibGeometry{300, 267, 1296, 3888, 125, 225};
}

int Calib_RunCalibration() {
    CalibParams = g_scanParams;
    const CalibGeometry geometry = Calib_GeometryFor(g_scanParams.resolution);
    CalibParams.resolution = geometry.resolution;
    CalibParams.startX = geometry.startX;
    CalibParams.sensorMargin = geometry.startX;
    CalibParams.segmentPixels = geometry.segmentPixels;
    CalibParams.fullLinePixels = geometry.fullLinePixels;

    if (!Asic_MoveCarriage(kMoveSpeed, geometry.moveSteps, kForward) || !Asic_WaitMotorIdle()) {
        return 0;
    }

    // The width scales with the resolution: 3596 pixels at 300, 28768 at 2400.
    CalibParams.width = static_cast<std::int32_t>(geometry.resolution * 3596u / 300u);
    // Offsets and exposures always in 24-bit colour, one line per pass.
    SetStage(&CalibParams, 0, 8, 1);
    if (!Calib_CalibrateOffsets(&CalibParams)) {
        return 0;
    }
    SetStage(&CalibParams, 0, 8, 1);
    if (!Calib_CalibrateExposure(&CalibParams)) {
        return 0;
    }
    // References at 16 bits per channel, in colour or gray as the host asked.
    SetStage(&CalibParams, g_scanParams.isGray, 16, geometry.whiteLines);
    if (!Calib_ScanWhiteReference(&CalibParams)) {
        return 0;
    }
    // Same format as the white stage, because shading pairs white and dark position by position.
    SetStage(&CalibParams, g_scanParams.isGray, 16, kDarkLines);
    if (!Calib_ScanDarkReference(&CalibParams)) {
        return 0;
    }

    // From here on g_scanParams changes, so a failed upload returns 0 with the new codes,
    // exposures and references already in place.
    for (int k = 0; k < 3; ++k) {
        g_scanParams.afeOffset[k] = CalibParams.afeOffset[k];
        g_scanParams.exposureMs[k] = CalibParams.exposureMs[k];
    }
    // Frees the arrays of this mode that the old g_scanParams pointers refer to, so those pointers
    // must be replaced below before anything reads them.
    Calib_PublishReferences(CalibParams.isGray);
    // The geometry table holds no value above 31104, so the pixel count fits 16 bits.
    const auto count = static_cast<std::uint16_t>(CalibParams.fullLinePixels);
    if (CalibParams.isGray == 0) {
        g_scanParams.whiteRefPlane1 = CalibParams.whiteRefPlane1;
        g_scanParams.whiteRefPlane2 = CalibParams.whiteRefPlane2;
        g_scanParams.whiteRefPlane0 = CalibParams.whiteRefPlane0;
        g_scanParams.darkRefPlane1 = CalibParams.darkRefPlane1;
        g_scanParams.darkRefPlane2 = CalibParams.darkRefPlane2;
        g_scanParams.darkRefPlane0 = CalibParams.darkRefPlane0;
        return Calib_UploadColorShading(CalibParams.whiteRefPlane0, CalibParams.whiteRefPlane1,
                                        CalibParams.whiteRefPlane2, CalibParams.darkRefPlane0,
                                        CalibParams.darkRefPlane1, CalibParams.darkRefPlane2, count,
                                        kLeadInEntries);
    }
    g_scanParams.whiteRefGray = CalibParams.whiteRefGray;
    g_scanParams.darkRefGray = CalibParams.darkRefGray;
    return Calib_UploadGrayShading(CalibParams.whiteRefGray, CalibParams.darkRefGray, count, kLeadInEntries);
}
