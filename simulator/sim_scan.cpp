// The simulated scan engine and optics: reads the scan registers at the start
// command, moves the carriage through feed, ramp and scan, and makes each raw
// line from what lies under the sensor: lamp, exposure, pixel response, dark
// signal, front-end gain and offset, converter clipping, noise, shading
// correction and the gamma tables, in the controller's sample order.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/immortal.h"
#include "simulator/sim_device.h"

namespace {

constexpr std::uint32_t kBlockBytes = 0x2000;

// Optics and electronics. Signal in converter counts per microsecond of lit
// time, for a reflectance of 1 and a sample 1/2400 inch wide; wider samples
// (pixel divisor, base resolution) collect proportionally more light.
constexpr double kSignalPerUs = 21.3;
constexpr std::array<double, 3> kLampIntensity = {1.00, 1.12, 0.82};  // red, green, blue
// Response non-uniformity: a step per segment, a spread per pixel and a
// fall-off towards the ends of the sensor, about +-10 % in all.
constexpr std::array<double, 3> kSegmentResponse = {1.00, 0.94, 1.05};
constexpr double kPixelResponseSpread = 0.04;
constexpr double kEdgeFalloff = 0.05;
constexpr std::array<double, 3> kSegmentDark = {6000.0, 6400.0, 5700.0};
constexpr double kPixelDarkSpread = 250.0;
constexpr double kOffsetStep = 64.0;  // counts per offset code
constexpr double kNoiseSigma = 40.0;
constexpr double kStripReflectance = 1.0;
constexpr double kLidReflectance = 0.90;
// Positions that fall on a page edge by arithmetic count as on the page.
constexpr double kEdgeTolerance = 1e-9;

// Offset codes: 0..255 raise the black level, 256..511 lower it (sign and magnitude).
double OffsetOf(std::uint16_t code) {
    code &= 0x1FF;
    return code < 256 ? static_cast<double>(code) : -static_cast<double>(code - 256);
}

double GainOf(std::uint16_t code) { return ((code & 0xFF) + 23) / 64.0; }

// A fixed pseudo-random value in [-1, 1) for a physical sensor pixel.
double PixelHash(std::uint64_t pixel, std::uint64_t salt) {
    std::uint64_t z = pixel * 0x9E3779B97F4A7C15ull + salt;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

// Gamma: a curve through (0, 0), ((i + 1) * 256, entry i) for i below 255
// and (65535, entry 255), linear in between, so a linear table passes every
// sample through unchanged.
std::uint16_t ApplyGamma(const std::array<std::uint16_t, 256>& table, std::uint32_t value) {
    const std::uint32_t upper = value >> 8;
    const std::uint32_t fraction = value & 0xFF;
    const std::uint32_t low = upper == 0 ? 0 : table[upper - 1];
    const std::uint32_t high = table[upper];
    if (upper < 255) {
        return static_cast<std::uint16_t>((low * (256 - fraction) + high * fraction) >> 8);
    }
    const std::int64_t delta = static_cast<std::int64_t>(high) - static_cast<std::int64_t>(low);
    const std::int64_t result = static_cast<std::int64_t>(low) + delta * fraction / 255;
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(result, 0, 65535));
}

// Colour of a raw plane: plane 0 blue, plane 1 red, plane 2 green.
int ColourOfPlane(std::uint32_t plane) { return static_cast<int>((plane + 2) % 3); }

// Gamma lookups of the tables used lately, shared by the devices of the
// process: a fresh device with the library's tables finds them made.
using GammaTable = std::array<std::uint16_t, 256>;
struct GammaLookups {
    std::mutex mutex;
    // Newest first. A vector, which holds no memory while empty: the unload
    // empties it without allocating.
    std::vector<std::pair<GammaTable, std::shared_ptr<const std::vector<std::uint16_t>>>> recent;
};
constexpr std::size_t kGammaLookupsKept = 8;

GammaLookups& SharedGammaLookups() {
    static Immortal<GammaLookups> lookups;
    return lookups.get();
}

std::shared_ptr<const std::vector<std::uint16_t>> GammaLookupOf(const GammaTable& table) {
    GammaLookups& cache = SharedGammaLookups();
    std::lock_guard<std::mutex> lock(cache.mutex);
    for (const auto& [key, values] : cache.recent) {
        if (key == table) return values;
    }
    auto values = std::make_shared<std::vector<std::uint16_t>>(65536);
    for (std::uint32_t v = 0; v < 65536; ++v) (*values)[v] = ApplyGamma(table, v);
    if (cache.recent.size() == kGammaLookupsKept) cache.recent.pop_back();
    cache.recent.emplace(cache.recent.begin(), table, values);
    return values;
}

}  // namespace

