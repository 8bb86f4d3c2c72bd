// Register access through the test device: reads with acknowledgement,
// batches per bank, bit fields through the shadow, memory and front end.
#include <gtest/gtest.h>

#include <vector>

#include "controller/asic.h"
#include "support/test_device_fixture.h"

namespace {

// Makes Asic_* calls on an opened test device, then checks the control transfers it recorded, the
// registers it holds and the shadow copy kept by the library. Failures are injected by ordinal
// with FailNth, whose count runs from the start of a test and is not restarted by ClearRecord, so
// adding or removing a transfer shifts the later ordinals. Calls return 1 for success and 0 for
// failure.
class RegistersTest : public TestDeviceFixture {
protected:
    void SetUp() override {
        TestDeviceFixture::SetUp();
        OpenDevice();
    }
};

TEST_F(RegistersTest, ReadUsesBankAndIndexAndChecksTheAcknowledgement) {
    device.ScriptRegister8(0x101, {0x19});
    std::uint8_t value = 0;
    ASSERT_EQ(Asic_ReadRegister(0x101, &value), 1);
    EXPECT_EQ(value, 0x19);
    const auto reads = device.OfKind(TransferKind::ControlIn);
    ASSERT_EQ(reads.size(), 1u);
    // Register 0x101 is split in two: its bank, 1, becomes bit 8 of the request value (0x18E) and
    // its low byte, 0x01, the high byte of the index (0x0122). The two bytes read are the
    // register's value and the acknowledgement.
    EXPECT_EQ(reads[0].value, 0x18E);
    EXPECT_EQ(reads[0].index, 0x0122);
    EXPECT_EQ(reads[0].length, 2u);

    device.acknowledge = 0x54;
    // 0x77 and 0x1111 are markers: a refused acknowledgement has to leave the caller's variable as
    // it was, for one byte and for four.
    value = 0x77;
    EXPECT_EQ(Asic_ReadRegister(0x03, &value), 0);
    EXPECT_EQ(value, 0x77);
    std::uint32_t wide = 0x1111;
    EXPECT_EQ(Asic_ReadRegister32(0x102, &wide), 0);
    EXPECT_EQ(wide, 0x1111u);

    device.acknowledge = 0x55;
    // Three control reads went before, the two refused ones included, so the fourth is the next
    // call.
    device.FailNth(TransferKind::ControlIn, 4);
    EXPECT_EQ(Asic_ReadRegister(0x03, &value), 0);
    EXPECT_EQ(value, 0x77);
}

TEST_F(RegistersTest, Read32IsMostSignificantFirst) {
    device.ScriptRegister(0x102, {{0x00, 0x00, 0x12, 0x34}});
    std::uint32_t value = 0;
    ASSERT_EQ(Asic_ReadRegister32(0x102, &value), 1);
    EXPECT_EQ(value, 0x1234u);
    const auto read = device.OfKind(TransferKind::ControlIn).at(0);
    EXPECT_EQ(read.value, 0x18E);
    EXPECT_EQ(read.index, 0x0222);
    // Four data bytes and the acknowledgement.
    EXPECT_EQ(read.length, 5u);
}

TEST_F(RegistersTest, BatchSplitsAtThirtyTwoPairsAndSendsLowBankFirst) {
    std::vector<RegisterEntry> entries;
    // 33 pairs are one more than a transfer holds: 32 pairs fill 64 bytes, and the last, register
    // 0x40 + 32 = 0x60 with value 32, travels alone.
    for (std::uint16_t i = 0; i < 33; ++i) {
        entries.push_back({static_cast<std::uint16_t>(0x40 + i), static_cast<std::uint8_t>(i)});
    }
    ASSERT_EQ(Asic_WriteRegisters(entries.data(), 33), 1);
    auto writes = device.OfKind(TransferKind::ControlOut);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].length, 64u);
    EXPECT_EQ(writes[1].length, 2u);
    EXPECT_EQ(writes[1].data, (std::vector<std::uint8_t>{0x60, 32}));

    device.ClearRecord();
    // The banks alternate and bank 1 comes first, so the result shows the sorting: one transfer
    // for each bank, bank 0 ahead, the given order kept inside each. The data holds only low
    // bytes, 0x1A0 as 0xA0; the bank is in the request value.
    const RegisterEntry mixed[] = {{0x1A0, 1}, {0x10, 2}, {0x1A1, 3}, {0x11, 4}};
    ASSERT_EQ(Asic_WriteRegisters(mixed, 4), 1);
    writes = device.OfKind(TransferKind::ControlOut);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].value, 0x83);
    EXPECT_EQ(writes[0].data, (std::vector<std::uint8_t>{0x10, 2, 0x11, 4}));
    EXPECT_EQ(writes[1].value, 0x183);
    EXPECT_EQ(writes[1].data, (std::vector<std::uint8_t>{0xA0, 1, 0xA1, 3}));
    EXPECT_EQ(Asic_ShadowValue(0x1A1), 3);

    // An empty batch succeeds without a transfer, so the count stays at the two from before.
    EXPECT_EQ(Asic_WriteRegisters(mixed, 0), 1);
    EXPECT_EQ(device.OfKind(TransferKind::ControlOut).size(), 2u);
}

TEST_F(RegistersTest, FailedWritesStopTheBatchButKeepTheShadow) {
    std::vector<RegisterEntry> entries;
    // 40 entries need two transfers, registers 0 to 31 and 32 to 39; the first one fails.
    for (std::uint16_t i = 0; i < 40; ++i) {
        entries.push_back({i, 0xA5});
    }
    device.FailNth(TransferKind::ControlOut, 1);
    EXPECT_EQ(Asic_WriteRegisters(entries.data(), 40), 0);
    EXPECT_EQ(device.OfKind(TransferKind::ControlOut).size(), 1u);
    EXPECT_EQ(Asic_ShadowValue(31), 0xA5);  // sent with the failed transfer
    EXPECT_EQ(Asic_ShadowValue(39), 0);     // never reached

    device.FailNth(TransferKind::ControlOut, 2);
    EXPECT_EQ(Asic_WriteRegister(0x44, 0x99), 0);
    EXPECT_EQ(Asic_ShadowValue(0x44), 0x99);
}

