// Offset and exposure calibration: bisection searches of at most 15 single-line
// scans for the front-end offset codes (black level 6..7, lamp off) and the
// per-channel exposure times (peak 170..180, lamp on).
#include <algorithm>
#include <exception>

#include "acquisition/readout.h"
#include "calibration/builders.h"
#include "calibration/calibration.h"
#include "controller/asic.h"

// Tunes the front end by repeating scan, measure and adjust. Each pass scans with the values held
// in ScanParams, measures three channel levels and halves the search interval of each channel
// still outside its window; the next scan uses the new values. The channels share the scans but
// keep separate bounds. A search returns 1 when all channels have settled or the pass limit is
// reached, and 0 when allocation or a scan fails. The two globals keep the last level judged per
// channel and the number of passes.
CalibSearchOutcome g_offsetSearch;
CalibSearchOutcome g_exposureSearch;

namespace {

// Block size follows the measured width: 3596 pixels give 3596 / 351 = 10 pixels per block, and
// the last 86 pixels belong to no block.
constexpr std::int64_t kBlocks = 351;
constexpr std::int64_t kFirstTriplet = 200;
constexpr std::uint16_t kMaxOffsetIndex = 511;
constexpr float kMinExposureMs = 0.01f;

// One single-line pass without carriage movement, programmed from the current
// codes and exposures. The lamp is switched off for the offset search and on
// for the exposure search; the exposure search reads in sensor order. 0 at
// the first step that fails: the buffer then holds no measurement.
int CalibrationScan(ScanParams* params, bool lampOn, std::vector<std::uint8_t>* buffer) {
    std::int32_t lit = 0;
    if (!Asic_GetLampState(0, &lit)) {
        return 0;
    }
    if ((lit != 0) != lampOn && !Asic_SetLamp(0, lampOn ? 1 : 0)) {
        return 0;
    }
    // The chain fixes the order: parameters are programmed before the readout starts, and the
    // motor wait comes last, ahead of the next pass. lampOn doubles as sensorOrder, so lit scans
    // are read through Asic_ReadLinesPostProcessed and dark ones through Asic_ReadLines.
    return Calib_SetupStationaryScan(1, 0, 0, params) && Asic_BeginReadout() &&
           Calib_ReadScanLines(buffer, params->lines, lampOn) && Asic_EndReadout() && Asic_WaitMotorIdle();
}

int AllocateLines(const ScanParams* params, std::vector<std::uint8_t>* buffer) {
    try {
        // A negative line count becomes 0 and gives an empty buffer, which Calib_ReadScanLines
        // then refuses.
        buffer->assign(static_cast<std::size_t>(params->fullLineBytes) *
                           static_cast<std::size_t>(std::max(params->lines, 0)),
                       0);
    } catch (const std::exception&) {
        return 0;
    }
    return 1;
}

}  // namespace

int Calib_ReadScanLines(std::vector<std::uint8_t>* buffer, std::int32_t lines, bool sensorOrder) {
    // The read is sized by the programmed raw line; never let it run past the buffer.
    const std::uint64_t wanted = static_cast<std::uint64_t>(g_rawLineBytes) * static_cast<std::uint64_t>(lines);
    // lines is tested as well because a negative count turns into a huge unsigned factor in
    // wanted.
    if (lines <= 0 || wanted > buffer->size()) {
        return 0;
    }
    return sensorOrder ? Asic_ReadLinesPostProcessed(buffer->data(), lines)
                       : Asic_ReadLines(buffer->data(), lines);
}

void Calib_MeasureBlackLevels(const std::uint8_t* line, std::uint32_t lineBytes,
                              std::int32_t fullLinePixels, std::uint8_t levels[3]) {
    levels[0] = levels[1] = levels[2] = 0;
    if (fullLinePixels <= 0) {
        return;
    }
    // With 3888 pixels, n = 1296 * 0.8 = 1036 and planeStart = 7776, so triplets 200 to 1035 give
    // 836 samples per channel.
    const std::int64_t n = static_cast<std::int64_t>(static_cast<double>(fullLinePixels / 3) * 0.8);
    const std::int64_t planeStart = 2 * static_cast<std::int64_t>(fullLinePixels);
    // This also keeps the divisor count above 0. A line too short for the window leaves all levels
    // at 0.
    if (n <= kFirstTriplet || planeStart + 3 * n > static_cast<std::int64_t>(lineBytes)) {
        return;
    }
    std::uint32_t sums[3] = {0, 0, 0};
    for (std::int64_t t = kFirstTriplet; t < n; ++t) {
        const std::uint8_t* triplet = line + planeStart + 3 * t;
        sums[0] += triplet[0];
        sums[1] += triplet[1];
        sums[2] += triplet[2];
    }
    const auto count = static_cast<std::uint32_t>(n - kFirstTriplet);
    // Channel 0 is the third byte of a triplet, channel 1 the first, channel 2 the second.
    levels[0] = static_cast<std::uint8_t>(sums[2] / count);
    levels[1] = static_cast<std::uint8_t>(sums[0] / count);
    levels[2] = static_cast<std::uint8_t>(sums[1] / count);
}