void Sim_ReleaseGammaLookups() {
    GammaLookups& cache = SharedGammaLookups();
    std::lock_guard<std::mutex> lock(cache.mutex);
    decltype(cache.recent)().swap(cache.recent);
}

// Four uniform 16-bit parts of one generator step, summed: close to a normal
// deviate of sigma 1, the same on every platform.
double SimDevice::NextNoise() {
    rng_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = rng_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const std::uint32_t sum = static_cast<std::uint32_t>((z & 0xFFFF) + ((z >> 16) & 0xFFFF) +
                                                         ((z >> 32) & 0xFFFF) + (z >> 48));
    // Each part is uniform on 0..65535: mean 32767.5, variance (65536^2 - 1) / 12.
    return (static_cast<double>(sum) - 131070.0) * (1.0 / 37837.2);
}

std::uint32_t SimDevice::LinesReady(const Scan& scan) const {
    if (!scan.active) {
        return 0;
    }
    if (!options_.realTiming) {
        return scan.geometry.lines;
    }
    const double lineUs = scan.geometry.lineTicks * TickUs();
    const double elapsed = NowUs() - scan.firstLineUs;
    if (elapsed <= 0.0 || lineUs <= 0.0) {
        return elapsed > 0.0 ? scan.geometry.lines : 0;
    }
    const double ready = std::floor(elapsed / lineUs);
    return ready >= scan.geometry.lines ? scan.geometry.lines : static_cast<std::uint32_t>(ready);
}

// Clearing the scan-enable bit ends the scan. A moving scan that has not taken
// all its lines stops the carriage after the line it is on, through the
// deceleration of the scan slope.
void SimDevice::EndScan() {
    UpdateRun();
    if (run_.active && run_.scan) {
        const std::uint32_t taken = options_.realTiming ? LinesReady(scan_) : scan_.linesMade;
        if (taken < scan_.geometry.lines) {
            const double substeps = static_cast<double>(scan_.firstPosition) +
                                    scan_.direction * (taken * scan_.substepsPerLine + scan_.rampSubsteps);
            // Short of the planned end, so inside the travel the plan allowed.
            const std::int64_t target = static_cast<std::int64_t>(std::llround(substeps));
            run_.endPosition = std::clamp<std::int64_t>(
                target, 0, static_cast<std::int64_t>(kSimTravelSteps) * kSimSubsteps);
            const double now = NowUs();
            const double lineUs = scan_.geometry.lineTicks * TickUs();
            const double stopUs = std::max(now, scan_.firstLineUs + taken * lineUs);
            run_.durationUs = stopUs - run_.startUs + scan_.rampTicks * TickUs();
        }
    }
    scan_.active = false;
    scan_.pending.clear();
    scan_.pendingRead = 0;
    UpdateRun();
}

