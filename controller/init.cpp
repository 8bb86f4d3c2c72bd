// Controller initialisation: the power-on register and front-end values,
// clock selection, the shading memory layout and the linear gamma table.
#include <array>
#include <cstdint>

#include "controller/asic.h"

// Brings the controller from power-on to a state ready for scan set-up, with Asic_Initialize
// running the steps in a fixed order. The fixed tables go out first, then the fields that depend
// on g_boardConfig, then the shading layout and gamma. The caller picks g_sensorDpi beforehand; it
// is copied to g_baseDpi, from which the shading addresses and units are derived. Clock selection
// also sets g_clockRatio, by which the motor code turns speeds into ticks. A failed step ends the
// sequence with 0, and what was already written stays.
const BoardConfig g_boardConfig = {48, 48, 12, 4, 4, 1};

// The globals start with the values an initialisation at 1200 dpi leaves, so
// nothing divides by zero before the first initialisation.
std::int32_t g_sensorDpi = 1200;
float g_clockRatio = 12.0f / 48.0f;
std::uint32_t g_baseDpi = 1200;
std::uint32_t g_shadingGainUnity = 0x4000;
// Blocks 10, 18 and 26 of 0x2000 bytes, as Asic_SetupShadingMemory computes them for 1200 dpi.
std::uint32_t g_shadingAddress[3] = {0x10014000, 0x10024000, 0x10034000};
std::uint32_t g_shadingUnits = 96;

// Touches only the program's variables, not the controller, so the two agree again only after the
// next Asic_Initialize. A 2400 dpi choice is lost and must be made again before that. The values
// must match the initialisers above.
void Asic_ResetInitState() {
    g_sensorDpi = 1200;
    g_clockRatio = 12.0f / 48.0f;
    g_baseDpi = 1200;
    g_shadingGainUnity = 0x4000;
    g_shadingAddress[0] = 0x10014000;
    g_shadingAddress[1] = 0x10024000;
    g_shadingAddress[2] = 0x10034000;
    g_shadingUnits = 96;
}

