// Shading entries, table layout with and without gap words, and the uploads.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "calibration/calibration.h"
#include "controller/asic.h"
#include "support/test_device_fixture.h"

namespace {

// Checks shading data at three levels: the gain and dark pair of one position, the byte layout of
// a whole table, and the transfer of tables to the device. The layout tests read tables back as
// little-endian 16-bit words through Word, where an entry is a dark word followed by a gain word.
// The result depends on two globals that SetUp presets, the unity gain and the shadow of register
// 0x06, so a test that needs other values must set them before building.
std::uint16_t Word(const std::vector<std::uint8_t>& table, std::size_t word) {
    return static_cast<std::uint16_t>(table[2 * word] | (table[2 * word + 1] << 8));
}

class CalibShading : public TestDeviceFixture {
protected:
    void SetUp() override {
        TestDeviceFixture::SetUp();
        g_shadingGainUnity = 0x4000;
        g_shadingAddress[0] = 0x00100000;
        g_shadingAddress[1] = 0x00200000;
        g_shadingAddress[2] = 0x00300000;
        SetTableMode(0);
    }
    // Bits 5-7 of register 0x06 as last written; other bits set to show they do not matter.
    static void SetTableMode(std::uint8_t mode) {
        // The mode lands in bits 5 to 7 above five set bits: mode 2 gives 0x5F, mode 3 gives 0x7F.
        g_registerShadow[0x06].value = static_cast<std::uint8_t>((mode << 5) | 0x1F);
    }

};

// The gain is unity x 61440 / (white - dark), rounded down and held at 65535. For 15361 and 0 that
// is 1006632960 / 15361 = 65531.7, so 65531. A span of zero or less counts as 1, which avoids a
// division by zero and ends at the clamp.
TEST_F(CalibShading, GainScalesTheSpanTo61440AndClamps) {
    struct Case {
        std::uint32_t unity;
        std::uint16_t white;
        std::uint16_t dark;
        std::uint16_t gain;
    };
    for (const Case c : {
             Case{0x4000, 61540, 100, 0x4000},  // span 61440: unity
             Case{0x4000, 15365, 5, 65535},     // span 15360: 65536 clamps
             Case{0x4000, 15361, 0, 65531},
             Case{0x4000, 700, 700, 65535},     // no span: taken as 1
             Case{0x4000, 300, 65535, 65535},   // white below dark
             Case{0x4000, 65535, 0, 15360},     // 1006632960 / 65535, remainder dropped
             Case{0x2000, 61440, 0, 0x2000},
             Case{0x2000, 30720, 0, 0x4000},
         }) {
        g_shadingGainUnity = c.unity;
        const ShadingEntry entry = Calib_MakeShadingEntry(c.white, c.dark);
        EXPECT_EQ(entry.gain, c.gain) << c.white << " " << c.dark;
        EXPECT_EQ(entry.dark, c.dark);
    }
}

// The first 256-word block holds 120 entries, later ones 126, and the last is not padded. For 3888
// positions: 120 + 29 x 126 leaves 114, so 30 x 256 + 2 x 114 = 7908 words, or 15816 bytes.
TEST_F(CalibShading, TableLengthsWithGaps) {
    struct Case {
        std::uint16_t positions;
        std::size_t bytes;
    };
    for (const Case c : {Case{3888, 15816}, Case{7776, 31616}, Case{15552, 63216}, Case{31104, 126408}}) {
        const std::vector<std::uint16_t> white(c.positions, 50000), dark(c.positions, 1000);
        std::vector<std::uint8_t> table;
        ASSERT_EQ(Calib_BuildShadingTable(white.data(), dark.data(), c.positions, 6, &table), 1);
        EXPECT_EQ(table.size(), c.bytes) << c.positions;
    }
}

TEST_F(CalibShading, EntriesSkipTheLastFourWordsOfEveryBlock) {
    std::vector<std::uint16_t> white(300), dark(300);
    for (std::uint16_t p = 0; p < 300; ++p) {
        // Dark values start at 1 so that no entry can pass for a zero gap word, and the constant
        // span of 61440 makes every gain 0x4000.
        dark[p] = static_cast<std::uint16_t>(p + 1);
        white[p] = static_cast<std::uint16_t>(p + 1 + 61440);
    }
    std::vector<std::uint8_t> table;
    ASSERT_EQ(Calib_BuildShadingTable(white.data(), dark.data(), 300, 6, &table), 1);
    // 120 entries in words 12 .. 251, 126 in 256 .. 507, the last 54 from 512.
    ASSERT_EQ(table.size(), 2u * (512 + 2 * 54));
    for (std::size_t w = 0; w < 12; ++w) {
        EXPECT_EQ(Word(table, w), 0) << w;
    }
    for (std::size_t w : {252u, 253u, 254u, 255u, 508u, 509u, 510u, 511u}) {
        EXPECT_EQ(Word(table, w), 0) << w;
    }
    // The argument 6 reserves six two-word entries, so data starts at word 12 and the first block
    // has room for (252 - 12) / 2 = 120 positions. Position 120 therefore jumps to word 256 and
    // position 246 to word 512.
    const auto wordOf = [](std::size_t p) {
        return p < 120 ? 12 + 2 * p : p < 246 ? 256 + 2 * (p - 120) : 512 + 2 * (p - 246);
    };
    for (std::size_t p = 0; p < 300; ++p) {
        ASSERT_EQ(Word(table, wordOf(p)), p + 1) << p;
        ASSERT_EQ(Word(table, wordOf(p) + 1), 0x4000) << p;
    }
}

TEST_F(CalibShading, TableMode2PacksEntriesWithoutGaps) {
    SetTableMode(2);
    std::vector<std::uint16_t> white(3888), dark(3888);
    for (std::uint16_t p = 0; p < 3888; ++p) {
        dark[p] = p;
        white[p] = static_cast<std::uint16_t>(p + 61440);
    }
    std::vector<std::uint8_t> table;
    ASSERT_EQ(Calib_BuildShadingTable(white.data(), dark.data(), 3888, 6, &table), 1);
    // Twelve leading words and 3888 two-word entries make 7788 words. The gapped table is 240
    // bytes longer: 30 gaps of four words.
    ASSERT_EQ(table.size(), 15576u);
    for (std::size_t p = 0; p < 3888; ++p) {
        ASSERT_EQ(Word(table, 12 + 2 * p), p);
    }
    // Mode 3 shares a set bit with mode 2 yet brings the gaps back, so the mode must be compared
    // as a whole. The reused vector must also be replaced, not appended to.
    SetTableMode(3);
    ASSERT_EQ(Calib_BuildShadingTable(white.data(), dark.data(), 3888, 6, &table), 1);
    EXPECT_EQ(table.size(), 15816u);
}

TEST_F(CalibShading, ColorUploadWritesOneTablePerPlaneThenClearsRegister01Bit1) {
    OpenDevice();
    g_registerShadow[0x01].value = 0x03;
    const std::uint16_t count = 400;
    std::vector<std::uint16_t> white[3], dark[3];
    for (int k = 0; k < 3; ++k) {
        // White minus dark is 61439 in every plane, so the gains agree and only the dark words 1,
        // 11 and 21 reveal a swapped plane.
        white[k].assign(count, static_cast<std::uint16_t>(61440 + 10 * k));
        dark[k].assign(count, static_cast<std::uint16_t>(10 * k + 1));
    }
    ASSERT_EQ(Calib_UploadColorShading(white[0].data(), white[1].data(), white[2].data(), dark[0].data(),
                                       dark[1].data(), dark[2].data(), count, 6),
              1);
    ASSERT_EQ(device.memoryWrites.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(device.memoryWrites[k].address, g_shadingAddress[k]);
        std::vector<std::uint8_t> expected;
        ASSERT_EQ(Calib_BuildShadingTable(white[k].data(), dark[k].data(), count, 6, &expected), 1);
        EXPECT_EQ(device.memoryWrites[k].data, expected);
        EXPECT_EQ(Word(device.memoryWrites[k].data, 12), 10 * k + 1);
    }
    EXPECT_EQ(device.WritesTo(0x01), std::vector<std::uint8_t>{0x01});
}

TEST_F(CalibShading, FailedTableWriteStopsTheUpload) {
    OpenDevice();
    const std::vector<std::uint16_t> white(100, 60000), dark(100, 100);
    // The second bulk write carries the second table: the first is already stored, the third is
    // never sent, and register 0x01 stays unwritten.
    device.FailNth(TransferKind::BulkOut, 2);
    EXPECT_EQ(Calib_UploadColorShading(white.data(), white.data(), white.data(), dark.data(), dark.data(),
                                       dark.data(), 100, 6),
              0);
    EXPECT_EQ(device.memoryWrites.size(), 1u);
    EXPECT_TRUE(device.WritesTo(0x01).empty());
}

TEST_F(CalibShading, GrayUploadWritesOneTableToTheFirstAddress) {
    OpenDevice();
    // Only bit 1 is set beforehand, so clearing it must write 0x00.
    g_registerShadow[0x01].value = 0x02;
    const std::vector<std::uint16_t> white(3888, 20000), dark(3888, 4000);
    ASSERT_EQ(Calib_UploadGrayShading(white.data(), dark.data(), 3888, 6), 1);
    ASSERT_EQ(device.memoryWrites.size(), 1u);
    EXPECT_EQ(device.memoryWrites[0].address, g_shadingAddress[0]);
    EXPECT_EQ(device.memoryWrites[0].data.size(), 15816u);
    EXPECT_EQ(device.WritesTo(0x01), std::vector<std::uint8_t>{0x00});
}

}  // namespace