TEST_F(RegistersTest, BitFieldsComeFromTheShadow) {
    // Puts a value in the shadow without telling the device, so a correct result can only come
    // from the shadow.
    g_registerShadow[0x0B].value = 0x8A;
    // Three bits from bit 0 take the value 4: 0x8A is 10001010, its low bits 010 become 100,
    // giving 0x8C.
    ASSERT_EQ(Asic_WriteRegisterBits(0x0B, 0, 3, 4), 1);
    EXPECT_EQ(device.registers[0x0B], 0x8C);
    EXPECT_EQ(Asic_ShadowValue(0x0B), 0x8C);
    // Three bits from bit 5 take the value 3: the top bits of 0x8C go from 100 to 011, giving
    // 0x6C.
    ASSERT_EQ(Asic_WriteRegisterBits(0x0B, 5, 3, 3), 1);
    EXPECT_EQ(device.registers[0x0B], 0x6C);
    ASSERT_EQ(Asic_WriteRegisterBits(0x0B, 2, 0, 0), 1);  // empty mask
    EXPECT_EQ(device.registers[0x0B], 0x6C);
    EXPECT_EQ(device.OfKind(TransferKind::ControlIn).size(), 0u);  // never read back
    for (const auto& write : device.OfKind(TransferKind::ControlOut)) {
        EXPECT_EQ(write.length, 2u);
    }
}

TEST_F(RegistersTest, MultiByteWritesAreOneTransferHighByteFirst) {
    ASSERT_EQ(Asic_WriteRegister24(0x25, 0x012203), 1);
    ASSERT_EQ(Asic_WriteRegister16(0xA4, 0x0168), 1);
    const auto writes = device.OfKind(TransferKind::ControlOut);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].data, (std::vector<std::uint8_t>{0x25, 0x01, 0x26, 0x22, 0x27, 0x03}));
    EXPECT_EQ(writes[1].data, (std::vector<std::uint8_t>{0xA4, 0x01, 0xA5, 0x68}));
}

TEST_F(RegistersTest, MemoryWriteAndImageReadSendTheirHeaders) {
    const std::vector<std::uint8_t> table = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(Asic_WriteMemory(0x01000200, table.data(), 6), 1);
    device.imageData = {9, 8, 7};
    std::uint8_t image[3] = {};
    ASSERT_EQ(Asic_ReadImageData(image, 3), 1);
    const auto headers = device.OfKind(TransferKind::ControlOut);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].value, 0x82);
    EXPECT_EQ(headers[0].index, 0x01);
    // The header is the address and then the length, both low byte first: 0x01000200 becomes 00 02
    // 00 01, and 6 becomes 6 0 0 0.
    EXPECT_EQ(headers[0].data, (std::vector<std::uint8_t>{0x00, 0x02, 0x00, 0x01, 6, 0, 0, 0}));
    EXPECT_EQ(headers[1].index, 0x00);
    EXPECT_EQ(headers[1].data, (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x10, 3, 0, 0, 0}));
    EXPECT_EQ(device.LastMemoryWrite(0x01000200), table);
    EXPECT_EQ(image[0], 9);

    // A failed header sends no bulk data.
    device.ClearRecord();
    // The two headers above were the first and second control writes, so this call's header is the
    // third.
    device.FailNth(TransferKind::ControlOut, 3);
    EXPECT_EQ(Asic_WriteMemory(0x10000000, table.data(), 6), 0);
    EXPECT_EQ(device.Count(TransferKind::BulkOut), 0);
}

TEST_F(RegistersTest, AuxiliaryAndFrontEndWrites) {
    ASSERT_EQ(Asic_WriteAuxByte(0x13, 0x0D), 1);
    auto write = device.OfKind(TransferKind::ControlOut).at(0);
    EXPECT_EQ(write.value, 0x8C);
    EXPECT_EQ(write.index, 0x13);
    EXPECT_EQ(write.data, (std::vector<std::uint8_t>{0x0D}));

    device.ClearRecord();
    ASSERT_EQ(Asic_SetAfeGains(41, 42, 43), 1);
    ASSERT_EQ(Asic_SetAfeOffsets(0x101, 128, 7), 1);
    const auto writes = device.OfKind(TransferKind::ControlOut);
    ASSERT_EQ(writes.size(), 6u);
    // The first offset write, after three gain writes: front-end register 5 goes to 0x51, and the
    // value 0x101 is split into its high byte at 0x5D and its low byte at 0x5E.
    EXPECT_EQ(writes[3].data, (std::vector<std::uint8_t>{0x51, 5, 0x5D, 0x01, 0x5E, 0x01}));
    const std::vector<std::pair<std::uint8_t, std::uint16_t>> expected = {
        {2, 41}, {3, 42}, {4, 43}, {5, 0x101}, {6, 128}, {7, 7}};
    EXPECT_EQ(device.afeWrites, expected);

    // The three writes stop at the first failure.
    device.ClearRecord();
    // Seven control writes went before, one auxiliary and six front-end, so the gains are numbers
    // 8 to 10.
    device.FailNth(TransferKind::ControlOut, 9);  // the second of the three
    EXPECT_EQ(Asic_SetAfeGains(1, 2, 3), 0);
    EXPECT_EQ(device.afeWrites.size(), 1u);
}

}  // namespace
