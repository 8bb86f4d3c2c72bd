// Scan register set-up: programs one scan (timing, exposures, sensor set,
// pixel format and window, line count, motor slopes, feed to the first line,
// line buffers, control bits) into the controller from a ScanSetup. The scan
// itself is started by the read-out.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "controller/asic.h"
#include "platform/platform.h"
#include "transport/usb.h"

std::uint32_t g_rawLineBytes = 0;
std::uint8_t g_extraLinePeriods = 0;
std::uint32_t g_sixteenBitSamples = 0;
std::uint32_t g_linePeriodTicks = 0;
std::uint32_t g_stationaryScan = 0;
std::uint8_t g_lineRepeatFactor = 0;
std::uint8_t g_pixelDivisor = 0;
std::uint16_t g_pixelOffset = 0;
std::uint16_t g_lineBufferSize = 0;

void Asic_ResetSetupState() {
    g_rawLineBytes = 0;
    g_extraLinePeriods = 0;
    g_sixteenBitSamples = 0;
    g_linePeriodTicks = 0;
    g_stationaryScan = 0;
    g_lineRepeatFactor = 0;
    g_pixelDivisor = 0;
    g_pixelOffset = 0;
    g_lineBufferSize = 0;
}

namespace {

// The set-up line goes to standard output unless TRQSCAN_SETUP_LINE, read at
// each set-up, says "stderr" or "off"; any other value keeps standard output.
void PrintLinePeriod(int ticks, double periodMs) {
    const std::string target = Platform_GetEnv("TRQSCAN_SETUP_LINE");
    if (target == "off") {
        return;
    }
    std::FILE* stream = target == "stderr" ? stderr : stdout;
    std::fprintf(stream, " TG Line period %d , %f\n", ticks, periodMs);
    std::fflush(stream);
}

// The sensor's register set, the same for every pixel divisor.
constexpr std::array<RegisterEntry, 37> kSensorRegisters = {{
    {0x05, 0x00}, {0x16, 0x00}, {0x18, 0x00}, {0x1A, 0x0E}, {0x1C, 0x20}, {0x21, 0x00},
    {0x22, 0x56}, {0x52, 0x08}, {0x53, 0x0A}, {0x54, 0x04}, {0x55, 0x06}, {0x56, 0x00},
    {0x57, 0x02}, {0x58, 0x02}, {0x59, 0x02}, {0x5A, 0x52}, {0x5C, 0x40}, {0x5F, 0x00},
    {0x60, 0x00}, {0x61, 0x00}, {0x70, 0x04}, {0x71, 0x06}, {0x72, 0x07}, {0x73, 0x08},
    {0x74, 0x00}, {0x75, 0x00}, {0x76, 0x00}, {0x77, 0x00}, {0x78, 0x07}, {0x79, 0xFC},
    {0x7A, 0x03}, {0x7B, 0xFF}, {0x7C, 0xFF}, {0x3B, 0x00}, {0x30, 0xE0}, {0x33, 0x0E},
    {0x37, 0x00},
}};

struct AfePair {
    std::uint8_t reg;
    std::uint16_t value;
};
using AfeSet = std::array<AfePair, 8>;

// Front-end sets for pixel divisors 1, 2 and 4.
constexpr std::array<AfeSet, 3> kSensorAfeSets = {{
    {{{0, 104}, {1, 11}, {2, 47}, {3, 47}, {4, 47}, {5, 0}, {6, 0}, {7, 0}}},
    {{{0, 104}, {1, 10}, {2, 47}, {3, 47}, {4, 47}, {5, 0}, {6, 0}, {7, 0}}},
    {{{0, 104}, {1, 10}, {2, 47}, {3, 47}, {4, 47}, {5, 0}, {6, 0}, {7, 0}}},
}};

// Line-buffer sizes picked by register 0x0B bits 0-2 (codes 1 to 6).
constexpr std::array<std::uint32_t, 6> kBufferSizes = {1024, 4096, 8192, 16384, 32768, 65536};

constexpr std::uint32_t kMotorStepsPerInch = 600;
constexpr float kFixedScanSpeed = 464.9f;
constexpr float kFeedSpeed = 1500.0f;
constexpr float kFastRampAbove = 2095.0f;

// Whole part of a non-negative value; values outside the 32-bit range (which
// no set-up of the library produces) saturate instead of being undefined.
std::uint32_t WholePart(float value) {
    if (!(value > 0.0f)) {
        return 0;
    }
    if (value >= 4294967296.0f) {
        return 0xFFFFFFFFu;
    }
    return static_cast<std::uint32_t>(value);
}

// Milliseconds to controller ticks.
std::uint32_t Ticks(float ms) { return WholePart(ms * 1000.0f / g_clockRatio); }

std::uint16_t Shadow16(std::uint16_t reg) {
    return static_cast<std::uint16_t>((Asic_ShadowValue(reg) << 8) | Asic_ShadowValue(reg + 1));
}

std::uint8_t Flag(std::uint8_t value) { return value != 0 ? 1 : 0; }

std::uint8_t BaseResolutionCode(std::uint32_t baseDpi) {
    switch (baseDpi) {
        case 1200:
            return 1;
        case 1600:
        case 2400:
            return 2;
        case 3200:
        case 4800:
            return 3;
        default:  // 300, 600
            return 0;
    }
}

// Quotient of a register value by a step mode; a mode never programmed counts as 1.
std::int64_t InFullSteps(std::uint32_t value, std::int32_t mode) {
    return static_cast<std::uint16_t>(value / static_cast<std::uint32_t>(mode > 0 ? mode : 1));
}

int ProgramExposures(const ScanSetup& s, bool grey) {
    const std::uint32_t r = Ticks(s.exposureRedMs);
    const std::uint32_t g = Ticks(s.exposureGreenMs);
    const std::uint32_t b = Ticks(s.exposureBlueMs);
    if (grey) {
        // The three exposures share one line period: 30, 50 and 20 per cent.
        const std::uint32_t red = 3 * r / 10;
        const std::uint32_t green = 5 * g / 10;
        const std::uint32_t blue = 2 * b / 10;
        return Asic_WriteRegisterBits(0x60, 2, 1, 1) && Asic_WriteRegister24(0x8A, red) &&
               Asic_WriteRegister24(0x8D, green + red) &&
               Asic_WriteRegister24(0x90, blue + green + red);
    }
    return Asic_WriteRegisterBits(0x60, 2, 1, 0) && Asic_WriteRegister24(0x8A, r) &&
           Asic_WriteRegister24(0x8D, g) && Asic_WriteRegister24(0x90, b);
}

int ProgramStationaryMotor() {
    // The line period as a constant step time, in units of the current prescaler.
    const std::uint32_t prescaler = g_stepTimeMultiplier != 0 ? g_stepTimeMultiplier : 1;
    const std::uint16_t step = static_cast<std::uint16_t>(g_linePeriodTicks / prescaler);
    const std::array<std::uint16_t, 4> entries = {step, step, step, step};
    return Asic_WriteFixedScanSlope(entries.data(), static_cast<std::int32_t>(entries.size()));
}

int ProgramMovingMotor(const ScanSetup& s) {
    if (!Asic_SetDriveFieldsA(1, 1, 1, 1) || !Asic_SetScanStepMode(g_motorStepMode) ||
        !Asic_SetFeedStepMode(2)) {
        return 0;
    }
    // Ticks per full step: one motor step per line period per line group.
    const float linesPerStep = static_cast<float>(kMotorStepsPerInch) / s.yResolution;
    const std::uint32_t ticksPerStep =
        (g_extraLinePeriods + 1u) *
        WholePart(static_cast<float>(g_lineRepeatFactor * g_linePeriodTicks) / linesPerStep);
    if (!Asic_FitStepTimeMultiplier(ticksPerStep)) {
        return 0;
    }
    const SpeedRamp* ramp = &g_slowRamp;
    float speed = kFixedScanSpeed;
    if (s.fixedScanSpeed != 1) {
        // No step time at all is a speed no ramp reaches; the slope refuses it.
        speed = ticksPerStep != 0 ? 1000000.0f / g_clockRatio / static_cast<float>(ticksPerStep)
                                  : INFINITY;
        if (speed > kFastRampAbove) {
            ramp = &g_fastRamp;
        }
    }
    std::uint32_t length = 0;
    if (!Asic_WriteScanSlope(*ramp, ramp->count, speed, g_motorStepMode, &length)) {
        return 0;
    }
    return Asic_WriteFeedSlope(g_slowRamp, g_slowRamp.count, kFeedSpeed, 2, 1, &length);
}

}  // namespace

