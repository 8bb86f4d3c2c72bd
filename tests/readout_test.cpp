// Scan read-out through the test device: start and the wait for image data,
// line reads, the end of the scan, and the de-interleaving of raw lines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <numeric>
#include <vector>

#include "acquisition/readout.h"
#include "controller/asic.h"
#include "platform/platform.h"
#include "support/test_device_fixture.h"

namespace {

// --- De-interleaving -----------------------------------------------------------

const std::vector<int> kOrder12 = {11, 8, 5, 2, 10, 7, 4, 1, 9, 6, 3, 0};

// Result sample i comes from raw sample 11 - 3 * (i % 4) - i / 4, with whole-number division. For
// i = 5 that is 11 - 3 - 1 = 7, as in kOrder12.
TEST(DeinterleaveTest, GrayTakesSegmentsBackwardsInterleaved) {
    std::vector<std::uint8_t> line(12);
    std::iota(line.begin(), line.end(), 0);
    ASSERT_EQ(Scanner_DeinterleaveGrayLine(line.data(), 12, 1, 1), 1);
    EXPECT_EQ(line, std::vector<std::uint8_t>(kOrder12.begin(), kOrder12.end()));

    // 16-bit samples move as byte pairs in their stored order.
    std::vector<std::uint8_t> wide(24);
    // The second byte of each pair has its top bit set and the first does not, so swapped or split
    // pairs cannot match.
    for (int j = 0; j < 12; ++j) {
        wide[2 * j] = static_cast<std::uint8_t>(j);
        wide[2 * j + 1] = static_cast<std::uint8_t>(0x80 + j);
    }
    ASSERT_EQ(Scanner_DeinterleaveGrayLine(wide.data(), 24, 1, 0), 1);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(wide[2 * i], kOrder12[i]) << i;
        EXPECT_EQ(wide[2 * i + 1], 0x80 + kOrder12[i]) << i;
    }
}

TEST(DeinterleaveTest, ColorTakesPlanesOneTwoZero) {
    for (const std::uint8_t eightBit : {std::uint8_t{1}, std::uint8_t{0}}) {
        const int sampleBytes = eightBit ? 1 : 2;
        const int planeBytes = 12 * sampleBytes;
        std::vector<std::uint8_t> line(3 * planeBytes);
        for (int p = 0; p < 3; ++p) {
            for (int j = 0; j < 12; ++j) {
                for (int b = 0; b < sampleBytes; ++b) {
                    // The planes' values start at 0, 64 and 128 and each span at most 24 values,
                    // so every byte names its plane, sample and byte. The largest is 128 + 22 + 1
                    // = 151, which fits.
                    line[p * planeBytes + j * sampleBytes + b] =
                        static_cast<std::uint8_t>(p * 64 + j * 2 + b);
                }
            }
        }
        ASSERT_EQ(Scanner_DeinterleaveColorLine(line.data(), static_cast<std::uint32_t>(line.size()),
                                                3, eightBit),
                  1);
        // The index runs on through the whole line, so the check also covers the interleaving. In
        // the 8-bit case the first pixel is 86, 150, 22: raw sample 11 of planes 1, 2 and 0.
        std::size_t at = 0;
        for (int i = 0; i < 12; ++i) {
            for (int p : {1, 2, 0}) {
                for (int b = 0; b < sampleBytes; ++b) {
                    EXPECT_EQ(line[at++], p * 64 + kOrder12[i] * 2 + b)
                        << "eightBit " << int(eightBit) << " pixel " << i;
                }
            }
        }
    }
}

TEST(DeinterleaveTest, LineTooShortForThreeSegmentsIsLeftAlone) {
    std::vector<std::uint8_t> line = {1, 2, 3, 4, 5};
    const auto before = line;
    // Two samples cannot fill three segments, and five bytes leave a colour plane only one whole
    // sample. A third argument of 0 is refused as well. The final comparison shows that refusal
    // comes before any byte is moved.
    EXPECT_EQ(Scanner_DeinterleaveGrayLine(line.data(), 2, 1, 1), 0);
    EXPECT_EQ(Scanner_DeinterleaveColorLine(line.data(), 5, 3, 1), 0);
    EXPECT_EQ(Scanner_DeinterleaveColorLine(line.data(), 5, 1, 1), 0);  // planes would overrun
    EXPECT_EQ(Scanner_DeinterleaveGrayLine(line.data(), 5, 0, 1), 0);
    EXPECT_EQ(line, before);
}

// --- Start, wait, read, end --------------------------------------------------------

std::atomic<std::uint64_t> g_fakeNow{0};
// Every look at the clock moves it on by one second.
std::uint64_t SteppingClock() { return g_fakeNow.fetch_add(1000) + 1000; }

