// Controller operations: register access and shadow, initialisation, scan
// set-up, motor tables and carriage moves, lamp, gamma.
// Every operation returns 1 for success and 0 for failure.
#pragma once

#include <array>
#include <cstdint>

// ---------------------------------------------------------------------------
// Register access (controller/registers.cpp)

struct RegisterEntry {
    std::uint16_t reg;    // register number 0x000-0x1FF; bit 8 selects the high bank
    std::uint8_t value;
};

// The value last written to each of the 512 registers; slot R is register R.
using RegisterShadow = std::array<RegisterEntry, 512>;
extern RegisterShadow g_registerShadow;
// Every register shadow slot back to 0, as at load.
void Asic_ResetRegisterShadow();

// Shadow value of a register (0 when never written).
inline std::uint8_t Asic_ShadowValue(std::uint16_t reg) {
    return g_registerShadow[reg & 0x1FF].value;
}

int Asic_ReadRegister(std::uint16_t reg, std::uint8_t* value);
int Asic_ReadRegister32(std::uint16_t reg, std::uint32_t* value);
int Asic_WriteRegister(std::uint16_t reg, std::uint8_t value);
int Asic_WriteRegisters(const RegisterEntry* entries, std::int32_t count);
int Asic_WriteRegisterBits(std::uint16_t reg, std::uint8_t shift, std::uint8_t width,
                           std::uint8_t value);