namespace {

// The size must equal the number of rows: a larger one would pad the table with {0x00, 0x00}
// entries, which write 0 to register 0.
constexpr std::array<RegisterEntry, 117> PowerOnRegisterTable = {{
    {0x01, 0x00}, {0x02, 0x78}, {0x03, 0x9F}, {0x04, 0x02}, {0x05, 0x40}, {0x06, 0x10},
    {0x08, 0x00}, {0x09, 0x08}, {0x0A, 0x40}, {0x0B, 0x8A}, {0x0C, 0x02}, {0x11, 0x00},
    {0x12, 0x00}, {0x13, 0x1F}, {0x14, 0x30}, {0x16, 0x00}, {0x17, 0x00}, {0x18, 0x08},
    {0x19, 0x00}, {0x1A, 0x2E}, {0x1B, 0x00}, {0x1C, 0x00}, {0x1D, 0x20}, {0x1E, 0x10},
    {0x1F, 0x00}, {0x20, 0x03}, {0x21, 0x00}, {0x22, 0x56}, {0x25, 0x00}, {0x26, 0x00},
    {0x27, 0x00}, {0x28, 0x00}, {0x29, 0x40}, {0x2A, 0x00}, {0x2B, 0xF0}, {0x2C, 0x04},
    {0x2D, 0xB0}, {0x2E, 0x80}, {0x2F, 0x80}, {0x30, 0xE0}, {0x31, 0x00}, {0x33, 0x0F},
    {0x32, 0x69}, {0x34, 0x00}, {0x35, 0x7F}, {0x36, 0x0F}, {0x37, 0x00}, {0x38, 0xE0},
    {0x39, 0x00}, {0x3D, 0x00}, {0x3E, 0x00}, {0x3F, 0x01}, {0x52, 0x0B}, {0x53, 0x01},
    {0x54, 0x03}, {0x55, 0x05}, {0x56, 0x07}, {0x57, 0x09}, {0x58, 0x09}, {0x59, 0x09},
    {0x5A, 0x1B}, {0x5B, 0x00}, {0x5C, 0x80}, {0x5F, 0x30}, {0x60, 0x00}, {0x61, 0x01},
    {0x7D, 0x00}, {0x7E, 0x55}, {0x7F, 0xF0}, {0x80, 0x00}, {0x81, 0x3C}, {0x82, 0x00},
    {0x83, 0x00}, {0x84, 0x14}, {0x85, 0x00}, {0x86, 0x27}, {0x87, 0xEC}, {0x88, 0x00},
    {0x89, 0x52}, {0x8A, 0x00}, {0x8B, 0x07}, {0x8C, 0xD0}, {0x8E, 0x0F}, {0x8F, 0xA0},
    {0x90, 0x00}, {0x91, 0x17}, {0x92, 0x70}, {0x93, 0x00}, {0x94, 0x00}, {0x95, 0x00},
    {0x96, 0x00}, {0x97, 0x00}, {0x98, 0x00}, {0x9B, 0x7F}, {0x9C, 0x7F}, {0x9F, 0x00},
    {0xA1, 0x90}, {0xA2, 0x00}, {0xA3, 0x01}, {0xA4, 0x00}, {0xA5, 0x04}, {0xA6, 0x00},
    {0xA7, 0xF0}, {0xA8, 0x00}, {0xA9, 0xF0}, {0xAA, 0x00}, {0xAB, 0x04}, {0xAC, 0x00},
    {0xAD, 0x01}, {0xAE, 0x00}, {0xAF, 0x04}, {0xB0, 0x00}, {0xB1, 0x01}, {0xB8, 0x00},
    {0xB9, 0x00}, {0xBD, 0x00}, {0xBE, 0x00},
}};

struct AfeEntry {
    std::uint8_t afeRegister;
    std::uint8_t value;
};

constexpr std::array<AfeEntry, 8> AfePowerOnTable = {{
    {0x00, 0x68}, {0x01, 0x08}, {0x02, 0x2F}, {0x03, 0x2F},
    {0x04, 0x2F}, {0x05, 0x00}, {0x06, 0x00}, {0x07, 0x00},
}};

// Clock code of a controller clock in MHz; -1 for a clock the board lacks.
int ClockCode(std::uint32_t clock) {
    // Codes must fit in three bits, since they are shifted into bits 5 to 7 of register 0x0B.
    switch (clock) {
        case 24: return 0;
        case 30: return 1;
        case 40: return 2;
        case 48: return 3;
        case 60: return 4;
        case 80: return 5;
        default: return -1;
    }
}

// Modes 1 to 3 differ in bits 7 and 1 of register 0x08; another mode leaves the register alone and
// still counts as success.
int SetRegister08Mode(std::uint8_t mode) {
    switch (mode) {
        case 1:
            return Asic_WriteRegisterBits(0x08, 7, 1, 0) && Asic_WriteRegisterBits(0x08, 1, 1, 0);
        case 2:
            return Asic_WriteRegisterBits(0x08, 7, 1, 1) && Asic_WriteRegisterBits(0x08, 1, 1, 0);
        case 3:
            return Asic_WriteRegisterBits(0x08, 7, 1, 0) && Asic_WriteRegisterBits(0x08, 1, 1, 1);
        default:
            return 1;
    }
}

std::uint8_t ReferenceClockField(std::uint32_t referenceClock) {
    switch (referenceClock) {
        case 8: return 2;
        case 12: return 0;
        case 16: return 7;
        default: return 6;
    }
}

}  // namespace

int Asic_SetControllerClock(std::uint32_t clock) {
    const int code = ClockCode(clock);
    // An unknown clock is refused before the ratio or a register changes.
    if (code < 0) {
        return 0;
    }
    g_clockRatio = static_cast<float>(g_boardConfig.referenceClock) / static_cast<float>(clock);
    // Keeps the low five bits and replaces the clock code. With 0x0C in the low bits and code 3
    // for 48 MHz this gives 0x0C | 0x60 = 0x6C.
    const std::uint8_t reg0B = static_cast<std::uint8_t>((Asic_ShadowValue(0x0B) & 0x1F) | (code << 5));
    if (!Asic_WriteRegister(0x0B, reg0B)) {
        return 0;
    }
    return Asic_WriteAuxByte(0x10, static_cast<std::uint8_t>(0x0A + code));
}