class ReadoutTest : public TestDeviceFixture {
protected:
    void SetUp() override {
        TestDeviceFixture::SetUp();
        OpenDevice();
    }
    void TearDown() override {
        // The clock source is global, so it is put back here to keep later tests off the stepping
        // clock.
        Platform_SetClockSource(nullptr);
        TestDeviceFixture::TearDown();
    }
    int ReadsOf(std::uint16_t reg) const {
        int reads = 0;
        for (const auto& t : device.OfKind(TransferKind::ControlIn)) {
            // The register number has nine bits: bit 8 travels in value and the low eight in the
            // high byte of index. Register 0x101 shows as value bit 0x100 set and index 0x0122,
            // whose low byte 0x22 marks the transfers counted here.
            const std::uint16_t r = static_cast<std::uint16_t>(((t.value & 0x100) | (t.index >> 8)) & 0x1FF);
            reads += (t.index & 0xFF) == 0x22 && r == reg;
        }
        return reads;
    }
    void UseSteppingClock() {
        // The reset comes before the clock is installed, so each test that uses it starts from the
        // same time.
        g_fakeNow = 0;
        Platform_SetClockSource(SteppingClock);
    }
};

TEST_F(ReadoutTest, BeginEnablesStartsAndReturnsOnDataReady) {
    // Status 0x10 alone is enough to end the wait, so the count at 0x102 is never read.
    device.ScriptRegister8(0x101, {0x10});
    ASSERT_EQ(Asic_BeginReadout(), 1);
    EXPECT_EQ(device.WritesTo(0x01), std::vector<std::uint8_t>{0x01});
    EXPECT_EQ(device.WritesTo(0x0F), std::vector<std::uint8_t>{0xFF});
    EXPECT_EQ(ReadsOf(0x101), 1);
    EXPECT_EQ(ReadsOf(0x102), 0);
    // Scan enable is set before the start command.
    ASSERT_GE(device.registerWrites.size(), 2u);
    EXPECT_EQ(device.registerWrites[0].first, 0x01);
    EXPECT_EQ(device.registerWrites[1].first, 0x0F);

    ASSERT_EQ(Asic_EndReadout(), 1);
    EXPECT_EQ(device.WritesTo(0x01), (std::vector<std::uint8_t>{0x01, 0x00}));
}

TEST_F(ReadoutTest, WaitFollowsTheStatusBits) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> status;                // answers of 0x101
        std::vector<std::vector<std::uint8_t>> counts;   // answers of 0x102-0x105
        int result;
        int countReads;
    };
    // Bit 0x40 means busy and 0x10 ready; in 0x50 both are set and ready wins. With neither set,
    // the wait polls the four count bytes until one is non-zero. The second case puts its 1 in the
    // third byte, so looking at the first byte alone would miss it.
    const std::vector<Case> cases = {
        {"busy, then ready", {0x40, 0x40, 0x50}, {}, 1, 0},
        {"idle, count appears", {0x00}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 1, 0}}, 1, 3},
        {"busy, then idle with a count", {0x40, 0x00}, {{0x01, 0, 0, 0}}, 1, 1},
    };
    for (const auto& c : cases) {
        device.ScriptRegister8(0x101, c.status);
        device.ScriptRegister(0x102, c.counts.empty() ? std::vector<std::vector<std::uint8_t>>{{0, 0, 0, 0}}
                                                      : c.counts);
        // The record is cleared for each case, or reads from the case before would be added to
        // countReads.
        device.ClearRecord();
        EXPECT_EQ(Asic_WaitForData(), c.result) << c.name;
        EXPECT_EQ(ReadsOf(0x102), c.countReads) << c.name;
    }
}

TEST_F(ReadoutTest, WaitGivesUpAfterSixtySecondsInEitherPhase) {
    UseSteppingClock();
    // The last scripted answer has to repeat, since this single 0x40 serves about sixty reads. The
    // device stays busy, so the wait never reaches the count.
    device.ScriptRegister8(0x101, {0x40});
    EXPECT_EQ(Asic_BeginReadout(), 0);
    EXPECT_EQ(device.registers[0x01] & 0x01, 0x01);  // scan enable stays set
    EXPECT_EQ(ReadsOf(0x102), 0);
    // 60 reads of one second each before the limit is reached, not more.
    EXPECT_GE(ReadsOf(0x101), 59);
    EXPECT_LE(ReadsOf(0x101), 61);

    device.ClearRecord();
    // Now the device is idle at once and the count stays zero, which puts the time limit to the
    // test in the second phase.
    device.ScriptRegister8(0x101, {0x00});
    device.ScriptRegister(0x102, {{0, 0, 0, 0}});
    EXPECT_EQ(Asic_WaitForData(), 0);
    EXPECT_GE(ReadsOf(0x102), 59);
    EXPECT_LE(ReadsOf(0x102), 61);
}