void SimDevice::StartScan() {
    Scan scan;
    // The buffers of the scan before, kept for their memory.
    scan.pending.swap(scan_.pending);
    scan.pending.clear();
    scan.plan.swap(scan_.plan);
    scan.lineCounts.swap(scan_.lineCounts);
    scan.lineBytes.swap(scan_.lineBytes);
    scan.rowSeen.swap(scan_.rowSeen);
    scan.changedColumns.swap(scan_.changedColumns);
    scan.columnStart.swap(scan_.columnStart);
    scan.columnSamples.swap(scan_.columnSamples);
    scan.changed.swap(scan_.changed);
    scan.columnSignal.swap(scan_.columnSignal);
    scan.shadingWords.swap(scan_.shadingWords);
    SimScanGeometry& g = scan.geometry;
    const std::uint32_t format = registers_[0x04] >> 4;
    g.sixteenBit = (format & 0x04) != 0;
    g.greyChannel = static_cast<int>(format & 0x03);
    g.colour = g.greyChannel == 0;
    static constexpr std::array<std::uint32_t, 4> kBase = {600, 1200, 2400, 4800};
    g.baseDpi = kBase[registers_[0x05] >> 6];
    const std::uint32_t offset = Reg(0x80, 2);
    const std::uint32_t start = Reg(0x82, 3);
    const std::uint32_t end = Reg(0x85, 3);
    const std::uint32_t rate = Reg(0x2C, 2);
    const std::uint32_t span = end > start ? end - start : 0;
    // The sensor delivers `span` units per segment; the controller corrects
    // them with the shading tables and then scales them to the rate.
    g.unitsPerSegment = span;
    g.samplesPerSegment = static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(span) * rate / g.baseDpi);
    // Window registers count groups of `divisor` sensor pixels; the window
    // spans one segment, which tells the group size.
    const double segmentPixels = kSimSensorInch / 3.0 * g.baseDpi;
    g.divisor = 1;
    if (span > 0) {
        const double ratio = segmentPixels / span;
        for (std::uint32_t d = 2; d <= 8; d *= 2) {
            if (ratio >= d * 0.75) {
                g.divisor = d;
            }
        }
    }
    g.xResolution = static_cast<double>(rate) / g.divisor;
    g.startInch = (start > offset ? start - offset : 0) * static_cast<double>(g.divisor) / g.baseDpi;
    g.planes = g.colour ? 3 : 1;
    const std::uint32_t n = 3 * g.samplesPerSegment;
    g.rawLineBytes = g.planes * n * (g.sixteenBit ? 2 : 1);

    const std::uint32_t periodsPerLine = (registers_[0x0C] & 0x0F) + 1u;
    const std::uint32_t repeat = (registers_[0x1D] & 0x1F) + 1u;
    g.linePeriodTicks = Reg(0x7D, 3);
    g.lineTicks = g.linePeriodTicks * periodsPerLine * repeat;
    g.lines = Reg(0x25, 3) / periodsPerLine;
    const double period = g.linePeriodTicks;
    const std::array<double, 3> ends = {static_cast<double>(Reg(0x8A, 3)),
                                        static_cast<double>(Reg(0x8D, 3)),
                                        static_cast<double>(Reg(0x90, 3))};
    if (!g.colour && (registers_[0x60] & 0x04)) {
        // One line period lit red, then green, then blue up to cumulative ends.
        double previous = 0.0;
        for (int c = 0; c < 3; ++c) {
            const double until = std::min(ends[c], period);
            g.exposureTicks[c] = std::max(0.0, until - previous);
            previous = std::max(previous, until);
        }
    } else {
        for (int c = 0; c < 3; ++c) {
            g.exposureTicks[c] = std::min(ends[c], period);
        }
    }
    g.moving = (registers_[0x02] & 0x10) != 0;
    g.shading = (registers_[0x01] & 0x20) != 0;
    scan.gainUnity = (registers_[0x06] & 0x08) ? 0x4000 : 0x2000;
    scan.lampOn = (registers_[0x03] & 0x10) && !(registers_[0x03] & 0x20);
    scan.gamma = gamma_;

    // Carriage: feed phase, gap and acceleration before the first line.
    scan.direction = (registers_[0x02] & 0x04) ? -1 : 1;
    const double now = NowUs();
    if (g.moving) {
        const Slope slope = ReadSlope(false, true);
        const double perMicrostep = static_cast<double>(kSimSubsteps) / slope.microstepsPerStep;
        const std::uint64_t constant = Reg(0x3D, 3) & 0xFFFFF;
        double substeps = 0.0;
        double ticks = 0.0;
        if (registers_[0x02] & 0x08) {
            const Slope feed = ReadSlope(true, true);
            const double feedMicrosteps = 2.0 * feed.entries.size() + static_cast<double>(constant);
            substeps += feedMicrosteps * kSimSubsteps / feed.microstepsPerStep;
            ticks += 2.0 * SlopeTicks(feed) +
                     static_cast<double>(constant) * feed.entries.back() * Prescaler();
            const double gap = Reg(0xA2, 2);
            substeps += gap * perMicrostep;
            ticks += gap * slope.entries.front() * Prescaler();
        } else {
            substeps += static_cast<double>(constant) * perMicrostep;
            ticks += static_cast<double>(constant) * slope.entries.back() * Prescaler();
        }
        substeps += slope.entries.size() * perMicrostep;
        ticks += SlopeTicks(slope);
        const double stepTicks = static_cast<double>(slope.entries.back()) * Prescaler();
        scan.substepsPerLine = g.lineTicks / stepTicks * perMicrostep;
        scan.firstPosition = position_ + scan.direction * static_cast<std::int64_t>(std::llround(substeps));
        scan.firstLineUs = now + ticks * TickUs();
        scan.rampSubsteps = slope.entries.size() * perMicrostep;
        scan.rampTicks = SlopeTicks(slope);
        const double travel = substeps + g.lines * scan.substepsPerLine + scan.rampSubsteps;
        const std::int64_t target =
            position_ + scan.direction * static_cast<std::int64_t>(std::llround(travel));
        const bool homeStop = scan.direction < 0 && (registers_[0x3A] & 0x04) != 0;
        run_.active = true;
        run_.scan = true;
        run_.startPosition = position_;
        run_.endPosition = ClampTravel(position_, target, homeStop);
        run_.startUs = now;
        run_.durationUs = (ticks + g.lines * g.lineTicks + scan.rampTicks) * TickUs();
        run_.pollsLeft = kSimFastPolls;
    } else {
        scan.firstPosition = position_;
        scan.substepsPerLine = 0.0;
        scan.firstLineUs = now;
    }

    if (g.shading) {
        const bool gaps = ((registers_[0x06] >> 5) & 0x07) != 2;
        for (std::uint32_t plane = 0; plane < g.planes; ++plane) {
            const std::uint64_t base =
                static_cast<std::uint64_t>(registers_[0xD0 + plane]) * kBlockBytes;
            auto& words = scan.shadingWords[plane];
            const std::uint32_t entries = 3 * g.unitsPerSegment;
            words.resize(entries);
            std::uint64_t word = 12;  // lead-in of 6 entries
            for (std::uint32_t p = 0; p < entries; ++p) {
                const std::uint64_t at = base + 2 * word;
                std::uint32_t dark = 0;
                std::uint32_t gain = 0;
                if (at + 3 < dram_.size()) {
                    dark = dram_[at] | (dram_[at + 1] << 8);
                    gain = dram_[at + 2] | (dram_[at + 3] << 8);
                }
                words[p] = dark | (gain << 16);
                word += 2;
                if (gaps && word % 256 >= 252) {
                    word = (word / 256 + 1) * 256;
                }
            }
        }
    }
    const PlanKey planKey{g.samplesPerSegment, g.unitsPerSegment, g.divisor, g.baseDpi,
                          g.xResolution, g.startInch, g.sixteenBit};
    if (options_.wholeLines || planKey_ != planKey || scan.plan.size() != 3 * g.samplesPerSegment) {
        PlanScan(scan);
        IndexPlanColumns(scan);
        planKey_ = planKey;
    }
    for (std::size_t channel = 0; channel < 3; ++channel) {
        gammaLookups_[channel] = GammaLookupOf(scan.gamma[channel]);
    }
    scan.active = true;
    scan_ = std::move(scan);
    lastScan_ = scan_.geometry;
}