int Asic_SetupShadingMemory() {
    float x = static_cast<float>(g_baseDpi);
    x = x * 13.0f;
    x = x * 2.0f;
    x = x * 256.0f;
    x = x / 252.0f;
    x = x * 0.0009765625f;
    // Blocks per channel, rounded down and then one more. At 1200 dpi x is about 30.95, so 30 / 4
    // + 1 = 8; at 2400 dpi it is about 61.9, so 61 / 4 + 1 = 16.
    const std::uint32_t n = static_cast<std::uint32_t>(x) / 4 + 1;
    // The first block starts at 0x10014000, just past the last feed slope table, which takes up to
    // 0x4000 bytes from 0x10010000.
    const std::uint32_t blocks[3] = {10, 10 + n, 10 + 2 * n};
    for (int k = 0; k < 3; ++k) {
        // A block register the controller did not take would put the shading
        // tables where the controller does not look for them.
        if (!Asic_WriteRegister(static_cast<std::uint16_t>(0xD0 + k), static_cast<std::uint8_t>(blocks[k]))) {
            return 0;
        }
        g_shadingAddress[k] = 0x10000000u + blocks[k] * 0x2000u;
    }
    g_shadingUnits = 12 * n;
    return 1;
}

int Asic_LoadLinearGamma() {
    std::array<std::uint8_t, 512> table{};
    for (std::size_t i = 0; i < 256; ++i) {
        // The last entry would be 65536, which wraps to 0 in 16 bits, so it is set to 0xFFFF. The
        // curve equals that of Asic_WriteGammaTable(10).
        const std::uint16_t entry = i < 255 ? static_cast<std::uint16_t>((i + 1) * 256) : 0xFFFF;
        table[2 * i] = static_cast<std::uint8_t>(entry);
        table[2 * i + 1] = static_cast<std::uint8_t>(entry >> 8);
    }
    if (!Asic_WriteRegister16(0xC5, 0) || !Asic_WriteRegister16(0xC7, 0) ||
        !Asic_WriteRegister16(0xC9, 0) || !Asic_WriteRegister(0xBD, 0x00) ||
        !Asic_WriteRegister(0xBE, 0x07)) {
        return 0;
    }
    // One copy per colour channel; the addresses lie 0x200 apart, exactly the 512 bytes of the
    // table.
    for (std::uint32_t address : {0x01000000u, 0x01000200u, 0x01000400u}) {
        if (!Asic_WriteMemory(address, table.data(), static_cast<std::uint32_t>(table.size()))) {
            return 0;
        }
    }
    return 1;
}

int Asic_Initialize() {
    const BoardConfig& board = g_boardConfig;
    // Must come first: the table writes whole registers, among them 0x06, 0x08, 0x0B and 0x14, and
    // would undo the field changes below.
    if (!Asic_WriteRegisters(PowerOnRegisterTable.data(),
                             static_cast<std::int32_t>(PowerOnRegisterTable.size()))) {
        return 0;
    }
    for (const AfeEntry& afe : AfePowerOnTable) {
        if (!Asic_WriteAfeRegister(afe.afeRegister, afe.value)) {
            return 0;
        }
    }
    if (!Asic_WriteRegisterBits(0x0B, 0, 3, board.reg0BLowField) || !SetRegister08Mode(board.reg08Mode) ||
        !Asic_SetControllerClock(board.controllerClock)) {
        return 0;
    }
    const int secondCode = ClockCode(board.secondClock);
    // The second clock uses the same codes as the first: 48 MHz has code 3 and sends 0x0D.
    if (secondCode < 0 || !Asic_WriteAuxByte(0x13, static_cast<std::uint8_t>(0x0A + secondCode))) {
        return 0;
    }
    if (!Asic_WriteRegisterBits(0x14, 0, 1, board.referenceClock == 16 ? 1 : 0) ||
        !Asic_WriteRegisterBits(0x06, 5, 3, ReferenceClockField(board.referenceClock))) {
        return 0;
    }
    // These two settle the controller.
    if (!Asic_WriteRegister(0x0D, 0x02) || !Asic_WriteRegisterBits(0x08, 6, 1, 1)) {
        return 0;
    }

    // Must precede Asic_SetupShadingMemory, which sizes the buffers from g_baseDpi.
    g_baseDpi = static_cast<std::uint32_t>(g_sensorDpi);
    // Unity is 0x10000 divided by the headroom, so a 16-bit gain word reaches just under 4 with
    // 0x4000 or just under 8 with 0x2000.
    g_shadingGainUnity = board.gainHeadroom == 8 ? 0x2000 : 0x4000;
    if (!Asic_SetupShadingMemory() || !Asic_LoadLinearGamma()) {
        return 0;
    }
    return Asic_WriteRegisterBits(0x34, 2, 2, 0) && Asic_WriteRegisterBits(0x34, 5, 2, 0) &&
           Asic_WriteRegisterBits(0x35, 0, 1, 0) && Asic_WriteRegisterBits(0x35, 1, 1, 1);
}
