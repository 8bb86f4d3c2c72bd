// The one record of the host's scan and the parameter store behind
// SetParameter and GetParameter.
#pragma once

#include <atomic>
#include <cstdint>

#include "api/TRQScanSDK.h"

// A 32-bit flag shared between the host's thread and the acquisition thread.
// Copyable so that the calibration can take a full copy of ScanParams.
class AtomicFlag {
public:
    AtomicFlag() = default;
    AtomicFlag(const AtomicFlag& other) : value_(other.load()) {}
    AtomicFlag& operator=(const AtomicFlag& other) {
        store(other.load());
        return *this;
    }
    std::int32_t load() const { return value_.load(); }
    void store(std::int32_t value) { value_.store(value); }

private:
    std::atomic<std::int32_t> value_{0};
};

struct ScanParams {
    std::int32_t isGray = 0;
    std::int32_t bitsPerPixel = 0;
    std::int32_t bitsPerChannel = 0;
    std::uint32_t resolution = 0;
    std::int32_t offsetX = 0;
    std::int32_t offsetY = 0;
    std::int32_t width = 0;
    std::int32_t lines = 0;
    std::int32_t lineBytes = 0;
    std::int32_t gammaTenths = 0;
    std::int32_t startX = 0;
    std::int32_t sensorMargin = 0;
    TRQScanProgressFn progressCallback = nullptr;
    std::int32_t segmentPixels = 0;
    std::int32_t fullLinePixels = 0;
    std::uint32_t fullLineBytes = 0;
    std::int32_t firstRead = 0;
    AtomicFlag abortRequested;
    std::int16_t afeGain[3] = {0, 0, 0};
    std::int16_t afeOffset[3] = {0, 0, 0};
    std::uint16_t afeOffsetIndex[3] = {0, 0, 0};
    float lineTimeMs = 0.0f;
    float exposureMs[3] = {0.0f, 0.0f, 0.0f};
    float maxExposureMs = 0.0f;
    // Calibration reference arrays (fullLinePixels entries each), owned by the
    // calibration sequence.
    std::uint16_t* whiteRefPlane1 = nullptr;
    std::uint16_t* whiteRefPlane2 = nullptr;
    std::uint16_t* whiteRefPlane0 = nullptr;
    std::uint16_t* darkRefPlane1 = nullptr;
    std::uint16_t* darkRefPlane2 = nullptr;
    std::uint16_t* darkRefPlane0 = nullptr;
    std::uint16_t* whiteRefGray = nullptr;
    std::uint16_t* darkRefGray = nullptr;
};

extern ScanParams g_scanParams;

int Scanner_SetParameter(std::int32_t type, std::int32_t resolution, std::int32_t offsetX,
                         std::int32_t offsetY, std::int32_t width, std::int32_t lines,
                         std::int32_t gammaTenths);
// The store itself: what SetParameter does when no scan is acquiring.
int Scanner_StoreParameters(std::int32_t type, std::int32_t resolution, std::int32_t offsetX,
                            std::int32_t offsetY, std::int32_t width, std::int32_t lines,
                            std::int32_t gammaTenths);
// 1 when the last SetParameter accepted its values.
int Scanner_ParametersAccepted();
// The record and the accepted flag as at load.
void Scanner_ResetParameters();
// True when the window (offsets, width, lines) lies inside the raw line of the
// record's geometry: offsets not negative, at least one pixel and one line, and
// offsetX + width at most fullLinePixels - sensorMargin, and the bottom
// (offsetY + lines) on the bed that the start offset reaches. SetParameter rejects
// any other window; a scan must not start with one.
bool Scanner_WindowFits(const ScanParams* params);

int Scanner_GetParameter(std::int32_t* resolution, std::int32_t* width,
                         std::int32_t* bytesPerLine, std::int32_t* lines,
                         std::int32_t* linesPerRead);
