// The gamma curve as the controller receives it: register settings, then three
// identical 512-byte tables of little-endian 16-bit entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "controller/asic.h"
#include "support/test_device_fixture.h"

namespace {

class GammaTest : public TestDeviceFixture {
protected:
    void SetUp() override {
        TestDeviceFixture::SetUp();
        OpenDevice();
    }

    // The entries of the table uploaded to one address.
    std::vector<std::uint16_t> Entries(std::uint32_t address) const {
        const auto bytes = device.LastMemoryWrite(address);
        std::vector<std::uint16_t> entries;
        // The bound i + 1 keeps a table of odd length from being read past its end.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            entries.push_back(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
        }
        return entries;
    }
};

// The expected values follow 65536 * ((i + 1) / 256)^(10 / 16), cut to a whole number. Entry 15 is
// 65536 * (1/16)^0.625 = 2^13.5 = 11585. Entry 255 would be 65536, which doesn't fit 16 bits, so
// it is 65535.
TEST_F(GammaTest, CurveForGamma16) {
    ASSERT_EQ(Asic_WriteGammaTable(16), 1);
    ASSERT_EQ(device.memoryWrites.size(), 3u);
    EXPECT_EQ(device.memoryWrites[0].address, 0x01000000u);
    // The addresses are 0x200 = 512 bytes apart, one table's size, so the three tables lie back to
    // back.
    EXPECT_EQ(device.memoryWrites[1].address, 0x01000200u);
    EXPECT_EQ(device.memoryWrites[2].address, 0x01000400u);
    for (const auto& write : device.memoryWrites) {
        ASSERT_EQ(write.data.size(), 512u);
        EXPECT_EQ(write.data, device.memoryWrites[0].data);
    }
    const auto entries = Entries(0x01000000);
    ASSERT_EQ(entries.size(), 256u);
    const std::pair<std::size_t, std::uint16_t> samples[] = {
        {0, 2048},    {1, 3158},    {15, 11585},  {63, 27554},
        {127, 42494}, {191, 54751}, {254, 65375}, {255, 65535},
    };
    for (const auto& [i, value] : samples) {
        EXPECT_EQ(entries[i], value) << "entry " << i;
    }
    // Little-endian on the wire: entry 0 = 2048 = 0x0800.
    EXPECT_EQ(device.memoryWrites[0].data[0], 0x00);
    EXPECT_EQ(device.memoryWrites[0].data[1], 0x08);
    // Strictly rising, so no two input levels share an output value, also between the entries
    // sampled above.
    for (std::size_t i = 1; i < entries.size(); ++i) {
        EXPECT_GT(entries[i], entries[i - 1]) << "entry " << i;
    }
}

TEST_F(GammaTest, Gamma10IsLinearWithTheLastEntryFull) {
    ASSERT_EQ(Asic_WriteGammaTable(10), 1);
    const auto entries = Entries(0x01000400);
    ASSERT_EQ(entries.size(), 256u);
    // Stops before the last entry: 254 gives 65280, but 255 would give 65536 and is checked on its
    // own as 0xFFFF.
    for (std::size_t i = 0; i < 255; ++i) {
        EXPECT_EQ(entries[i], 256 * (i + 1)) << "entry " << i;
    }
    EXPECT_EQ(entries[255], 0xFFFF);
    EXPECT_EQ(device.LastMemoryWrite(0x01000000), device.LastMemoryWrite(0x01000400));
    EXPECT_EQ(device.LastMemoryWrite(0x01000200), device.LastMemoryWrite(0x01000400));
}

TEST_F(GammaTest, RegistersAreSetBeforeTheTables) {
    for (const std::uint16_t reg : {0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xBD, 0xBE}) {
        // 0x33 differs from the 0 and 7 expected below, so the shadow can't already hold a value
        // that is about to be written.
        g_registerShadow[reg].value = 0x33;
    }
    ASSERT_EQ(Asic_WriteGammaTable(22), 1);
    const std::vector<std::pair<std::uint16_t, std::uint8_t>> expected = {
        {0xC5, 0}, {0xC6, 0}, {0xC7, 0}, {0xC8, 0}, {0xC9, 0}, {0xCA, 0}, {0xBD, 0}, {0xBE, 7}};
    EXPECT_EQ(device.registerWrites, expected);
    // Five control writes of registers, then header + bulk per table.
    const auto& t = device.transfers;
    // Eight registers go out in five transfers, so some carry more than one. The other six are a
    // header and a bulk transfer for each of the three tables.
    ASSERT_EQ(t.size(), 5u + 6u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(t[i].value, 0x83) << i;
    }
    EXPECT_EQ(t[5].value, 0x82);
    EXPECT_EQ(t[6].kind, TransferKind::BulkOut);
    EXPECT_EQ(Entries(0x01000200).back(), 0xFFFF);
    // The shadow has to follow the write, from the 0x33 set above to 7.
    EXPECT_EQ(Asic_ShadowValue(0xBE), 7);
}

TEST_F(GammaTest, StopsAtTheFirstFailedWrite) {
    // 0xC5 to 0xCA take the first three control transfers, so the fourth is 0xBD. 0xBE and the
    // tables come after it and must not be sent.
    device.FailNth(TransferKind::ControlOut, 4);  // register 0xBD
    EXPECT_EQ(Asic_WriteGammaTable(16), 0);
    EXPECT_TRUE(device.memoryWrites.empty());
    EXPECT_TRUE(device.WritesTo(0xBE).empty());

    device.ClearRecord();
    // The failed transfer is counted as an attempt but leaves no memory write: two bulk transfers,
    // one table stored, and the third never tried.
    device.FailNth(TransferKind::BulkOut, 2);  // the second table
    EXPECT_EQ(Asic_WriteGammaTable(16), 0);
    EXPECT_EQ(device.memoryWrites.size(), 1u);
    EXPECT_EQ(device.Count(TransferKind::BulkOut), 2);
}

TEST_F(GammaTest, NoCurveForAnExponentOfZeroOrBelow) {
    EXPECT_EQ(Asic_WriteGammaTable(0), 0);
    EXPECT_EQ(Asic_WriteGammaTable(-16), 0);
    // The exponent is refused before anything is sent, so not even the registers change.
    EXPECT_TRUE(device.transfers.empty());
}

}  // namespace
