// Gamma curve: one 256-entry table of 16-bit values, uploaded identically for
// the three colour channels.
#include <array>
#include <cmath>
#include <cstdint>

#include "controller/asic.h"

namespace {

constexpr std::array<std::uint32_t, 3> kGammaAddresses = {0x01000000, 0x01000200, 0x01000400};
constexpr std::size_t kGammaEntries = 256;

}  // namespace

int Asic_WriteGammaTable(std::int32_t gammaTenths) {
    // A zero or negative exponent has no curve (and would overflow the entries).
    if (gammaTenths <= 0) {
        return 0;
    }
    const double gamma = gammaTenths / 10.0;

    // Entries as they lie in controller memory: least significant byte first.
    std::array<std::uint8_t, kGammaEntries * 2> table{};
    for (std::size_t i = 0; i < kGammaEntries; ++i) {
        const std::uint32_t x = 256 * static_cast<std::uint32_t>(i + 1);
        std::uint16_t entry = 0xFFFF;
        if (x <= 0xFF00) {
            entry = static_cast<std::uint16_t>(65536.0 * std::pow(x * std::ldexp(1.0, -16), 1.0 / gamma));
        }
        table[2 * i] = static_cast<std::uint8_t>(entry & 0xFF);
        table[2 * i + 1] = static_cast<std::uint8_t>(entry >> 8);
    }

    if (!Asic_WriteRegister16(0xC5, 0) || !Asic_WriteRegister16(0xC7, 0) ||
        !Asic_WriteRegister16(0xC9, 0) || !Asic_WriteRegister(0xBD, 0) ||
        !Asic_WriteRegister(0xBE, 7)) {
        return 0;
    }
    for (const std::uint32_t address : kGammaAddresses) {
        if (!Asic_WriteMemory(address, table.data(), static_cast<std::uint32_t>(table.size()))) {
            return 0;
        }
    }
    return 1;
}