int Asic_LoadSensorSet(std::uint8_t pixelDivisor) {
    std::size_t set = 0;
    switch (pixelDivisor) {
        case 1:
            set = 0;
            break;
        case 2:
            set = 1;
            break;
        case 4:
            set = 2;
            break;
        default:
            // Divisor 8 has a sensor set but no front-end set: refused like any
            // other divisor, before anything is written.
            return 0;
    }
    if (!Asic_WriteRegisters(kSensorRegisters.data(), static_cast<std::int32_t>(kSensorRegisters.size()))) {
        return 0;
    }
    for (const AfePair& pair : kSensorAfeSets[set]) {
        if (!Asic_WriteAfeRegister(pair.reg, pair.value)) {
            return 0;
        }
    }
    return 1;
}

int Asic_SetPixelFormat(std::int32_t bitsPerPixel, std::uint8_t greyChannel) {
    const std::uint8_t sixteen = (bitsPerPixel == 16 || bitsPerPixel == 48) ? 1 : 0;
    const bool colour = bitsPerPixel == 24 || bitsPerPixel == 48;
    const std::uint8_t channel = colour ? 0 : static_cast<std::uint8_t>(greyChannel + 1);
    return Asic_WriteRegisterBits(0x04, 4, 4, static_cast<std::uint8_t>((sixteen << 2) | channel));
}

