// White and dark shading references: the column means of a stack of raw
// 16-bit lines, and the reference arrays the calibration keeps for a scan.
#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "acquisition/readout.h"
#include "calibration/builders.h"
#include "calibration/calibration.h"
#include "calibration/column_means_simd.h"
#include "controller/asic.h"

namespace {

// Reference arrays of one run: three planes or one gray line, white and dark.
struct ReferenceArrays {
    std::vector<std::uint16_t> white[3];
    std::vector<std::uint16_t> dark[3];
    std::vector<std::uint16_t> whiteGray;
    std::vector<std::uint16_t> darkGray;
};

// Arrays produced by the reference scans since the last hand-over (the
// pointers in CalibParams refer to these), and the arrays handed over to the
// scan (the pointers in g_scanParams refer to these).
struct ReferenceSets {
    ReferenceArrays pending;
    ReferenceArrays scan;
};

// Made on first use in storage inside the library and never destroyed: the
// unload hook releases the arrays after the static destructors have run, and
// once released they hold no memory, so nothing is left behind when the
// library is unmapped.
ReferenceSets& References() {
    alignas(ReferenceSets) static unsigned char storage[sizeof(ReferenceSets)];
    static ReferenceSets* const sets = ::new (static_cast<void*>(storage)) ReferenceSets;
    return *sets;
}
ReferenceArrays& PendingReferences() { return References().pending; }
ReferenceArrays& ScanReferences() { return References().scan; }

// Positions gathered per pass of the trimmed mean: the samples of this many
// neighbouring positions of every line are copied out together, so each line
// is read in contiguous runs instead of one sample per line and position.
constexpr std::uint32_t kTilePositions = 256;

inline std::uint16_t Sample(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Plain mean of one plane: sample p of line j at j * lineBytes + planeOffset + 2p.
void MeanPlane(const std::uint8_t* data, std::size_t lineBytes, std::size_t planeOffset,
               std::uint16_t* result, std::uint32_t count, std::uint32_t lines) {
    for (std::uint32_t p = 0; p < count; ++p) {
        const std::uint8_t* sample = data + planeOffset + 2 * static_cast<std::size_t>(p);
        std::uint32_t sum = 0;
        for (std::uint32_t j = 0; j < lines; ++j) {
            sum += Sample(sample + j * lineBytes);
        }
        result[p] = static_cast<std::uint16_t>(sum / lines);
    }
}

constexpr std::uint32_t kBins = 64;

// Work space of the trimmed mean of one position.
struct ColumnWork {
    std::uint32_t start[kBins + 1];
    std::vector<std::uint16_t> ordered;  // the position's samples, bin by bin
};

// Mean of sorted positions skip .. skip + kept - 1 of samples[0 .. lines - 1].
// A counting sort into at most 64 bins of equal width between the samples'
// minimum and maximum puts them in bin order; only the (at most two) bins
// that hold the ends of the range are then sorted, which makes the range
// hold exactly the samples of those sorted positions.
std::uint16_t TrimmedMean(const std::uint16_t* samples, std::uint32_t lines, std::uint32_t skip,
                          std::uint32_t kept, ColumnWork* work) {
    std::uint16_t low = samples[0];
    std::uint16_t high = samples[0];
    for (std::uint32_t i = 1; i < lines; ++i) {
        low = std::min(low, samples[i]);
        high = std::max(high, samples[i]);
    }
    unsigned shift = 0;
    while ((static_cast<std::uint32_t>(high - low) >> shift) >= kBins) {
        ++shift;
    }
    std::uint32_t* start = work->start;
    std::fill(start, start + kBins + 1, 0u);
    for (std::uint32_t i = 0; i < lines; ++i) {
        ++start[(static_cast<std::uint32_t>(samples[i] - low) >> shift) + 1];
    }
    for (std::uint32_t b = 1; b <= kBins; ++b) {
        start[b] += start[b - 1];
    }
    // start[b] is now the first slot of bin b; it advances while the bin fills.
    std::uint16_t* ordered = work->ordered.data();
    for (std::uint32_t i = 0; i < lines; ++i) {
        ordered[start[static_cast<std::uint32_t>(samples[i] - low) >> shift]++] = samples[i];
    }
    // Now start[b] is the end of bin b. Samples of a bin of width 1 are equal.
    const std::uint32_t end = skip + kept;
    if (shift > 0) {
        const std::uint32_t binOf[2] = {static_cast<std::uint32_t>(ordered[skip] - low) >> shift,
                                        static_cast<std::uint32_t>(ordered[end - 1] - low) >> shift};
        for (int i = 0; i < 2; ++i) {
            if (i == 1 && binOf[1] == binOf[0]) {
                break;
            }
            const std::uint32_t b = binOf[i];
            std::sort(ordered + (b == 0 ? 0 : start[b - 1]), ordered + start[b]);
        }
    }
    std::uint32_t total = 0;
    for (std::uint32_t i = skip; i < end; ++i) {
        total += ordered[i];
    }
    return static_cast<std::uint16_t>(total / kept);
}

void TrimmedMeanPlane(const std::uint8_t* data, std::size_t lineBytes, std::size_t planeOffset,
                      std::uint16_t* result, std::uint32_t count, std::uint32_t lines,
                      std::uint32_t skip, std::uint32_t kept, std::uint16_t* tile, ColumnWork* work) {
    for (std::uint32_t t0 = 0; t0 < count; t0 += kTilePositions) {
        const std::uint32_t positions = std::min(kTilePositions, count - t0);
        // tile[q * lines + j] := sample t0 + q of line j
        for (std::uint32_t j = 0; j < lines; ++j) {
            const std::uint8_t* src = data + j * lineBytes + planeOffset + 2 * static_cast<std::size_t>(t0);
            for (std::uint32_t q = 0; q < positions; ++q) {
                tile[static_cast<std::size_t>(q) * lines + j] = Sample(src + 2 * static_cast<std::size_t>(q));
            }
        }
        for (std::uint32_t q = 0; q < positions; ++q) {
            result[t0 + q] = TrimmedMean(tile + static_cast<std::size_t>(q) * lines, lines, skip, kept, work);
        }
    }
}

// Runs the trimmed mean over `planes` planes of count positions each; planes
// the SIMD path declines go the scalar way.
int TrimmedMeanColumns(CalibMeansPath path, const std::uint8_t* data, std::uint16_t* const* results,
                       int planes, std::uint32_t count, std::uint32_t lines, std::uint32_t kept) {
    if (kept == 0 || kept > lines) {
        return 0;
    }
    const std::uint32_t skip = (3 * lines - 3 * kept) / 4;
    if (skip > lines - kept) {
        return 0;
    }
    const std::size_t planeBytes = 2 * static_cast<std::size_t>(count);
    const std::size_t lineBytes = planeBytes * static_cast<std::size_t>(planes);
    std::vector<std::uint16_t> tile;
    ColumnWork work;
    for (int k = 0; k < planes; ++k) {
        const std::uint8_t* plane = data + planeBytes * static_cast<std::size_t>(k);
        if (CalibSimd_TrimmedMeanPlane(path, plane, lineBytes, results[k], count, lines, skip, kept)) {
            continue;
        }
        if (tile.empty()) {
            try {
                tile.resize(static_cast<std::size_t>(kTilePositions) * lines);
                work.ordered.resize(lines);
            } catch (const std::exception&) {
                return 0;
            }
        }
        TrimmedMeanPlane(data, lineBytes, planeBytes * static_cast<std::size_t>(k), results[k], count, lines,
                         skip, kept, tile.data(), &work);
    }
    return 1;
}

int MeanColumns(CalibMeansPath path, const std::uint8_t* data, std::uint16_t* const* results, int planes,
                std::uint32_t count, std::uint32_t lines) {
    if (lines == 0) {
        return 0;
    }
    const std::size_t planeBytes = 2 * static_cast<std::size_t>(count);
    const std::size_t lineBytes = planeBytes * static_cast<std::size_t>(planes);
    for (int k = 0; k < planes; ++k) {
        const std::size_t offset = planeBytes * static_cast<std::size_t>(k);
        if (!CalibSimd_MeanPlane(path, data + offset, lineBytes, results[k], count, lines)) {
            MeanPlane(data, lineBytes, offset, results[k], count, lines);
        }
    }
    return 1;
}

int AllocateArrays(std::vector<std::uint16_t>* arrays, int count, std::size_t positions) {
    try {
        for (int k = 0; k < count; ++k) {
            arrays[k].assign(positions, 0);
        }
    } catch (const std::exception&) {
        return 0;
    }
    return 1;
}

// Line data for `lines` raw lines; at least as long as the means read.
int AllocateLineData(const ScanParams* params, std::size_t positions, std::size_t planes,
                     std::vector<std::uint8_t>* data) {
    const std::size_t lines = static_cast<std::size_t>(std::max(params->lines, 0));
    const std::size_t lineBytes = std::max<std::size_t>(params->fullLineBytes, 2 * planes * positions);
    try {
        data->assign(lineBytes * lines, 0);
    } catch (const std::exception&) {
        return 0;
    }
    return 1;
}

int SetLamp(bool on) {
    std::int32_t lit = 0;
    if (!Asic_GetLampState(0, &lit)) {
        return 0;
    }
    return (lit != 0) == on || Asic_SetLamp(0, on ? 1 : 0);
}

int ReadReferenceLines(const ScanParams* params, std::vector<std::uint8_t>* data) {
    return Asic_BeginReadout() && Calib_ReadScanLines(data, params->lines, false) && Asic_EndReadout() &&
           Asic_WaitMotorIdle();
}

std::size_t Positions(const ScanParams* params) {
    return static_cast<std::size_t>(std::max(params->fullLinePixels, 0));
}

}  // namespace

int Calib_ScanWhiteReference(ScanParams* params) {
    const bool gray = params->isGray != 0;
    const std::size_t positions = Positions(params);
    const auto count = static_cast<std::uint32_t>(positions);
    ReferenceArrays arrays;
    std::vector<std::uint8_t> data;
    if (!(gray ? AllocateArrays(&arrays.whiteGray, 1, positions) : AllocateArrays(arrays.white, 3, positions)) ||
        !AllocateLineData(params, positions, gray ? 1 : 3, &data)) {
        return 0;
    }
    if (!SetLamp(true) || !Calib_SetupWhiteScan(0, 0, 0, params) || !ReadReferenceLines(params, &data)) {
        return 0;
    }
    const auto lines = static_cast<std::uint32_t>(std::max(params->lines, 0));
    const int reduced = gray ? Calib_TrimmedMeanGrayColumns(data.data(), arrays.whiteGray.data(), count,
                                                           lines, lines / 2)
                             : Calib_TrimmedMeanColorColumns(data.data(), arrays.white[1].data(),
                                                            arrays.white[2].data(), arrays.white[0].data(),
                                                            count, lines, lines / 2);
    if (!reduced) {
        return 0;
    }
    ReferenceArrays& pending = PendingReferences();
    if (gray) {
        pending.whiteGray = std::move(arrays.whiteGray);
        params->whiteRefGray = pending.whiteGray.data();
    } else {
        for (int k = 0; k < 3; ++k) {
            pending.white[k] = std::move(arrays.white[k]);
        }
        params->whiteRefPlane1 = pending.white[1].data();
        params->whiteRefPlane2 = pending.white[2].data();
        params->whiteRefPlane0 = pending.white[0].data();
    }
    return 1;
}

int Calib_ScanDarkReference(ScanParams* params) {
    const bool gray = params->isGray != 0;
    const std::size_t positions = Positions(params);
    const auto count = static_cast<std::uint32_t>(positions);
    ReferenceArrays arrays;
    std::vector<std::uint8_t> data;
    if (!(gray ? AllocateArrays(&arrays.darkGray, 1, positions) : AllocateArrays(arrays.dark, 3, positions)) ||
        !AllocateLineData(params, positions, gray ? 1 : 3, &data)) {
        return 0;
    }
    if (!SetLamp(false) || !Calib_SetupStationaryScan(1, 0, 0, params) || !ReadReferenceLines(params, &data)) {
        return 0;
    }
    const auto lines = static_cast<std::uint32_t>(std::max(params->lines, 0));
    ReferenceArrays& pending = PendingReferences();
    if (gray) {
        if (!Calib_MeanGrayColumns(data.data(), arrays.darkGray.data(), count, lines)) {
            return 0;
        }
        pending.darkGray = std::move(arrays.darkGray);
        params->darkRefGray = pending.darkGray.data();
    } else {
        if (!Calib_MeanColorColumns(data.data(), arrays.dark[1].data(), arrays.dark[2].data(),
                                    arrays.dark[0].data(), count, lines)) {
            return 0;
        }
        for (int k = 0; k < 3; ++k) {
            pending.dark[k] = std::move(arrays.dark[k]);
        }
        params->darkRefPlane1 = pending.dark[1].data();
        params->darkRefPlane2 = pending.dark[2].data();
        params->darkRefPlane0 = pending.dark[0].data();
    }
    return 1;
}

void Calib_PublishReferences(std::int32_t isGray) {
    // Moving a vector keeps its storage, so the pointers taken from the
    // pending arrays stay valid; the arrays they replace are freed.
    ReferenceArrays& pending = PendingReferences();
    ReferenceArrays& scan = ScanReferences();
    if (isGray != 0) {
        scan.whiteGray = std::exchange(pending.whiteGray, {});
        scan.darkGray = std::exchange(pending.darkGray, {});
    } else {
        for (int k = 0; k < 3; ++k) {
            scan.white[k] = std::exchange(pending.white[k], {});
            scan.dark[k] = std::exchange(pending.dark[k], {});
        }
    }
}

void Calib_ReleaseReferences() {
    PendingReferences() = ReferenceArrays{};
    ScanReferences() = ReferenceArrays{};
    for (ScanParams* params : {&g_scanParams, &CalibParams}) {
        params->whiteRefPlane1 = params->whiteRefPlane2 = params->whiteRefPlane0 = nullptr;
        params->darkRefPlane1 = params->darkRefPlane2 = params->darkRefPlane0 = nullptr;
        params->whiteRefGray = params->darkRefGray = nullptr;
    }
}

bool Calib_MeansPathAvailable(CalibMeansPath path) { return CalibSimd_Available(path); }

CalibMeansPath Calib_FastestMeansPath() {
    static const CalibMeansPath fastest = [] {
        for (const CalibMeansPath path : {CalibMeansPath::kAvx2, CalibMeansPath::kSse2}) {
            if (CalibSimd_Available(path)) {
                return path;
            }
        }
        return CalibMeansPath::kScalar;
    }();
    return fastest;
}

int Calib_MeanColumnsBy(CalibMeansPath path, const std::uint8_t* data, std::uint16_t* const* results,
                        int planes, std::uint32_t count, std::uint32_t lines) {
    return MeanColumns(path, data, results, planes, count, lines);
}

int Calib_TrimmedMeanColumnsBy(CalibMeansPath path, const std::uint8_t* data, std::uint16_t* const* results,
                               int planes, std::uint32_t count, std::uint32_t lines, std::uint32_t kept) {
    return TrimmedMeanColumns(path, data, results, planes, count, lines, kept);
}

int Calib_MeanColorColumns(const std::uint8_t* data, std::uint16_t* plane1, std::uint16_t* plane2,
                           std::uint16_t* plane0, std::uint32_t count, std::uint32_t lines) {
    std::uint16_t* const results[3] = {plane0, plane1, plane2};
    return MeanColumns(Calib_FastestMeansPath(), data, results, 3, count, lines);
}

int Calib_MeanGrayColumns(const std::uint8_t* data, std::uint16_t* result, std::uint32_t count,
                          std::uint32_t lines) {
    std::uint16_t* const results[1] = {result};
    return MeanColumns(Calib_FastestMeansPath(), data, results, 1, count, lines);
}

int Calib_TrimmedMeanColorColumns(const std::uint8_t* data, std::uint16_t* plane1,
                                  std::uint16_t* plane2, std::uint16_t* plane0,
                                  std::uint32_t count, std::uint32_t lines, std::uint32_t kept) {
    std::uint16_t* const results[3] = {plane0, plane1, plane2};
    return TrimmedMeanColumns(Calib_FastestMeansPath(), data, results, 3, count, lines, kept);
}

int Calib_TrimmedMeanGrayColumns(const std::uint8_t* data, std::uint16_t* result,
                                 std::uint32_t count, std::uint32_t lines, std::uint32_t kept) {
    std::uint16_t* const results[1] = {result};
    return TrimmedMeanColumns(Calib_FastestMeansPath(), data, results, 1, count, lines, kept);
}
