// Shading tables: per-position dark level and gain built from the white and
// dark references, written into the controller's shading memory.
#include <algorithm>
#include <exception>

#include "calibration/calibration.h"
#include "controller/asic.h"

namespace {

// Converts white and dark references into shading tables and writes them to the controller. Each
// position becomes a dark word followed by a gain word, laid out with or without block gaps as
// register 0x06 dictates. Colour uploads one table per channel, gray a single one at the first
// address; register 0x01 is written last, once the tables have gone through.
constexpr std::uint32_t kTargetSpan = 61440;
constexpr std::uint32_t kBlockWords = 256;
constexpr std::uint32_t kBlockDataWords = 252;  // the last 4 words of a block are a gap

// Bits 5-7 of register 0x06 at 2 pack the entries without gaps.
bool TableHasGaps() { return ((Asic_ShadowValue(0x06) >> 5) & 0x07) != 2; }

// Word index after `count` entries starting at word `start`.
std::uint64_t EndWord(std::uint64_t start, std::uint32_t count, bool gaps) {
    // Must step exactly like the fill loop in Calib_BuildShadingTable, which relies on this
    // length. From word 12, 120 entries reach word 252 and the index jumps to 256.
    std::uint64_t word = start;
    for (std::uint32_t p = 0; p < count; ++p) {
        word += 2;
        if (gaps && word % kBlockWords == kBlockDataWords) {
            word += kBlockWords - kBlockDataWords;
        }
    }
    return word;
}

void PutWord(std::uint8_t* table, std::uint64_t word, std::uint16_t value) {
    table[2 * word] = static_cast<std::uint8_t>(value);
    table[2 * word + 1] = static_cast<std::uint8_t>(value >> 8);
}

int UploadTable(std::uint32_t address, const std::uint16_t* white, const std::uint16_t* dark,
                std::uint16_t count, std::int32_t leadInEntries) {
    std::vector<std::uint8_t> table;
    if (!Calib_BuildShadingTable(white, dark, count, leadInEntries, &table)) {
        return 0;
    }
    return Asic_WriteMemory(address, table.data(), static_cast<std::uint32_t>(table.size()));
}

}  // namespace

ShadingEntry Calib_MakeShadingEntry(std::uint16_t white, std::uint16_t dark) {
    // White at or below dark counts as a span of 1, which avoids a division by zero and an
    // unsigned wrap.
    const std::uint32_t span = white > dark ? static_cast<std::uint32_t>(white - dark) : 1u;
    // The gain is inversely proportional to the span: 61440 gives exactly g_shadingGainUnity,
    // 30720 twice that. Results too large for 16 bits are capped at 0xFFFF.
    const std::uint32_t gain = g_shadingGainUnity * kTargetSpan / span;
    return ShadingEntry{dark, static_cast<std::uint16_t>(std::min<std::uint32_t>(gain, 0xFFFF))};
}

int Calib_BuildShadingTable(const std::uint16_t* white, const std::uint16_t* dark,
                            std::uint16_t count, std::int32_t leadInEntries,
                            std::vector<std::uint8_t>* table) {
    if (leadInEntries < 0 || (count > 0 && (white == nullptr || dark == nullptr))) {
        return 0;
    }
    // Read once, so the length calculation and the fill use the same layout.
    const bool gaps = TableHasGaps();
    const std::uint64_t start = 2 * static_cast<std::uint64_t>(leadInEntries);
    const std::uint64_t words = EndWord(start, count, gaps);
    // The controller's table room, or the table's own length if that is larger.
    const std::uint64_t room = 2 * (static_cast<std::uint64_t>(count) * 1536 / 252) + 512;
    try {
        // The zero fill supplies the lead-in entries and the gap words, which the loop below
        // skips.
        table->assign(static_cast<std::size_t>(std::max(room, 2 * words)), 0);
    } catch (const std::exception&) {
        return 0;
    }
    std::uint64_t word = start;
    for (std::uint32_t p = 0; p < count; ++p) {
        const ShadingEntry entry = Calib_MakeShadingEntry(white[p], dark[p]);
        PutWord(table->data(), word, entry.dark);
        PutWord(table->data(), word + 1, entry.gain);
        word += 2;
        if (gaps && word % kBlockWords == kBlockDataWords) {
            word += kBlockWords - kBlockDataWords;
        }
    }
    // Cuts the table to the words laid out. 3888 positions with 6 lead-in entries and gaps end at
    // word 7908, so 15816 of the 47908 bytes reserved remain.
    table->resize(static_cast<std::size_t>(2 * word));
    return 1;
}

int Calib_UploadColorShading(const std::uint16_t* white0, const std::uint16_t* white1,
                             const std::uint16_t* white2, const std::uint16_t* dark0,
                             const std::uint16_t* dark1, const std::uint16_t* dark2,
                             std::uint16_t count, std::int32_t leadInEntries) {
    const std::uint16_t* white[3] = {white0, white1, white2};
    const std::uint16_t* dark[3] = {dark0, dark1, dark2};
    for (int k = 0; k < 3; ++k) {
        // A failed table ends the upload before register 0x01 is written.
        if (!UploadTable(g_shadingAddress[k], white[k], dark[k], count, leadInEntries)) {
            return 0;
        }
    }
    return Asic_WriteRegisterBits(0x01, 1, 1, 0);
}

int Calib_UploadGrayShading(const std::uint16_t* white, const std::uint16_t* dark,
                            std::uint16_t count, std::int32_t leadInEntries) {
    if (!UploadTable(g_shadingAddress[0], white, dark, count, leadInEntries)) {
        return 0;
    }
    return Asic_WriteRegisterBits(0x01, 1, 1, 0);
}