int Asic_SetPixelWindow(std::uint32_t start, std::uint32_t end) {
    const std::uint32_t divisor = g_pixelDivisor != 0 ? g_pixelDivisor : 1;
    return Asic_WriteRegister24(0x82, start / divisor + g_pixelOffset) &&
           Asic_WriteRegister24(0x85, end / divisor + g_pixelOffset);
}

int Asic_FeedToStart(std::uint32_t fullSteps) {
    if (!Asic_WriteRegister16(0xA2, static_cast<std::uint16_t>(g_scanStepMode & 0xFF))) {
        return 0;
    }
    const std::int64_t scanRamp = InFullSteps(Shadow16(0xA4), g_scanStepMode);
    const std::int64_t feedRamp = InFullSteps(Shadow16(0xAE), g_feedStepMode);
    const std::int64_t gap = InFullSteps(Shadow16(0xA2), g_scanStepMode);
    const std::int64_t m = static_cast<std::int64_t>(fullSteps) - 2 * feedRamp - gap - scanRamp;
    if (m > 0) {
        // Long enough: a fast feed through the feed slope.
        const auto microsteps = static_cast<std::uint64_t>(m) * static_cast<std::uint32_t>(g_feedStepMode);
        if (!Asic_WriteRegister24(0x3D, static_cast<std::uint32_t>(microsteps & 0xFFFFF))) {
            return 0;
        }
        return Asic_WriteRegisterBits(0x02, 3, 1, 1);
    }
    // Close to home: the feed runs on the scan slope.
    std::int64_t k = static_cast<std::int64_t>(fullSteps) - scanRamp;
    if (k < 0) {
        k = 0;
    }
    const auto microsteps = static_cast<std::uint64_t>(k) * static_cast<std::uint32_t>(g_scanStepMode);
    if (!Asic_WriteRegister24(0x3D, static_cast<std::uint32_t>(microsteps & 0xFFFFF))) {
        return 0;
    }
    return Asic_WriteRegisterBits(0x02, 3, 1, 0);
}

int Asic_SetLinePhases(std::uint32_t a, std::uint32_t b) {
    return Asic_WriteRegister24(0xB2, a) && Asic_WriteRegister24(0xB5, b);
}