void SimDevice::PlanScan(Scan& scan) {
    const SimScanGeometry& g = scan.geometry;
    const std::uint32_t c = g.samplesPerSegment;
    const std::uint32_t n = 3 * c;
    // The delivery moves the first segment's samples along by this many
    // samples: the first segment overlaps the end of the last one by as much.
    const std::uint32_t overlap = g.sixteenBit ? 1 : 2;
    scan.plan.assign(n, SamplePlan{-1, 0, 0, 1.0f, 0.0f, 0});
    const std::uint32_t units = g.unitsPerSegment;
    if (c == 0 || units == 0 || g.xResolution <= 0.0) {
        return;
    }
    const double unitInch = static_cast<double>(g.divisor) / g.baseDpi;
    for (std::uint32_t j = 0; j < n; ++j) {
        // Sample j of a plane is sample k of segment s; each segment runs
        // backwards and the three take turns, the last sample being the
        // first segment's first pixel.
        const std::uint32_t s = (n - 1 - j) % 3;
        const std::uint32_t k = (n - 1 - j - s) / 3;
        SamplePlan& plan = scan.plan[j];
        plan.segment = static_cast<std::uint8_t>(s);
        // Each segment has its own front-end channel.
        plan.afeChannel = static_cast<std::uint8_t>((3 - s) % 3);
        // The sensor unit this sample comes from, in the same interleaved
        // order; its properties and its shading entry go with it.
        const std::uint32_t unit =
            units == c ? k
                       : std::min<std::uint32_t>(
                             units - 1, static_cast<std::uint32_t>((k + 0.5) * units / c));
        plan.shadingIndex = 3 * units - 1 - s - 3 * unit;
        const std::uint32_t unitX = s == 0 ? unit + 2 * units - 2 : (s - 1) * units + unit;
        const double sensorInch = g.startInch + (unitX + 0.5) * unitInch;
        const std::uint64_t pixel = static_cast<std::uint64_t>(std::llround(sensorInch * 4800.0));
        const double centre = (sensorInch / kSimSensorInch - 0.5) * 2.0;
        plan.response = static_cast<float>(kSegmentResponse[s] *
                                           (1.0 + kPixelResponseSpread * PixelHash(pixel, 1)) *
                                           (1.0 - kEdgeFalloff * centre * centre));
        plan.dark = static_cast<float>(kSegmentDark[s] + kPixelDarkSpread * PixelHash(pixel, 2));
        // What the sample sees: along the sensor the segments lie in the
        // order 1, 2, 0.
        const std::uint32_t x = s == 0 ? k + 2 * c - overlap : (s - 1) * c + k;
        const double inch = g.startInch + (x + 0.5) / g.xResolution;
        if (page_ && inch >= kSimPageLeftInch - kEdgeTolerance) {
            const double column = std::floor((inch - kSimPageLeftInch) * page_->dpi + kEdgeTolerance);
            if (column < page_->width) {
                plan.pageColumn = static_cast<std::int32_t>(column);
            }
        }
        if (options_.flatSensor) {
            plan.response = 1.0f;
            plan.dark = static_cast<float>(kSegmentDark[0]);
        }
    }
}