int Asic_WriteRegister16(std::uint8_t reg, std::uint16_t value);
int Asic_WriteRegister24(std::uint8_t reg, std::uint32_t value);
int Asic_WriteMemory(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
int Asic_ReadImageData(std::uint8_t* buffer, std::uint32_t length);
int Asic_WriteAuxByte(std::uint8_t setting, std::uint8_t value);
int Asic_WriteAfeRegister(std::uint8_t afeRegister, std::uint16_t value);
int Asic_SetAfeGains(std::uint8_t gain0, std::uint8_t gain1, std::uint8_t gain2);
int Asic_SetAfeOffsets(std::uint16_t offset0, std::uint16_t offset1, std::uint16_t offset2);

// ---------------------------------------------------------------------------
// Initialisation (controller/init.cpp)

struct BoardConfig {
    std::uint32_t controllerClock;  // 48
    std::uint32_t secondClock;      // 48
    std::uint32_t referenceClock;   // 12
    std::uint32_t gainHeadroom;     // 4
    std::uint8_t reg0BLowField;     // 4
    std::uint8_t reg08Mode;         // 1
};
extern const BoardConfig g_boardConfig;

extern std::int32_t g_sensorDpi;           // 1200 or 2400; read by Asic_Initialize
extern float g_clockRatio;                 // tick length in microseconds (0.25)
extern std::uint32_t g_baseDpi;            // g_sensorDpi at the last initialisation
extern std::uint32_t g_shadingGainUnity;   // gain word meaning 1.0
extern std::uint32_t g_shadingAddress[3];  // shading buffer address per channel
extern std::uint32_t g_shadingUnits;       // 12 x blocks per shading buffer
// The initialisation values above back to their values at load.
void Asic_ResetInitState();

int Asic_Initialize();
int Asic_SetControllerClock(std::uint32_t clock);
int Asic_SetupShadingMemory();
int Asic_LoadLinearGamma();
int Asic_SetScanEnable(std::uint8_t on);
int Asic_StartCommand();

// ---------------------------------------------------------------------------
// Motor, carriage and lamp (controller/motor.cpp)

struct SpeedRamp {
    std::int32_t count;
    const float* speeds;  // strictly ascending, full steps per second
};
extern const SpeedRamp g_fastRamp;  // 1000 entries, 15 .. 9019
extern const SpeedRamp g_slowRamp;  // 510 entries, 5 .. 2096

extern std::uint8_t g_stepTimeMultiplier;
extern std::int32_t g_scanStepMode;
extern std::int32_t g_feedStepMode;
extern std::uint32_t g_scanRampTicks;
extern std::uint32_t g_scanStepTicks;
extern std::int32_t g_motorStepMode;  // 2 at load
// The motor values above back to their values at load.
void Asic_ResetMotorState();

int Asic_ReadMotorBusy(std::uint8_t* busy);
// *atHome := 1 when the home sensor (register 0x101 bit 3) shows the carriage there.
int Asic_ReadHomeSensor(std::uint8_t* atHome);
int Asic_SetDirection(std::uint8_t direction);
int Asic_SetFeedPhase(std::uint8_t on);
int Asic_EnableMotor(std::uint8_t on);
int Asic_SetRunSteps(std::uint32_t microsteps);
int Asic_SetDriveFieldsA(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d);
int Asic_SetDriveFieldsB(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d);
int Asic_SetScanStepMode(std::int32_t mode);
int Asic_SetFeedStepMode(std::int32_t mode);
int Asic_SetStepTimeMultiplier(std::uint8_t multiplier);
int Asic_FitStepTimeMultiplier(std::uint32_t ticksPerStep);
int Asic_WriteScanSlope(const SpeedRamp& ramp, std::int32_t count, float targetSpeed,
                        std::int32_t mode, std::uint32_t* length);
int Asic_WriteFeedSlope(const SpeedRamp& ramp, std::int32_t count, float targetSpeed,
                        std::int32_t mode, std::int32_t drive, std::uint32_t* length);
int Asic_WriteFixedScanSlope(const std::uint16_t* entries, std::int32_t count);
int Asic_MoveCarriage(float speed, std::uint32_t fullSteps, std::uint8_t direction);
int Asic_MoveCarriageWithStepMode(float speed, std::int32_t fullSteps, std::uint8_t direction,
                                  std::int32_t mode);
int Asic_WaitMotorIdle();
// Brings the carriage home: nothing when it is there, else the run towards
// home (after waiting for a run under way, which may end there). 1 only when
// the home sensor shows the carriage at home at the end.
int Asic_ParkCarriage();
int Asic_GetLampState(std::int32_t lamp, std::int32_t* lit);
int Asic_SetLamp(std::int32_t lamp, std::int32_t on);

// ---------------------------------------------------------------------------
// Scan register set-up (controller/setup.cpp)

struct ScanSetup {
    std::uint32_t startPixel;
    std::uint32_t startOffset;
    std::uint32_t windowPixels;
    std::uint32_t lineCount;
    std::uint16_t xResolution;
    std::uint16_t yResolution;
    std::uint8_t greyMode;
    std::uint8_t greyChannel;
    std::uint8_t bitsPerSample;
    float linePeriodMs;
    float exposureRedMs;
    float exposureGreenMs;
    float exposureBlueMs;
    std::uint8_t pixelDivisor;
    std::uint8_t lineRepeat;
    std::uint8_t keepSetup;
    std::uint8_t stationary;
    std::uint8_t control02Bit5;
    std::uint8_t control02Bit6;
    std::uint8_t reserved;
    std::uint8_t shadingCorrection;
    std::uint8_t control05Bit3;
    std::uint8_t feederMode;
    std::uint8_t fixedScanSpeed;
};

extern std::uint32_t g_rawLineBytes;
extern std::uint8_t g_extraLinePeriods;
extern std::uint32_t g_sixteenBitSamples;
extern std::uint32_t g_linePeriodTicks;
extern std::uint32_t g_stationaryScan;
extern std::uint8_t g_lineRepeatFactor;
extern std::uint8_t g_pixelDivisor;
extern std::uint16_t g_pixelOffset;
extern std::uint16_t g_lineBufferSize;
// The set-up values above back to their values at load.
void Asic_ResetSetupState();

int Asic_SetupScan(const ScanSetup* setup);
int Asic_LoadSensorSet(std::uint8_t pixelDivisor);
int Asic_SetPixelFormat(std::int32_t bitsPerPixel, std::uint8_t greyChannel);
int Asic_SetPixelWindow(std::uint32_t start, std::uint32_t end);
int Asic_FeedToStart(std::uint32_t fullSteps);
int Asic_AlignLinePhases();
int Asic_SetLinePhases(std::uint32_t a, std::uint32_t b);
int Asic_SetupLineBuffers();
int Asic_SetBufferThreshold(std::uint32_t lineBytes);

// ---------------------------------------------------------------------------
// Gamma (controller/gamma.cpp)

int Asic_WriteGammaTable(std::int32_t gammaTenths);