TEST_F(ReadoutTest, FailedStepsStopTheStart) {
    device.FailNth(TransferKind::ControlIn, 1);
    EXPECT_EQ(Asic_WaitForData(), 0);

    device.ScriptRegister8(0x101, {0x00});
    // The number runs on from the wait above: read 1 failed there, read 2 is the status and read 3
    // the count.
    device.FailNth(TransferKind::ControlIn, 3);  // the count read
    EXPECT_EQ(Asic_WaitForData(), 0);

    device.ClearRecord();
    device.FailNth(TransferKind::ControlOut, 1);  // scan enable
    EXPECT_EQ(Asic_BeginReadout(), 0);
    // A failed enable write must keep the start command from being sent.
    EXPECT_TRUE(device.WritesTo(0x0F).empty());
}

TEST_F(ReadoutTest, ReadLinesIsOneHeaderAndOneBulkRead) {
    g_rawLineBytes = 36;
    device.imageData.resize(5 * 36);
    std::iota(device.imageData.begin(), device.imageData.end(), 0);
    std::vector<std::uint8_t> buffer(5 * 36);
    ASSERT_EQ(Asic_ReadLines(buffer.data(), 5), 1);
    EXPECT_EQ(buffer, device.imageData);
    const auto headers = device.OfKind(TransferKind::ControlOut);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].value, 0x82);
    EXPECT_EQ(headers[0].index, 0x00);
    // The last four bytes are the length, low byte first: 5 lines * 36 bytes = 180.
    EXPECT_EQ(headers[0].data, (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x10, 180, 0, 0, 0}));
    const auto bulk = device.OfKind(TransferKind::BulkIn);
    ASSERT_EQ(bulk.size(), 1u);
    EXPECT_EQ(bulk[0].length, 180u);

    // Transfers are counted from the read above, so the second bulk read is the one made next.
    device.FailNth(TransferKind::BulkIn, 2);
    EXPECT_EQ(Asic_ReadLines(buffer.data(), 1), 0);
}

TEST_F(ReadoutTest, PostProcessedReadReordersEveryLine) {
    struct Case {
        std::uint8_t extraLinePeriods;
        std::uint32_t sixteenBit;
        std::uint32_t lineBytes;
    };
    // Each line holds 12 samples: times three for colour, which a non-zero extraLinePeriods
    // selects, and times two for 16-bit samples. That gives 12, 36, 24 and 72 bytes.
    for (const Case c : {Case{0, 0, 12}, Case{2, 0, 36}, Case{0, 1, 24}, Case{2, 1, 72}}) {
        g_rawLineBytes = c.lineBytes;
        g_extraLinePeriods = c.extraLinePeriods;
        g_sixteenBitSamples = c.sixteenBit;
        device.imageData.assign(3 * c.lineBytes, 0);
        for (std::size_t i = 0; i < device.imageData.size(); ++i) {
            // Because 13 is odd, the values repeat only after 256 bytes. The largest image has 3 *
            // 72 = 216, so every byte is unique and any misplaced one shows.
            device.imageData[i] = static_cast<std::uint8_t>(i * 13 + 5);
        }
        // Each case brings new image data, so reading has to start again at its first byte.
        device.imageReadPosition = 0;
        // The expected lines come from the same de-interleaving functions, so this test checks the
        // steps from line to line and the choice of mode. The sample order itself is pinned by the
        // DeinterleaveTest cases.
        std::vector<std::uint8_t> expected = device.imageData;
        for (int line = 0; line < 3; ++line) {
            std::uint8_t* l = expected.data() + line * c.lineBytes;
            if (c.extraLinePeriods) {
                ASSERT_EQ(Scanner_DeinterleaveColorLine(l, c.lineBytes, 3, c.sixteenBit ? 0 : 1), 1);
            } else {
                ASSERT_EQ(Scanner_DeinterleaveGrayLine(l, c.lineBytes, 1, c.sixteenBit ? 0 : 1), 1);
            }
        }
        std::vector<std::uint8_t> buffer(3 * c.lineBytes);
        ASSERT_EQ(Asic_ReadLinesPostProcessed(buffer.data(), 3), 1);
        EXPECT_EQ(buffer, expected) << "lineBytes " << c.lineBytes;
        // This guards against a pass in which neither side was reordered.
        EXPECT_NE(buffer, device.imageData);
    }
    device.FailFrom(TransferKind::BulkIn, 1);
    // g_rawLineBytes is still 72 from the last case, so one line would fill this buffer. The
    // untouched 0xAB bytes show that a failed read is not followed by reordering.
    std::vector<std::uint8_t> buffer(72, 0xAB);
    EXPECT_EQ(Asic_ReadLinesPostProcessed(buffer.data(), 1), 0);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(72, 0xAB));
}

}  // namespace