// Lines that see the same page row, as at high resolutions, draw it once.
const std::uint16_t* SimDevice::PageRow(std::int32_t row) {
    if (!page_->draw) {
        return page_->Row(row, pageRowScratch_);
    }
    if (row != pageRowDrawn_) {
        page_->Row(row, pageRowScratch_);
        pageRowDrawn_ = row;
    }
    return pageRowScratch_.data();
}

void SimDevice::MakeLine(Scan& scan) {
    const SimScanGeometry& g = scan.geometry;
    const std::uint32_t line = scan.linesMade++;
    if (options_.wholeLines) {
        MakeLineWhole(scan);
        return;
    }
    const std::uint32_t n = 3 * g.samplesPerSegment;
    const double substeps = static_cast<double>(scan.firstPosition) +
                            scan.direction * (line + 0.5) * scan.substepsPerLine;
    const double steps = std::clamp(substeps / kSimSubsteps, 0.0, kSimTravelSteps);

    // What the line sees: the calibration strip before the page, the page,
    // and the lid wherever the page is not.
    LineInputs inputs{};
    inputs.row = -1;
    inputs.background = kLidReflectance;
    if (steps < kSimPageTopSteps) {
        inputs.background = kStripReflectance;
    } else if (page_) {
        const double r =
            std::floor((steps - kSimPageTopSteps) / kSimStepsPerInch * page_->dpi + kEdgeTolerance);
        if (r < page_->height) {
            inputs.row = static_cast<std::int32_t>(r);
        }
    }

    // Light collected per unit reflectance: lamp, exposure and sample width.
    const double pitch = g.divisor * 2400.0 / g.baseDpi;
    for (int colour = 0; colour < 3; ++colour) {
        inputs.light[colour] = scan.lampOn ? kSignalPerUs * kLampIntensity[colour] *
                                                 g.exposureTicks[colour] * TickUs() * pitch
                                           : 0.0;
    }
    for (int ch = 0; ch < 3; ++ch) {
        inputs.gains[ch] = GainOf(afe_[2 + ch]);
        inputs.offsets[ch] = kOffsetStep * OffsetOf(afe_[5 + ch]);
    }
    const bool onlyChanged = LineCounts(scan, inputs);

    // A flat sensor has no noise: its lines skip the generator, and a sample
    // whose counts are those of the line before gives the same bytes.
    const bool noisy = !options_.flatSensor;
    const unsigned unityShift = scan.gainUnity == 0x4000 ? 14 : 13;  // the gain that means 1.0
    const std::uint32_t bytesPerSample = g.sixteenBit ? 2 : 1;
    // Converts samples [j, end) of a plane. The cases are constants, so
    // that each loop carries only the steps it needs.
    auto convert = [&](auto noisyCase, auto shadingCase, auto sixteenCase, std::uint32_t plane,
                       std::uint32_t j, std::uint32_t end, std::uint8_t* out) {
        const int colour = ColourOfPlane(plane);
        const std::uint16_t* gamma =
            gammaLookups_[static_cast<std::size_t>(g.colour ? colour : std::clamp(g.greyChannel - 1, 0, 2))]
                ->data();
        const double* before = scan.lineCounts.data() + static_cast<std::size_t>(plane) * n;
        const std::uint32_t* shading = scan.shadingWords[plane].data();
        out += static_cast<std::size_t>(plane) * n * bytesPerSample;
        for (; j < end; ++j) {
            double counts = before[j];
            if constexpr (decltype(noisyCase)::value) {
                counts += kNoiseSigma * NextNoise();
            }
            // Rounded to the converter's 16 bits, clipping at both ends.
            std::uint32_t value =
                static_cast<std::uint32_t>(std::min(std::max(counts + 0.5, 0.0), 65535.0));
            if constexpr (decltype(shadingCase)::value) {
                const std::uint32_t word = shading[scan.plan[j].shadingIndex];
                const std::uint32_t dark = word & 0xFFFF;
                const std::uint32_t gain = word >> 16;
                const std::uint64_t corrected =
                    value > dark ? (static_cast<std::uint64_t>(value - dark) * gain) >> unityShift : 0;
                value = static_cast<std::uint32_t>(std::min<std::uint64_t>(corrected, 65535));
            }
            value = gamma[value];
            if constexpr (decltype(sixteenCase)::value) {
                out[2 * j] = static_cast<std::uint8_t>(value & 0xFF);
                out[2 * j + 1] = static_cast<std::uint8_t>(value >> 8);
            } else {
                out[j] = static_cast<std::uint8_t>(value >> 8);
            }
        }
    };
    auto run = [&](std::uint32_t plane, std::uint32_t j, std::uint32_t end, std::uint8_t* out) {
        auto bySize = [&](auto noisyCase, auto shadingCase) {
            if (g.sixteenBit) {
                convert(noisyCase, shadingCase, std::true_type{}, plane, j, end, out);
            } else {
                convert(noisyCase, shadingCase, std::false_type{}, plane, j, end, out);
            }
        };
        auto byShading = [&](auto noisyCase) {
            if (g.shading) {
                bySize(noisyCase, std::true_type{});
            } else {
                bySize(noisyCase, std::false_type{});
            }
        };
        if (noisy) {
            byShading(std::true_type{});
        } else {
            byShading(std::false_type{});
        }
    };
    const std::size_t start = scan.pending.size();
    scan.pending.resize(start + g.rawLineBytes);
    if (onlyChanged && !noisy) {
        for (const std::uint32_t at : scan.changed) {
            run(at / n, at % n, at % n + 1, scan.lineBytes.data());
        }
    } else {
        std::uint8_t* out = noisy ? scan.pending.data() + start : nullptr;
        if (!noisy) {
            scan.lineBytes.resize(g.rawLineBytes);
            out = scan.lineBytes.data();
        }
        for (std::uint32_t plane = 0; plane < g.planes; ++plane) {
            run(plane, 0, n, out);
        }
    }
    if (!noisy) {
        std::copy(scan.lineBytes.begin(), scan.lineBytes.end(),
                  scan.pending.begin() + static_cast<std::ptrdiff_t>(start));
    }
}

