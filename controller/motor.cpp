// Motor, carriage and lamp: status reads, step modes and prescaler, the scan
// and feed slope tables built from the speed ramps, carriage moves, the wait
// for the motor, parking and the lamp.
#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <vector>

#include "controller/asic.h"
#include "platform/platform.h"

std::uint8_t g_stepTimeMultiplier = 1;  // the prescaler code 0 of the power-on state
std::int32_t g_scanStepMode = 2;
std::int32_t g_feedStepMode = 2;
std::uint32_t g_scanRampTicks = 0;
std::uint32_t g_scanStepTicks = 0;
std::int32_t g_motorStepMode = 2;

void Asic_ResetMotorState() {
    g_stepTimeMultiplier = 1;
    g_scanStepMode = 2;
    g_feedStepMode = 2;
    g_scanRampTicks = 0;
    g_scanStepTicks = 0;
    g_motorStepMode = 2;
}

namespace {

constexpr std::uint16_t kStatusRegister = 0x101;
constexpr std::uint32_t kMaxSlopeEntries = 8192;
constexpr std::uint64_t kMotorTimeoutMs = 60000;
// Above this speed a move or scan uses the fast ramp.
constexpr float kSlowRampLimit = 2095.0f;

struct SlopeCopy {
    std::uint32_t address;
    std::uint8_t lengthRegister;
};
constexpr std::array<SlopeCopy, 3> kScanSlopeCopies = {{
    {0x10000000, 0xA4}, {0x10004000, 0xAA}, {0x10008000, 0xAC}}};
constexpr std::array<SlopeCopy, 2> kFeedSlopeCopies = {{{0x1000C000, 0xAE}, {0x10010000, 0xB0}}};

std::uint8_t Bit(std::uint32_t value) { return value ? 1 : 0; }

std::uint8_t PrescalerCode(std::uint8_t multiplier) {
    switch (multiplier) {
        case 2: return 1;
        case 4: return 2;
        case 8: return 3;
        case 16: return 4;
        case 32: return 5;
        default: return 0;
    }
}

// Step-mode codes of register 0xA0; known is false for a mode the motor lacks.
struct StepModeCodes {
    bool known;
    std::uint8_t scan;
    std::uint8_t feed;
};

StepModeCodes CodesOf(std::int32_t mode) {
    switch (mode) {
        case 1: return {true, 0, 0};
        case 2: return {true, 1, 2};
        case 4: return {true, 2, 2};
        case 8: return {true, 3, 3};
        case 16: return {true, 3, 3};
        default: return {false, 1, 1};
    }
}

int ProgramStepMode(std::int32_t mode, bool feed) {
    if (!Asic_WriteRegisterBits(0x38, 5, 1, 1)) {
        return 0;
    }
    const StepModeCodes codes = CodesOf(mode);
    if (codes.known && !Asic_WriteRegisterBits(0x37, 5, 1, mode == 16 ? 1 : 0)) {
        return 0;
    }
    if (feed) {
        g_feedStepMode = mode;
        return Asic_WriteRegisterBits(0xA0, 3, 3, codes.feed);
    }
    g_scanStepMode = mode;
    return Asic_WriteRegisterBits(0xA0, 0, 3, codes.scan);
}

// One slope entry: the microstep duration at a speed in prescaled ticks,
// divided in single precision in this order, limited to 16 bits.
std::uint16_t SlopeEntry(float speed, std::int32_t mode) {
    const float ticks = 1000000.0f / speed / g_clockRatio / static_cast<float>(g_stepTimeMultiplier) /
                        static_cast<float>(mode);
    if (!(ticks < 65536.0f)) {
        return 0xFFFF;
    }
    if (!(ticks > 0.0f)) {
        return 0;
    }
    return static_cast<std::uint16_t>(ticks);
}

bool ValidRamp(const SpeedRamp& ramp, std::int32_t count) {
    return ramp.speeds != nullptr && count >= 1 && count <= ramp.count;
}

// Acceleration through the ramp speeds below the target, then the target's
// own entry, repeated up to a multiple of four entries.
int BuildSlope(const SpeedRamp& ramp, std::int32_t count, float targetSpeed, std::int32_t mode,
               std::vector<std::uint16_t>& entries, std::uint32_t& length) {
    try {
        entries.assign(static_cast<std::size_t>(count) + 4, 0);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    std::size_t n = 0;
    while (n < static_cast<std::size_t>(count) && targetSpeed > ramp.speeds[n]) {
        entries[n] = SlopeEntry(ramp.speeds[n], mode);
        ++n;
    }
    entries[n] = SlopeEntry(targetSpeed, mode);
    ++n;
    while (n % 4 != 0) {
        entries[n] = entries[n - 1];
        ++n;
    }
    length = static_cast<std::uint32_t>(std::min<std::size_t>(n, kMaxSlopeEntries));
    return 1;
}

int UploadSlope(const std::vector<std::uint16_t>& entries, std::uint32_t length,
                const SlopeCopy* copies, std::size_t copyCount) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(2 * static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    for (std::size_t i = 0; i < length; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(entries[i]);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(entries[i] >> 8);
    }
    for (std::size_t c = 0; c < copyCount; ++c) {
        if (!Asic_WriteMemory(copies[c].address, bytes.data(), static_cast<std::uint32_t>(bytes.size())) ||
            !Asic_WriteRegister16(copies[c].lengthRegister, static_cast<std::uint16_t>(length))) {
            return 0;
        }
    }
    return 1;
}

const SpeedRamp& RampFor(float speed) { return speed > kSlowRampLimit ? g_fastRamp : g_slowRamp; }

// Ends a run: clears the home stop and sets the bits the controller wants
// after parking.
int FinishPark() {
    return Asic_WriteRegisterBits(0x3A, 2, 1, 0) && Asic_WriteRegisterBits(0x35, 1, 1, 1) &&
           Asic_WriteRegisterBits(0x32, 1, 1, 0);
}

// 1 when the home sensor reads "at home"; 0 when it does not or cannot be read.
int CarriageAtHome() {
    std::uint8_t atHome = 0;
    return Asic_ReadHomeSensor(&atHome) && atHome ? 1 : 0;
}

// The run towards home from an idle motor: longer than the carriage travel,
// so the home stop ends it.
int RunHome() {
    if (!Asic_WriteRegisterBits(0x3A, 2, 1, 1) || !Asic_MoveCarriageWithStepMode(1900.0f, 12000, 0, 4) ||
        !Asic_WaitMotorIdle()) {
        return 0;
    }
    return FinishPark();
}

}  // namespace

int Asic_ReadMotorBusy(std::uint8_t* busy) {
    std::uint8_t status = 0;
    if (!Asic_ReadRegister(kStatusRegister, &status)) {
        return 0;
    }
    *busy = status & 0x01;
    return 1;
}

int Asic_ReadHomeSensor(std::uint8_t* atHome) {
    std::uint8_t status = 0;
    if (!Asic_ReadRegister(kStatusRegister, &status)) {
        return 0;
    }
    *atHome = (status >> 3) & 0x01;
    return 1;
}

int Asic_SetDirection(std::uint8_t direction) {
    return Asic_WriteRegisterBits(0x02, 2, 1, direction == 0 ? 1 : 0);
}

int Asic_SetFeedPhase(std::uint8_t on) { return Asic_WriteRegisterBits(0x02, 3, 1, Bit(on)); }

int Asic_EnableMotor(std::uint8_t on) { return Asic_WriteRegisterBits(0x02, 4, 1, Bit(on)); }

int Asic_SetRunSteps(std::uint32_t microsteps) { return Asic_WriteRegister24(0x3D, microsteps & 0xFFFFF); }

namespace {

std::uint8_t DriveFields(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
    const auto field = [](std::int32_t v) { return static_cast<std::uint32_t>(v) & 3u; };
    return static_cast<std::uint8_t>((field(a) << 6) | (field(b) << 4) | (field(c) << 2) | field(d));
}

}  // namespace

int Asic_SetDriveFieldsA(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
    return Asic_WriteRegister(0x3B, DriveFields(a, b, c, d));
}

int Asic_SetDriveFieldsB(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
    return Asic_WriteRegister(0x3C, DriveFields(a, b, c, d));
}

int Asic_SetScanStepMode(std::int32_t mode) { return ProgramStepMode(mode, false); }

int Asic_SetFeedStepMode(std::int32_t mode) { return ProgramStepMode(mode, true); }

int Asic_SetStepTimeMultiplier(std::uint8_t multiplier) {
    g_stepTimeMultiplier = multiplier;
    return Asic_WriteRegisterBits(0x1C, 0, 3, PrescalerCode(multiplier));
}

int Asic_FitStepTimeMultiplier(std::uint32_t ticksPerStep) {
    // The smallest prescaler that keeps a step below 65536 ticks; 32 is the
    // largest the controller has.
    const std::uint32_t wanted = (ticksPerStep >> 16) + 1;
    std::uint8_t m = 32;
    if (wanted <= 2) {
        m = static_cast<std::uint8_t>(wanted);
    } else if (wanted <= 4) {
        m = 4;
    } else if (wanted <= 8) {
        m = 8;
    } else if (wanted <= 16) {
        m = 16;
    }
    return Asic_SetStepTimeMultiplier(m);
}

int Asic_WriteScanSlope(const SpeedRamp& ramp, std::int32_t count, float targetSpeed,
                        std::int32_t mode, std::uint32_t* length) {
    if (!ValidRamp(ramp, count) || targetSpeed > ramp.speeds[count - 1]) {
        return 0;
    }
    if (!ProgramStepMode(mode, false) || !Asic_WriteRegister(0x3B, 0) || !Asic_WriteRegister(0x3C, 0)) {
        return 0;
    }
    std::vector<std::uint16_t> entries;
    std::uint32_t n = 0;
    if (!BuildSlope(ramp, count, targetSpeed, mode, entries, n)) {
        return 0;
    }
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        sum += entries[i];
    }
    g_scanRampTicks = sum * g_stepTimeMultiplier;
    g_scanStepTicks = static_cast<std::uint32_t>(entries[n - 1]) * g_stepTimeMultiplier;
    if (!UploadSlope(entries, n, kScanSlopeCopies.data(), kScanSlopeCopies.size())) {
        return 0;
    }
    *length = n;
    return 1;
}