int Asic_AlignLinePhases() {
    const std::uint32_t cycle = ((Asic_ShadowValue(0x0C) & 0x0Fu) + 1u) * g_linePeriodTicks;
    const std::uint32_t steps1 = Shadow16(0xA6);
    std::uint32_t steps2 = 0;
    if (Asic_ShadowValue(0x02) & 0x08) {
        steps2 = Shadow16(0xA2);
    } else {
        steps2 = ((Asic_ShadowValue(0x3D) & 0x0Fu) << 16) | Shadow16(0x3E);
    }
    if (cycle == 0) {
        // No line period: there is no phase to align to.
        return Asic_SetLinePhases(0, 0);
    }
    const std::uint32_t a = ((steps1 - 1) * g_scanStepTicks + g_scanRampTicks) % cycle;
    const std::uint32_t b = ((steps2 - 1) * g_scanStepTicks + g_scanRampTicks) % cycle;
    return Asic_SetLinePhases(a, b);
}

int Asic_SetupLineBuffers() {
    const std::uint32_t code = Asic_ShadowValue(0x0B) & 7u;
    if (code < 1 || code > kBufferSizes.size()) {
        // No buffer size for this code; the partition is left as it is.
        return 1;
    }
    const std::uint32_t size = kBufferSizes[code - 1];
    const std::uint8_t mode = Asic_ShadowValue(0x08);
    const std::uint32_t banks = (mode & 0x02) ? 3 : (mode & 0x80) ? 2 : 1;
    const std::uint32_t free = size * banks - g_shadingUnits - 40;
    const std::uint32_t first = g_shadingUnits + 40;
    const std::uint32_t h = free / 2;
    g_lineBufferSize = static_cast<std::uint16_t>(h);
    // Two buffers of h units, the same pair for each of the three channels.
    const std::array<std::uint32_t, 4> group = {first, first + h - 1, first + h, first + 2 * h - 1};
    for (std::uint8_t i = 0; i < 12; ++i) {
        if (!Asic_WriteRegister16(static_cast<std::uint8_t>(0xE0 + 2 * i),
                                  static_cast<std::uint16_t>(group[i % 4]))) {
            return 0;
        }
    }
    return Asic_WriteRegister(0xF8, 1);
}

int Asic_SetBufferThreshold(std::uint32_t lineBytes) {
    std::uint32_t extra = 0;
    if (((Asic_ShadowValue(0x06) >> 5) & 7) != 2) {
        extra = 16u * g_lineBufferSize - 4u;
    }
    const double threshold = (lineBytes / 2.0 + extra) / 4.0;
    return Asic_WriteRegister24(0x28, static_cast<std::uint32_t>(threshold));
}