// Brings the counts before noise and the converter of every sample up to the
// line's inputs. When only the page row moved (or nothing did), only the
// samples that see a changed pixel are computed again and listed in
// scan.changed (index plane * n + sample), and the result is true.
bool SimDevice::LineCounts(Scan& scan, const LineInputs& inputs) {
    const SimScanGeometry& g = scan.geometry;
    const std::uint32_t n = 3 * g.samplesPerSegment;
    const std::optional<LineInputs> last = scan.lineInputs;
    scan.lineInputs = inputs;
    scan.changed.clear();
    const bool sameLight = last && last->background == inputs.background &&
                           last->light == inputs.light && last->gains == inputs.gains &&
                           last->offsets == inputs.offsets;
    if (sameLight && last->row == inputs.row) {
        return true;
    }
    const bool rowMoved = sameLight && last->row >= 0 && inputs.row >= 0;
    const std::uint16_t* pageRow = inputs.row >= 0 ? PageRow(inputs.row) : nullptr;
    const std::uint32_t width = pageRow ? static_cast<std::uint32_t>(page_->width) : 0;
    // The page columns to compute: those that differ from the row before, in
    // runs of equal pixels compared a block at a time, or all of them.
    scan.changedColumns.clear();
    if (rowMoved) {
        constexpr std::uint32_t kBlock = 16;
        const std::uint16_t* seen = scan.rowSeen.data();
        for (std::uint32_t first = 0; first < width; first += kBlock) {
            const std::uint32_t end = std::min(width, first + kBlock);
            if (std::equal(pageRow + 3 * first, pageRow + 3 * end, seen + 3 * first)) {
                continue;
            }
            for (std::uint32_t col = first; col < end; ++col) {
                const std::uint16_t* a = pageRow + 3 * col;
                const std::uint16_t* b = seen + 3 * col;
                if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) {
                    scan.changedColumns.push_back(col);
                }
            }
        }
    } else {
        for (std::uint32_t col = 0; col < width; ++col) scan.changedColumns.push_back(col);
    }
    if (pageRow) {
        scan.rowSeen.assign(pageRow, pageRow + static_cast<std::size_t>(width) * 3);
    }
    scan.lineCounts.resize(static_cast<std::size_t>(g.planes) * n);
    scan.columnSignal.resize(width);
    const std::array<double, 3>& light = inputs.light;
    for (std::uint32_t plane = 0; plane < g.planes; ++plane) {
        const int colour = ColourOfPlane(plane);
        double* counts = scan.lineCounts.data() + static_cast<std::size_t>(plane) * n;
        auto count = [&](std::uint32_t j, double signal) {
            const SamplePlan& plan = scan.plan[j];
            signal *= plan.response;
            counts[j] = inputs.gains[plan.afeChannel] * (signal + plan.dark) +
                        inputs.offsets[plan.afeChannel];
        };
        // The signal of each page column to compute.
        for (const std::uint32_t col : scan.changedColumns) {
            const std::uint16_t* pixel = pageRow + static_cast<std::size_t>(col) * 3;
            double signal = 0.0;
            if (g.colour) {
                signal = light[colour] * (pixel[colour] / 65535.0);
            } else {
                for (int cc = 0; cc < 3; ++cc) {
                    signal += light[cc] * (pixel[cc] / 65535.0);
                }
            }
            scan.columnSignal[col] = signal;
        }
        if (rowMoved) {
            // Only the samples that see those columns.
            for (const std::uint32_t col : scan.changedColumns) {
                if (col + 1 >= scan.columnStart.size()) {
                    continue;
                }
                for (std::uint32_t at = scan.columnStart[col]; at < scan.columnStart[col + 1]; ++at) {
                    const std::uint32_t j = scan.columnSamples[at];
                    count(j, scan.columnSignal[col]);
                    scan.changed.push_back(plane * n + j);
                }
            }
            continue;
        }
        // The signal of a sample off the page, the same along the line.
        double offPage = 0.0;
        if (g.colour) {
            offPage = light[colour] * inputs.background;
        } else {
            for (int cc = 0; cc < 3; ++cc) {
                offPage += light[cc] * inputs.background;
            }
        }
        for (std::uint32_t j = 0; j < n; ++j) {
            const std::int32_t col = scan.plan[j].pageColumn;
            const bool onPage = pageRow && col >= 0 && static_cast<std::uint32_t>(col) < width;
            count(j, onPage ? scan.columnSignal[static_cast<std::size_t>(col)] : offPage);
        }
    }
    return rowMoved;
}