int Asic_WriteFeedSlope(const SpeedRamp& ramp, std::int32_t count, float targetSpeed,
                        std::int32_t mode, std::int32_t drive, std::uint32_t* length) {
    if (!ValidRamp(ramp, count) || !ProgramStepMode(mode, true)) {
        return 0;
    }
    const std::uint32_t d = static_cast<std::uint32_t>(drive) & 3u;
    const std::uint8_t drives = static_cast<std::uint8_t>((d << 6) | (d << 4) | (Asic_ShadowValue(0x3B) & 0x0F));
    if (!Asic_WriteRegister(0x3B, drives) || !Asic_WriteRegister(0x3B, 0) || !Asic_WriteRegister(0x3C, 0)) {
        return 0;
    }
    std::vector<std::uint16_t> entries;
    std::uint32_t n = 0;
    if (!BuildSlope(ramp, count, targetSpeed, mode, entries, n) ||
        !UploadSlope(entries, n, kFeedSlopeCopies.data(), kFeedSlopeCopies.size())) {
        return 0;
    }
    *length = n;
    return 1;
}

int Asic_WriteFixedScanSlope(const std::uint16_t* entries, std::int32_t count) {
    if (count < 0 || (count > 0 && entries == nullptr)) {
        return 0;
    }
    std::vector<std::uint16_t> table;
    try {
        table.assign(entries, entries + count);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return UploadSlope(table, static_cast<std::uint32_t>(count), kScanSlopeCopies.data(),
                       kScanSlopeCopies.size());
}

int Asic_MoveCarriage(float speed, std::uint32_t fullSteps, std::uint8_t direction) {
    if (!Asic_SetStepTimeMultiplier(1) || !Asic_SetDirection(direction)) {
        return 0;
    }
    const SpeedRamp& ramp = RampFor(speed);
    std::uint32_t length = 0;
    if (!Asic_WriteFeedSlope(ramp, ramp.count, speed, 2, 1, &length) || !Asic_SetFeedPhase(1)) {
        return 0;
    }
    // Acceleration and deceleration take length microsteps each; a distance
    // shorter than that cannot be run.
    if (fullSteps < length) {
        return 0;
    }
    return Asic_SetRunSteps((fullSteps - length) * 2) && Asic_EnableMotor(1) && Asic_StartCommand();
}

int Asic_MoveCarriageWithStepMode(float speed, std::int32_t fullSteps, std::uint8_t direction,
                                  std::int32_t mode) {
    if (!Asic_WriteRegisterBits(0x38, 4, 1, 1) || !Asic_WriteRegisterBits(0x37, 4, 1, 1) ||
        !Asic_SetStepTimeMultiplier(1) || !Asic_SetDirection(direction)) {
        return 0;
    }
    const SpeedRamp& ramp = RampFor(speed);
    std::uint32_t length = 0;
    if (!Asic_WriteFeedSlope(ramp, ramp.count, speed, mode, 2, &length)) {
        return 0;
    }
    const std::int64_t microsteps = static_cast<std::int64_t>(fullSteps) * mode;
    std::int64_t constant = microsteps - 2 * static_cast<std::int64_t>(length);
    if (constant <= 0) {
        // Too short for the whole ramp: accelerate only to the speed reached
        // halfway.
        const std::int64_t index = (microsteps - mode) / 2;
        if (index < 0 || index >= ramp.count ||
            !Asic_WriteFeedSlope(ramp, ramp.count, ramp.speeds[index], mode, 2, &length)) {
            return 0;
        }
        constant = microsteps - 2 * static_cast<std::int64_t>(length);
        if (constant <= 0) {
            return 0;
        }
    }
    return Asic_SetFeedPhase(1) && Asic_SetRunSteps(static_cast<std::uint32_t>(constant)) &&
           Asic_EnableMotor(1) && Asic_StartCommand();
}

int Asic_WaitMotorIdle() {
    const std::uint64_t start = Platform_ClockMs();
    std::uint8_t status = 0;
    if (!Asic_ReadRegister(kStatusRegister, &status)) {
        return 0;
    }
    while (status & 0x01) {
        if (Platform_ClockMs() - start >= kMotorTimeoutMs) {
            return 0;
        }
        if (!Asic_ReadRegister(kStatusRegister, &status)) {
            return 0;
        }
    }
    return 1;
}

int Asic_ParkCarriage() {
    std::uint8_t atHome = 0;
    if (!Asic_ReadHomeSensor(&atHome)) {
        return 0;
    }
    if (atHome) {
        return 1;
    }
    std::uint8_t busy = 0;
    if (!Asic_ReadMotorBusy(&busy)) {
        return 0;
    }
    if (busy) {
        // A run is already under way; with bit 2 of 0x3A set it stops at the
        // home position if it is heading there. Let it end.
        if (!Asic_WriteRegisterBits(0x3A, 2, 1, 1) || !Asic_WaitMotorIdle() || !FinishPark()) {
            return 0;
        }
        if (!Asic_ReadHomeSensor(&atHome)) {
            return 0;
        }
        if (atHome) {
            return 1;
        }
        // It ended elsewhere (it was not a run towards home): run home now.
    }
    // The park succeeds only when the home sensor shows the carriage there.
    return RunHome() && CarriageAtHome();
}

int Asic_GetLampState(std::int32_t lamp, std::int32_t* lit) {
    std::uint8_t control = 0;
    if (!Asic_ReadRegister(0x03, &control)) {
        return 0;
    }
    const std::int32_t selected = (control >> 5) & 0x01;
    if ((lamp == 0 || lamp == 1) && lamp == selected) {
        std::uint8_t status = 0;
        if (!Asic_ReadRegister(kStatusRegister, &status)) {
            return 0;
        }
        *lit = (status >> 2) & 0x01;
        return 1;
    }
    *lit = 0;
    return 1;
}

int Asic_SetLamp(std::int32_t lamp, std::int32_t on) {
    if (on != 1) {
        return Asic_WriteRegisterBits(0x03, 4, 1, 0);
    }
    // The controller has two lamp selections.
    if (lamp != 0 && lamp != 1) {
        return 0;
    }
    return Asic_WriteRegisterBits(0x03, 5, 1, static_cast<std::uint8_t>(lamp)) &&
           Asic_WriteRegisterBits(0x03, 4, 1, 0) && Asic_WriteRegisterBits(0x03, 4, 1, 1);
}
