// Controller register access: reads with the acknowledgement byte, single,
// batched, bit-field and multi-byte writes through the register shadow,
// memory writes, image data reads, auxiliary settings and the front end.
#include <cstring>

#include "controller/asic.h"
#include "transport/usb.h"

namespace {

// Turns register, memory and front-end operations into USB control and bulk transfers. Register
// writes store the value in a 512-entry shadow before sending it, and bit-field writes build the
// new byte from that shadow instead of reading the device. Reads go to the device and leave the
// shadow alone, as do memory and auxiliary writes. Functions return 1 on success and 0 on the
// first failed transfer, with earlier transfers left in effect.
constexpr RegisterShadow FreshShadow() {
    RegisterShadow shadow{};
    for (std::uint16_t r = 0; r < shadow.size(); ++r) {
        shadow[r] = RegisterEntry{r, 0};
    }
    return shadow;
}

}  // namespace

RegisterShadow g_registerShadow = FreshShadow();

// Clears only the local copy and sends nothing, so a later bit-field write merges with zeros until
// the register is written again.
void Asic_ResetRegisterShadow() { g_registerShadow = FreshShadow(); }

namespace {

constexpr std::uint8_t kAcknowledge = 0x55;
constexpr std::size_t kPairBufferBytes = 64;

std::uint16_t BankBit(std::uint16_t reg) { return reg & 0x100; }

// Asks for one byte more than count, because the acknowledgement follows the data; the five-byte
// buffer limits count to 4.
int ReadRegisterBytes(std::uint16_t reg, std::uint8_t* data, std::uint16_t count) {
    std::uint8_t buffer[5] = {0, 0, 0, 0, 0};
    const std::uint16_t value = static_cast<std::uint16_t>(0x8E + BankBit(reg));
    // The low register byte goes in the high half of the index and bit 8 into the request value:
    // register 0x10A gives value 0x18E and index 0x0A22.
    const std::uint16_t index = static_cast<std::uint16_t>(0x22 + ((reg & 0xFF) << 8));
    if (!Usb_ReadControl(value, index, static_cast<std::uint16_t>(count + 1), buffer)) {
        return 0;
    }
    if (buffer[count] != kAcknowledge) {
        return 0;
    }
    std::memcpy(data, buffer, count);
    return 1;
}

// Sends address, then length, low byte first whatever the host's byte order: 0x00012345 goes out
// as 45 23 01 00.
int SendHeader(std::uint16_t index, std::uint32_t address, std::uint32_t length) {
    const std::uint8_t header[8] = {
        static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
        static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24),
        static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    return Usb_WriteControl(0x82, index, 8, header);
}

}  // namespace

int Asic_ReadRegister(std::uint16_t reg, std::uint8_t* value) {
    std::uint8_t data = 0;
    if (!ReadRegisterBytes(reg, &data, 1)) {
        return 0;
    }
    *value = data;
    return 1;
}

// The first byte is the most significant, unlike in the transfer header: 12 34 56 78 gives
// 0x12345678. On failure *value stays untouched.
int Asic_ReadRegister32(std::uint16_t reg, std::uint32_t* value) {
    std::uint8_t data[4] = {0, 0, 0, 0};
    if (!ReadRegisterBytes(reg, data, 4)) {
        return 0;
    }
    *value = (static_cast<std::uint32_t>(data[0]) << 24) | (static_cast<std::uint32_t>(data[1]) << 16) |
             (static_cast<std::uint32_t>(data[2]) << 8) | data[3];
    return 1;
}

int Asic_WriteRegister(std::uint16_t reg, std::uint8_t value) {
    g_registerShadow[reg & 0x1FF].value = value;
    const std::uint8_t pair[2] = {static_cast<std::uint8_t>(reg & 0xFF), value};
    return Usb_WriteControl(static_cast<std::uint16_t>(0x83 + BankBit(reg)), 0x00, 2, pair);
}

// Order is kept within a bank but not across banks: with 0x101 listed before 0x05, the pair for
// 0x05 is sent first. An empty list counts as success.
int Asic_WriteRegisters(const RegisterEntry* entries, std::int32_t count) {
    if (count < 1) {
        return 1;
    }
    // One pair buffer per bank; a full buffer (32 pairs) goes out at once.
    std::uint8_t pairs[2][kPairBufferBytes];
    std::size_t used[2] = {0, 0};
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint16_t reg = entries[i].reg & 0x1FF;
        const int bank = BankBit(reg) ? 1 : 0;
        g_registerShadow[reg].value = entries[i].value;
        pairs[bank][used[bank]++] = static_cast<std::uint8_t>(reg & 0xFF);
        pairs[bank][used[bank]++] = entries[i].value;
        // Pairs take two bytes and the size is even, so the fill level meets it exactly; 33
        // entries of one bank go out as 64 bytes, then 2.
        if (used[bank] == kPairBufferBytes) {
            if (!Usb_WriteControl(bank ? 0x183 : 0x83, 0x00, kPairBufferBytes, pairs[bank])) {
                return 0;
            }
            used[bank] = 0;
        }
    }
    for (int bank = 0; bank < 2; ++bank) {
        if (used[bank] > 0 &&
            !Usb_WriteControl(bank ? 0x183 : 0x83, 0x00, static_cast<std::uint16_t>(used[bank]),
                              pairs[bank])) {
            return 0;
        }
    }
    return 1;
}