// The samples that see each page column: those of column c are
// columnSamples[columnStart[c] .. columnStart[c + 1]).
void SimDevice::IndexPlanColumns(Scan& scan) {
    const std::uint32_t width = page_ ? static_cast<std::uint32_t>(page_->width) : 0;
    scan.columnStart.assign(width + 1, 0);
    for (const SamplePlan& plan : scan.plan) {
        if (plan.pageColumn >= 0) ++scan.columnStart[static_cast<std::size_t>(plan.pageColumn) + 1];
    }
    for (std::uint32_t col = 0; col < width; ++col) {
        scan.columnStart[col + 1] += scan.columnStart[col];
    }
    scan.columnSamples.resize(width > 0 ? scan.columnStart[width] : 0);
    std::vector<std::uint32_t> next(scan.columnStart.begin(), scan.columnStart.end() - 1);
    for (std::uint32_t j = 0; j < scan.plan.size(); ++j) {
        const std::int32_t col = scan.plan[j].pageColumn;
        if (col >= 0) scan.columnSamples[next[static_cast<std::size_t>(col)]++] = j;
    }
}

// The reference for MakeLine: every sample of the line computed whole.
void SimDevice::MakeLineWhole(Scan& scan) {
    const SimScanGeometry& g = scan.geometry;
    const std::uint32_t line = scan.linesMade - 1;
    const std::uint32_t n = 3 * g.samplesPerSegment;
    const double substeps = static_cast<double>(scan.firstPosition) +
                            scan.direction * (line + 0.5) * scan.substepsPerLine;
    const double steps = std::clamp(substeps / kSimSubsteps, 0.0, kSimTravelSteps);

    // What the line sees: the calibration strip before the page, the page,
    // and the lid wherever the page is not.
    std::int32_t row = -1;
    double background = kLidReflectance;
    if (steps < kSimPageTopSteps) {
        background = kStripReflectance;
    } else if (page_) {
        const double r =
            std::floor((steps - kSimPageTopSteps) / kSimStepsPerInch * page_->dpi + kEdgeTolerance);
        if (r < page_->height) {
            row = static_cast<std::int32_t>(r);
        }
    }

    // Light collected per unit reflectance: lamp, exposure and sample width.
    const double pitch = g.divisor * 2400.0 / g.baseDpi;
    std::array<double, 3> light{};
    for (int colour = 0; colour < 3; ++colour) {
        light[colour] = scan.lampOn ? kSignalPerUs * kLampIntensity[colour] *
                                          g.exposureTicks[colour] * TickUs() * pitch
                                    : 0.0;
    }
    std::array<double, 3> gains{};
    std::array<double, 3> offsets{};
    for (int ch = 0; ch < 3; ++ch) {
        gains[ch] = GainOf(afe_[2 + ch]);
        offsets[ch] = kOffsetStep * OffsetOf(afe_[5 + ch]);
    }

    // A flat sensor has no noise: its lines skip the generator.
    const bool noisy = !options_.flatSensor;
    const unsigned unityShift = scan.gainUnity == 0x4000 ? 14 : 13;  // the gain that means 1.0
    const std::uint32_t bytesPerSample = g.sixteenBit ? 2 : 1;
    const std::size_t start = scan.pending.size();
    scan.pending.resize(start + g.rawLineBytes);
    std::vector<std::uint16_t> scratch;
    const std::uint16_t* pageRow = row >= 0 ? page_->Row(row, scratch) : nullptr;
    for (std::uint32_t plane = 0; plane < g.planes; ++plane) {
        const int colour = ColourOfPlane(plane);
        const auto& table = scan.gamma[g.colour ? colour : std::clamp(g.greyChannel - 1, 0, 2)];
        // The signal of a sample off the page, the same along the line.
        double offPage = 0.0;
        if (g.colour) {
            offPage = light[colour] * background;
        } else {
            for (int cc = 0; cc < 3; ++cc) {
                offPage += light[cc] * background;
            }
        }
        const std::uint32_t* shading = g.shading ? scan.shadingWords[plane].data() : nullptr;
        std::uint8_t* out = scan.pending.data() + start + static_cast<std::size_t>(plane) * n * bytesPerSample;
        for (std::uint32_t j = 0; j < n; ++j) {
            const SamplePlan& plan = scan.plan[j];
            double signal = offPage;
            if (pageRow && plan.pageColumn >= 0) {
                const std::uint16_t* pixel = pageRow + static_cast<std::size_t>(plan.pageColumn) * 3;
                if (g.colour) {
                    signal = light[colour] * (pixel[colour] / 65535.0);
                } else {
                    signal = 0.0;
                    for (int cc = 0; cc < 3; ++cc) {
                        signal += light[cc] * (pixel[cc] / 65535.0);
                    }
                }
            }
            signal *= plan.response;
            double counts = gains[plan.afeChannel] * (signal + plan.dark) + offsets[plan.afeChannel];
            if (noisy) {
                counts += kNoiseSigma * NextNoise();
            }
            // Rounded to the converter's 16 bits, clipping at both ends.
            std::uint32_t value = 0;
            if (counts >= 65534.5) {
                value = 65535;
            } else if (counts > 0.0) {
                value = static_cast<std::uint32_t>(counts + 0.5);
            }
            if (shading) {
                const std::uint32_t word = shading[plan.shadingIndex];
                const std::uint32_t dark = word & 0xFFFF;
                const std::uint32_t gain = word >> 16;
                const std::uint64_t corrected =
                    value > dark ? (static_cast<std::uint64_t>(value - dark) * gain) >> unityShift : 0;
                value = static_cast<std::uint32_t>(std::min<std::uint64_t>(corrected, 65535));
            }
            value = ApplyGamma(table, value);
            if (g.sixteenBit) {
                out[2 * j] = static_cast<std::uint8_t>(value & 0xFF);
                out[2 * j + 1] = static_cast<std::uint8_t>(value >> 8);
            } else {
                out[j] = static_cast<std::uint8_t>(value >> 8);
            }
        }
    }
}