int Asic_SetupScan(const ScanSetup* setup) {
    const ScanSetup& s = *setup;
    if (!Asic_WriteRegisterBits(0x0C, 0, 4, 0) || !Asic_WriteRegister24(0x7D, 1)) {
        return 0;
    }

    const bool grey = s.greyMode != 0;
    const bool stationary = s.stationary != 0;
    g_stationaryScan = s.stationary;
    g_sixteenBitSamples = s.bitsPerSample == 16 ? 1 : 0;
    const std::int32_t bitsPerPixel = s.bitsPerSample * (grey ? 1 : 3);
    g_extraLinePeriods = grey ? 0 : 2;
    g_rawLineBytes = ((s.windowPixels * static_cast<std::uint32_t>(bitsPerPixel)) >> 3) * 3;

    const std::uint8_t repeat = s.lineRepeat < 31 ? s.lineRepeat : 31;
    g_lineRepeatFactor = static_cast<std::uint8_t>(repeat + 1);
    if (!Asic_WriteRegisterBits(0x1D, 0, 5, repeat) ||
        !Asic_WriteRegisterBits(0x02, 6, 1, s.control02Bit6 == 1 ? 1 : 0) ||
        !Asic_LoadSensorSet(s.pixelDivisor) || !Asic_SetPixelFormat(bitsPerPixel, s.greyChannel)) {
        return 0;
    }

    g_pixelOffset = static_cast<std::uint16_t>(2 * Shadow16(0x21) + Shadow16(0x1F));
    if (!Asic_WriteRegister16(0x80, g_pixelOffset)) {
        return 0;
    }
    g_pixelDivisor = s.pixelDivisor;

    // Window and horizontal rate, in sensor pixels at the base resolution.
    const float ratio = static_cast<float>(g_baseDpi) / static_cast<float>(s.xResolution);
    const std::uint32_t end = static_cast<std::uint16_t>(
        WholePart(static_cast<float>(s.windowPixels) * ratio + static_cast<float>(s.startPixel)));
    if (!Asic_SetPixelWindow(s.startPixel, end) ||
        !Asic_WriteRegisterBits(0x05, 6, 2, BaseResolutionCode(g_baseDpi))) {
        return 0;
    }
    const std::uint32_t rate =
        WholePart(static_cast<float>(g_baseDpi) / ratio * static_cast<float>(s.pixelDivisor));
    if (!Asic_WriteRegister16(0x2C, static_cast<std::uint16_t>(rate)) ||
        !Asic_WriteRegister24(0x25, s.lineCount * (g_extraLinePeriods + 1u))) {
        return 0;
    }

    g_linePeriodTicks = Ticks(s.linePeriodMs);
    if (!Asic_WriteRegister24(0x7D, g_linePeriodTicks) || !ProgramExposures(s, grey)) {
        return 0;
    }
    PrintLinePeriod(static_cast<int>(g_linePeriodTicks), static_cast<double>(s.linePeriodMs));

    if (stationary) {
        if (!ProgramStationaryMotor() || !Asic_SetRunSteps(1) || !Asic_SetFeedPhase(0) ||
            !Asic_EnableMotor(0) || !Asic_SetLinePhases(0, 0)) {
            return 0;
        }
    } else {
        const float stepsPerUnit = static_cast<float>(g_baseDpi) / static_cast<float>(kMotorStepsPerInch);
        const std::uint32_t feedSteps = WholePart(static_cast<float>(s.startOffset) / stepsPerUnit);
        if (!ProgramMovingMotor(s) || !Asic_FeedToStart(feedSteps) || !Asic_EnableMotor(1) ||
            !Asic_AlignLinePhases()) {
            return 0;
        }
    }

    if (!Asic_SetupLineBuffers() || !Asic_SetBufferThreshold(g_rawLineBytes) ||
        !Asic_WriteRegisterBits(0x02, 5, 1, Flag(s.control02Bit5)) ||
        !Asic_WriteRegisterBits(0x05, 3, 1, Flag(s.control05Bit3)) ||
        !Asic_WriteRegisterBits(0x01, 5, 1, Flag(s.shadingCorrection))) {
        return 0;
    }
    if (s.shadingCorrection != 0 &&
        !Asic_WriteRegisterBits(0x06, 3, 1, g_shadingGainUnity != 8192 ? 1 : 0)) {
        return 0;
    }
    if (!Asic_SetDirection(1)) {
        return 0;
    }

    // Control bits, in the order the controller takes them.
    struct ControlBit {
        std::uint16_t reg;
        std::uint8_t shift;
        std::uint8_t width;
        std::uint8_t value;
    };
    const ControlBit controlBits[] = {
        {0x19, 0, 1, 1}, {0x0C, 0, 4, g_extraLinePeriods}, {0x01, 7, 1, 1}, {0x08, 4, 1, 1},
        {0x01, 7, 1, 1}, {0x1E, 0, 1, 1}, {0x19, 0, 1, 1},  {0x1E, 2, 1, 1},
        {0x08, 4, 1, 0}, {0x1B, 7, 1, 1}, {0x19, 2, 1, 1},  {0x06, 0, 3, 0},
    };
    for (const ControlBit& bit : controlBits) {
        if (!Asic_WriteRegisterBits(bit.reg, bit.shift, bit.width, bit.value)) {
            return 0;
        }
    }
    if (!Asic_WriteRegister(0x0D, 5)) {
        return 0;
    }

    // One line's time passes before the scan may start.
    Usb_DelayMs(WholePart(static_cast<float>(g_extraLinePeriods + 1) * s.linePeriodMs));
    return 1;
}
