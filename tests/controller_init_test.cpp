// Controller initialisation through the test device: the power-on registers
// and front end, clocks, shading memory layout, linear gamma and failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "controller/asic.h"
#include "support/test_device_fixture.h"

namespace {

// Each test begins with an open test device and the 1200 dpi sensor mode. The mode has to be set
// before Asic_Initialize, which derives the shading layout from it; a test that wants 2400
// overwrites it first.
class ControllerInitTest : public TestDeviceFixture {
protected:
    void SetUp() override {
        TestDeviceFixture::SetUp();
        g_sensorDpi = 1200;
        // Values no initialisation leaves, so the test sees what it sets.
        g_clockRatio = 1.0f;
        g_baseDpi = 0;
        g_shadingGainUnity = 0;
        g_shadingAddress[0] = g_shadingAddress[1] = g_shadingAddress[2] = 0;
        g_shadingUnits = 0;
        OpenDevice();
    }
};

TEST_F(ControllerInitTest, PowerOnTableGoesOutInThreeFullTransfersAndOneOf42Bytes) {
    ASSERT_EQ(Asic_Initialize(), 1);
    const auto writes = device.OfKind(TransferKind::ControlOut);
    ASSERT_GE(writes.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(writes[i].value, 0x83);
        // Three transfers of 64 bytes and one of 42 make 234 bytes, which is 117 rows of a
        // register number and its value.
        EXPECT_EQ(writes[i].length, i < 3 ? 64u : 42u);
    }
    // Rows in table order, 0x33 before 0x32; a sample of values.
    ASSERT_GE(device.registerWrites.size(), 117u);
    // The index counts rows from 0, so 116 is the last of the 117. Because position is checked
    // together with content, a row added, dropped or swapped in the table shows up in the samples
    // after it.
    struct Row {
        std::size_t index;
        std::uint16_t reg;
        std::uint8_t value;
    };
    const Row rows[] = {{0, 0x01, 0x00},  {1, 0x02, 0x78},   {9, 0x0B, 0x8A},   {41, 0x33, 0x0F},
                        {42, 0x32, 0x69}, {52, 0x52, 0x0B},  {67, 0x7E, 0x55},  {83, 0x8F, 0xA0},
                        {96, 0xA1, 0x90}, {102, 0xA7, 0xF0}, {114, 0xB9, 0x00}, {116, 0xBE, 0x00}};
    for (const Row& row : rows) {
        EXPECT_EQ(device.registerWrites[row.index].first, row.reg) << "row " << row.index;
        EXPECT_EQ(device.registerWrites[row.index].second, row.value) << "row " << row.index;
    }
}

TEST_F(ControllerInitTest, LeavesTheBaseStateIn1200Dpi) {
    ASSERT_EQ(Asic_Initialize(), 1);

    const std::vector<std::pair<std::uint8_t, std::uint16_t>> afe = {
        {0, 0x68}, {1, 0x08}, {2, 0x2F}, {3, 0x2F}, {4, 0x2F}, {5, 0}, {6, 0}, {7, 0}};
    EXPECT_EQ(device.afeWrites, afe);

    // The power-on row left 0x8A here. Later steps replace both fields: the low five bits become
    // 0x0C, and bits 5 to 7 become 3, the code for a controller clock of 48, which also explains
    // 0x0D and the ratio 0.25 below.
    EXPECT_EQ(Asic_ShadowValue(0x0B), 0x6C);
    EXPECT_EQ(device.registers[0x0B], 0x6C);
    EXPECT_EQ(device.aux[0x10], 0x0D);
    EXPECT_EQ(device.aux[0x13], 0x0D);
    EXPECT_EQ(g_clockRatio, 0.25f);

    const std::uint8_t reg08 = Asic_ShadowValue(0x08);
    EXPECT_EQ(reg08 & 0x82, 0);
    EXPECT_EQ(reg08 & 0x40, 0x40);
    EXPECT_EQ(Asic_ShadowValue(0x14), 0x30);  // bit 0 clear: reference clock 12
    EXPECT_EQ(Asic_ShadowValue(0x06), 0x10);  // bits 5-7 = 0
    EXPECT_EQ(Asic_ShadowValue(0x0D), 0x02);
    EXPECT_EQ(Asic_ShadowValue(0x34), 0x00);
    EXPECT_EQ(Asic_ShadowValue(0x35), 0x7E);  // bit 0 cleared, bit 1 set

    EXPECT_EQ(g_baseDpi, 1200u);
    EXPECT_EQ(g_shadingGainUnity, 0x4000u);
    // The three registers hold block numbers in units of 0x2000 bytes: 10 x 0x2000 = 0x14000,
    // which is the offset of the first address from 0x10000000. Steps of 8 blocks put the channels
    // 0x10000 bytes apart, so registers and addresses must change together.
    EXPECT_EQ(device.registers[0xD0], 10);
    EXPECT_EQ(device.registers[0xD1], 18);
    EXPECT_EQ(device.registers[0xD2], 26);
    EXPECT_EQ(g_shadingAddress[0], 0x10014000u);
    EXPECT_EQ(g_shadingAddress[1], 0x10024000u);
    EXPECT_EQ(g_shadingAddress[2], 0x10034000u);
    EXPECT_EQ(g_shadingUnits, 96u);

    // Linear gamma: three identical 512-byte tables and their registers.
    for (std::uint16_t reg = 0xC5; reg <= 0xCA; ++reg) {
        EXPECT_EQ(device.registerWriteCount[reg], 1) << reg;
        EXPECT_EQ(device.registers[reg], 0) << reg;
    }
    EXPECT_EQ(Asic_ShadowValue(0xBD), 0x00);
    // The power-on table wrote 0x00 to this register, so the 0x07 comes from the gamma step.
    EXPECT_EQ(Asic_ShadowValue(0xBE), 0x07);
    ASSERT_EQ(device.memoryWrites.size(), 3u);
    const std::uint32_t addresses[3] = {0x01000000, 0x01000200, 0x01000400};
    for (int k = 0; k < 3; ++k) {
        const auto& write = device.memoryWrites[k];
        EXPECT_EQ(write.address, addresses[k]);
        ASSERT_EQ(write.data.size(), 512u);
        EXPECT_EQ(write.data, device.memoryWrites[0].data);
    }
    const auto& gamma = device.memoryWrites[0].data;
    // Entries are 16 bits, low byte first, and entry i is (i + 1) x 256. The last would be 65536,
    // which does not fit, so it is held at 0xFFFF.
    const auto entry = [&gamma](int i) { return gamma[2 * i] | (gamma[2 * i + 1] << 8); };
    EXPECT_EQ(entry(0), 256);
    EXPECT_EQ(entry(1), 512);
    EXPECT_EQ(entry(127), 128 * 256);
    EXPECT_EQ(entry(254), 0xFF00);
    EXPECT_EQ(entry(255), 0xFFFF);
}

TEST_F(ControllerInitTest, ShadingLayoutFollowsTheSensorMode) {
    g_sensorDpi = 2400;
    ASSERT_EQ(Asic_Initialize(), 1);
    EXPECT_EQ(g_baseDpi, 2400u);
    EXPECT_EQ(device.registers[0xD0], 10);
    // At 2400 dpi each channel takes 16 blocks instead of 8, while the first still starts at block
    // 10: 10, 26, 42. Twice the space goes with twice the units, 192 against 96.
    EXPECT_EQ(device.registers[0xD1], 26);
    EXPECT_EQ(device.registers[0xD2], 42);
    EXPECT_EQ(g_shadingAddress[0], 0x10014000u);
    EXPECT_EQ(g_shadingAddress[1], 0x10034000u);
    EXPECT_EQ(g_shadingAddress[2], 0x10054000u);
    EXPECT_EQ(g_shadingUnits, 192u);

    // A later change of the mode leaves the layout alone.
    g_sensorDpi = 1200;
    EXPECT_EQ(g_baseDpi, 2400u);
    EXPECT_EQ(g_shadingUnits, 192u);
}

TEST_F(ControllerInitTest, FailedPowerOnTableStopsBeforeTheFrontEnd) {
    device.FailNth(TransferKind::ControlOut, 1);
    EXPECT_EQ(Asic_Initialize(), 0);
    EXPECT_TRUE(device.afeWrites.empty());
    // The sequence stops at the failing transfer itself: the remaining three parts of the table
    // are not sent, and neither the front end nor the gamma upload is started.
    EXPECT_EQ(device.Count(TransferKind::ControlOut), 1);
    EXPECT_EQ(device.Count(TransferKind::BulkOut), 0);
}

// The nth control write of the sequence fails: every step ends the
// initialisation there, the settling writes, block numbers and final bits too.
TEST_F(ControllerInitTest, EveryFailedStepEndsTheSequence) {
    struct Case {
        // Counted from 1 over all control writes, with the four table transfers first. Adding or
        // removing a write in the initialisation shifts every later number, so this list has to be
        // renumbered with it.
        int failingWrite;
        const char* step;
    };
    const Case cases[] = {
        {3, "power-on table"},      {7, "front end"},           {13, "register 0x0B low field"},
        {15, "register 0x08"},      {16, "clock register"},     {17, "aux 0x10"},
        {18, "aux 0x13"},           {20, "register 0x06"},      {21, "register 0x0D"},
        {22, "register 0x08 bit 6"}, {24, "shading block"},      {27, "gamma register"},
        {30, "register 0xBE"},      {32, "gamma header"},       {34, "register 0x34"},
        {37, "register 0x35 bit 1"},
    };
    for (const Case& c : cases) {
        // A new device for each case starts its transfer count at zero, which the failure number
        // depends on.
        TestDevice fresh;
        Usb_CloseDevice();
        Usb_InstallTestDevice(&fresh);
        ASSERT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
        fresh.FailNth(TransferKind::ControlOut, c.failingWrite);
        EXPECT_EQ(Asic_Initialize(), 0) << c.step;
        // Equality means that no further control write follows the failing one, not even to undo
        // earlier steps.
        EXPECT_EQ(fresh.Count(TransferKind::ControlOut), c.failingWrite) << c.step;
        Usb_CloseDevice();
        // The fixture's device goes back in before fresh is destroyed at the end of the pass;
        // otherwise the transport would keep a pointer to a dead object.
        Usb_InstallTestDevice(&device);
    }
}

TEST_F(ControllerInitTest, FailedGammaUploadFails) {
    // Of the three gamma tables the first is stored, the second fails and the third is not sent.
    // Register 0x34 is set after the upload, so its single write shows that the sequence ended
    // there.
    device.FailNth(TransferKind::BulkOut, 2);
    EXPECT_EQ(Asic_Initialize(), 0);
    EXPECT_EQ(device.memoryWrites.size(), 1u);
    EXPECT_EQ(device.registerWriteCount[0x34], 1);  // only its power-on row
}

TEST_F(ControllerInitTest, ControllerClockSetsRatioCodeAndAuxSetting) {
    struct Case {
        std::uint32_t clock;
        float ratio;
        std::uint8_t reg0B;
        std::uint8_t aux;
    };
    // The ratio is 12 divided by the clock: 12 / 48 = 0.25. The row number is the code in bits 5
    // to 7, so 48, row 3, gives 0x60 over the kept 0x0C, and the aux value is 0x0A plus the same
    // number.
    const Case cases[] = {{24, 0.5f, 0x0C, 0x0A}, {30, 0.4f, 0x2C, 0x0B}, {40, 0.3f, 0x4C, 0x0C},
                          {48, 0.25f, 0x6C, 0x0D}, {60, 0.2f, 0x8C, 0x0E}, {80, 0.15f, 0xAC, 0x0F}};
    device.FailNth(TransferKind::ControlOut, 1);
    EXPECT_EQ(Asic_SetControllerClock(48), 0);
    EXPECT_EQ(device.Count(TransferKind::ControlOut), 1);  // no aux write after the failure

    for (const Case& c : cases) {
        // The seed puts 7 in bits 5 to 7, a code that no row uses, so a field left unwritten
        // cannot pass for a correct one.
        Asic_WriteRegister(0x0B, 0xEC);  // bits 5-7 replaced, bits 0-4 kept
        ASSERT_EQ(Asic_SetControllerClock(c.clock), 1) << c.clock;
        EXPECT_EQ(g_clockRatio, c.ratio) << c.clock;
        EXPECT_EQ(device.registers[0x0B], c.reg0B) << c.clock;
        EXPECT_EQ(device.aux[0x10], c.aux) << c.clock;
    }

    device.ClearRecord();
    // A clock outside the list is refused before anything is sent, and the ratio keeps the 0.15 of
    // the last accepted clock, 80.
    EXPECT_EQ(Asic_SetControllerClock(50), 0);
    EXPECT_EQ(g_clockRatio, 0.15f);
    EXPECT_TRUE(device.transfers.empty());

}

}  // namespace