// The value must fit the width, since it is shifted in without being masked. With shadow 0x0F,
// shift 6, width 2 and value 1, the mask is 0xC0 and 0x4F is written.
int Asic_WriteRegisterBits(std::uint16_t reg, std::uint8_t shift, std::uint8_t width,
                           std::uint8_t value) {
    std::uint8_t mask = 0;
    for (unsigned bit = shift; bit < static_cast<unsigned>(shift) + width && bit < 8; ++bit) {
        mask = static_cast<std::uint8_t>(mask | (1u << bit));
    }
    const std::uint8_t updated = static_cast<std::uint8_t>(
        (Asic_ShadowValue(reg) & static_cast<std::uint8_t>(~mask)) | static_cast<std::uint8_t>(value << shift));
    return Asic_WriteRegister(reg, updated);
}

// High byte goes to the lower register: 0x1234 at 0x80 puts 0x12 in 0x80 and 0x34 in 0x81. The
// second address wraps within the low bank.
int Asic_WriteRegister16(std::uint8_t reg, std::uint16_t value) {
    const RegisterEntry entries[2] = {{reg, static_cast<std::uint8_t>(value >> 8)},
                                      {static_cast<std::uint16_t>((reg + 1) & 0xFF),
                                       static_cast<std::uint8_t>(value)}};
    return Asic_WriteRegisters(entries, 2);
}

// Bits 24 to 31 of the value are dropped.
int Asic_WriteRegister24(std::uint8_t reg, std::uint32_t value) {
    const RegisterEntry entries[3] = {
        {reg, static_cast<std::uint8_t>(value >> 16)},
        {static_cast<std::uint16_t>((reg + 1) & 0xFF), static_cast<std::uint8_t>(value >> 8)},
        {static_cast<std::uint16_t>((reg + 2) & 0xFF), static_cast<std::uint8_t>(value)}};
    return Asic_WriteRegisters(entries, 3);
}

// The header must come first, as it announces the address and length of the bulk data that
// follows.
int Asic_WriteMemory(std::uint32_t address, const std::uint8_t* data, std::uint32_t length) {
    if (!SendHeader(0x01, address, length)) {
        return 0;
    }
    return Usb_BulkWrite(data, static_cast<std::int32_t>(length));
}

int Asic_ReadImageData(std::uint8_t* buffer, std::uint32_t length) {
    if (!SendHeader(0x00, 0x10000000u, length)) {
        return 0;
    }
    return Usb_BulkRead(buffer, static_cast<std::int32_t>(length));
}

int Asic_WriteAuxByte(std::uint8_t setting, std::uint8_t value) {
    return Usb_WriteControl(0x8C, setting, 1, &value);
}

// Register 0x51 takes the front-end register number, then 0x5D and 0x5E the value, high byte
// first. All three share a bank, so they travel in this order in one transfer.
int Asic_WriteAfeRegister(std::uint8_t afeRegister, std::uint16_t value) {
    const RegisterEntry entries[3] = {{0x51, afeRegister},
                                      {0x5D, static_cast<std::uint8_t>(value >> 8)},
                                      {0x5E, static_cast<std::uint8_t>(value)}};
    return Asic_WriteRegisters(entries, 3);
}

// Stops at the first failure, leaving the gains already written in place.
int Asic_SetAfeGains(std::uint8_t gain0, std::uint8_t gain1, std::uint8_t gain2) {
    return Asic_WriteAfeRegister(2, gain0) && Asic_WriteAfeRegister(3, gain1) &&
           Asic_WriteAfeRegister(4, gain2);
}

int Asic_SetAfeOffsets(std::uint16_t offset0, std::uint16_t offset1, std::uint16_t offset2) {
    return Asic_WriteAfeRegister(5, offset0) && Asic_WriteAfeRegister(6, offset1) &&
           Asic_WriteAfeRegister(7, offset2);
}

// Pass 0 or 1 only; a larger value would spill into the neighbouring bits.
int Asic_SetScanEnable(std::uint8_t on) { return Asic_WriteRegisterBits(0x01, 0, 1, on); }

int Asic_StartCommand() { return Asic_WriteRegister(0x0F, 0xFF); }