// The peak of a channel is its highest block mean over all lines, so one stray bright pixel is
// averaged down instead of deciding the exposure.
void Calib_MeasurePeaks(const std::uint8_t* data, std::uint32_t lineBytes, std::int32_t lines,
                        std::int32_t startX, std::int32_t width, std::uint8_t peaks[3]) {
    peaks[0] = peaks[1] = peaks[2] = 0;
    const std::int64_t v = width / kBlocks;
    if (v <= 0 || startX < 0) {
        return;
    }
    for (std::int32_t j = 0; j < lines; ++j) {
        const std::uint8_t* line = data + static_cast<std::size_t>(j) * lineBytes;
        for (std::int64_t b = 0; b < kBlocks; ++b) {
            const std::int64_t first = startX + b * v;
            // Blocks run left to right, so once one ends past the line, the later ones do too.
            if (3 * (first + v) > static_cast<std::int64_t>(lineBytes)) {
                break;
            }
            std::uint32_t sums[3] = {0, 0, 0};
            for (std::int64_t p = first; p < first + v; ++p) {
                sums[0] += line[3 * p];
                sums[1] += line[3 * p + 1];
                sums[2] += line[3 * p + 2];
            }
            for (int k = 0; k < 3; ++k) {
                peaks[k] = std::max(peaks[k], static_cast<std::uint8_t>(sums[k] / v));
            }
        }
    }
}

int Calib_CalibrateOffsets(ScanParams* params) {
    std::vector<std::uint8_t> buffer;
    if (!AllocateLines(params, &buffer)) {
        return 0;
    }
    std::uint16_t lower[3] = {0, 0, 0};
    std::uint16_t upper[3] = {kMaxOffsetIndex, kMaxOffsetIndex, kMaxOffsetIndex};
    bool done[3] = {false, false, false};
    for (int k = 0; k < 3; ++k) {
        // An index past the table cannot be looked up; start from its last entry.
        params->afeOffsetIndex[k] = std::min(params->afeOffsetIndex[k], kMaxOffsetIndex);
    }
    for (int pass = 1;; ++pass) {
        if (!CalibrationScan(params, false, &buffer)) {
            return 0;
        }
        std::uint8_t levels[3];
        Calib_MeasureBlackLevels(buffer.data(),
                                 static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), params->fullLineBytes)),
                                 params->fullLinePixels, levels);
        for (int k = 0; k < 3; ++k) {
            // A settled channel keeps its code and recorded level while further scans are made for
            // the others.
            if (done[k]) {
                continue;
            }
            g_offsetSearch.level[k] = levels[k];
            std::uint16_t c = params->afeOffsetIndex[k];
            if (levels[k] > 7) {
                // Too bright: a higher index lowers the black level.
                lower[k] = c;
                // From index 100, a level of 9 sets lower to 100 and gives (511 + 100) / 2 = 305;
                // a level of 4 there sets upper to 305 and gives (100 + 305) / 2 = 202. The index
                // stays between the bounds, so the table lookup stays in range.
                c = static_cast<std::uint16_t>((upper[k] + c) / 2);
                params->afeOffset[k] = static_cast<std::int16_t>(OffsetCodeTable[c]);
            } else if (levels[k] < 6) {
                upper[k] = c;
                c = static_cast<std::uint16_t>((lower[k] + c) / 2);
                params->afeOffset[k] = static_cast<std::int16_t>(OffsetCodeTable[c]);
            } else {
                done[k] = true;
            }
            params->afeOffsetIndex[k] = c;
        }
        // At the pass limit, an unsettled channel keeps its last halved value, while its recorded
        // level comes from the scan before that change.
        if ((done[0] && done[1] && done[2]) || pass == kCalibMaxPasses) {
            g_offsetSearch.passes = pass;
            return 1;
        }
    }
}

int Calib_CalibrateExposure(ScanParams* params) {
    std::vector<std::uint8_t> buffer;
    if (!AllocateLines(params, &buffer)) {
        return 0;
    }
    float lower[3] = {kMinExposureMs, kMinExposureMs, kMinExposureMs};
    float upper[3] = {params->maxExposureMs, params->maxExposureMs, params->maxExposureMs};
    bool done[3] = {false, false, false};
    for (int pass = 1;; ++pass) {
        if (!CalibrationScan(params, true, &buffer)) {
            return 0;
        }
        std::uint8_t peaks[3];
        Calib_MeasurePeaks(buffer.data(), params->fullLineBytes, params->lines, params->startX,
                           params->width, peaks);
        for (int k = 0; k < 3; ++k) {
            if (done[k]) {
                continue;
            }
            g_exposureSearch.level[k] = peaks[k];
            float e = params->exposureMs[k];
            if (peaks[k] > 180) {
                upper[k] = e;
                // A high peak shortens the exposure, a low one lengthens it. With bounds 0.01 and
                // 10, a peak of 200 at 4 ms gives (0.01 + 4) / 2 = 2.005 ms; a peak of 150 there
                // gives (2.005 + 4) / 2 = 3.0025 ms.
                e = (lower[k] + upper[k]) * 0.5f;
            } else if (peaks[k] < 170) {
                lower[k] = e;
                e = (lower[k] + upper[k]) * 0.5f;
            } else {
                done[k] = true;
            }
            params->exposureMs[k] = e;
        }
        if ((done[0] && done[1] && done[2]) || pass == kCalibMaxPasses) {
            g_exposureSearch.passes = pass;
            return 1;
        }
    }
}
