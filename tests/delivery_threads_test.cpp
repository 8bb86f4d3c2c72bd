// A whole page through the acquisition thread and the delivery at once: the
// test device hands out a 600 dpi colour page while the host takes 44 lines
// per call and pauses now and then, so the backlog builds up in the cache file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include "acquisition/delivery.h"
#include "acquisition/line_cache.h"
#include "api/scan_params.h"
#include "api/scanner.h"
#include "controller/asic.h"
#include "support/acquisition_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLines = 7000;
constexpr int kPixels = 7776;         // raw line at 600 dpi
constexpr int kLineBytes = 3 * kPixels;
constexpr int kLinesPerChunk = 44;    // 1048576 / 23328
constexpr int kMaxBacklogChunks = 8;  // the device waits when this far ahead

// Byte of raw line `line` at offset `at`: differs from line to line, so a
// line out of place or a line twice shows up as well as a damaged byte.
std::uint8_t RawByte(std::uint32_t line, std::uint32_t at) {
    std::uint32_t h = line * 0x9E3779B1u ^ (at + 1) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 13;
    return static_cast<std::uint8_t>(h);
}

// Raw sample (index within its plane) behind pixel q of the reordered line:
// de-interleaving, then the segment rotation by 6 bytes (2 pixels).
int SourceSample(int q) {
    const int third = kPixels / 3;
    const int sorted = q < 2 * third ? third + q : q - 2 * third + 2;
    return kPixels - 1 - sorted / third - 3 * (sorted % third);
}

std::atomic<std::int32_t> g_linesTaken{0};
std::atomic<int> g_progressOffThread{0};
std::thread::id g_hostThread;

std::int32_t Progress(std::uint32_t, std::uint16_t) {
    if (std::this_thread::get_id() != g_hostThread) {
        g_progressOffThread.fetch_add(1);
    }
    return 1;
}

class DeliveryThreadsTest : public AcquisitionFixture {
protected:
    DeliveryThreadsTest() : AcquisitionFixture("delivery-threads") {}

    void SetUp() override {
        AcquisitionFixture::SetUp();
        OpenDevice();
    }
};

TEST_F(DeliveryThreadsTest, WholePageArrivesOnceInOrderWhileTheBacklogGoesThroughTheFile) {
    ASSERT_EQ(Scanner_SetParameter(TRQSCAN_COLOR24, 600, 0, 0, 5100, kLines, 16), 1);
    ASSERT_EQ(g_scanParams.fullLineBytes, static_cast<std::uint32_t>(kLineBytes));
    ASSERT_EQ(g_scanParams.startX, 511);
    g_rawLineBytes = kLineBytes;
    g_extraLinePeriods = 2;
    g_sixteenBitSamples = 0;

    // The device: consecutive raw lines, never more than kMaxBacklogChunks
    // chunks ahead of what the host has taken. Runs on the acquisition thread.
    std::atomic<std::int32_t> linesMade{0};
    const auto ahead = [&] { return linesMade.load() - g_linesTaken.load(); };
    std::vector<std::int32_t> readLengths;
    device.onBulkRead = [&](std::uint8_t* data, std::int32_t length) {
        for (int wait = 0; wait < 20000 && ahead() >= kMaxBacklogChunks * kLinesPerChunk; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        readLengths.push_back(length);
        std::int32_t line = linesMade.load();
        for (std::int32_t off = 0; off + kLineBytes <= length; off += kLineBytes, ++line) {
            for (std::uint32_t b = 0; b < static_cast<std::uint32_t>(kLineBytes); ++b) {
                data[off + b] = RawByte(static_cast<std::uint32_t>(line), b);
            }
        }
        linesMade.store(line);
        return 1;
    };

    std::vector<int> source(5100);
    for (int p = 0; p < 5100; ++p) {
        source[p] = SourceSample(511 + p);
    }

    g_hostThread = std::this_thread::get_id();
    g_scanParams.progressCallback = Progress;
    g_scanParams.firstRead = 1;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kLinesPerChunk) * 15300);
    int calls = 0;
    int badLines = 0;
    std::int32_t delivered = 0;
    while (delivered < kLines) {
        const std::int32_t count = std::min(kLinesPerChunk, kLines - delivered);
        const std::uint8_t order = static_cast<std::uint8_t>(calls % 2);
        std::int32_t linesRead = -1;
        ASSERT_EQ(Scanner_ReadScanDataEntry(buffer.data(), count, &linesRead, order), 1)
            << "call " << calls;
        ASSERT_EQ(linesRead, count);
        // Delivered pixel p takes raw sample source[p] of planes 1, 2, 0 (order 0)
        // or 0, 2, 1 (order 1).
        const int planes[2][3] = {{1, 2, 0}, {0, 2, 1}};
        for (std::int32_t r = 0; r < count; ++r) {
            const std::uint32_t line = static_cast<std::uint32_t>(delivered + r);
            const std::uint8_t* out = buffer.data() + static_cast<std::size_t>(r) * 15300;
            bool intact = true;
            for (int p = 0; p < 5100 && intact; ++p) {
                for (int c = 0; c < 3; ++c) {
                    const std::uint32_t at =
                        static_cast<std::uint32_t>(planes[order][c] * kPixels + source[p]);
                    intact = intact && out[3 * p + c] == RawByte(line, at);
                }
            }
            badLines += intact ? 0 : 1;
        }
        delivered += count;
        g_linesTaken.store(delivered);
        ++calls;
        // Now and then the host is busy elsewhere until the thread has run the
        // whole backlog ahead (or the page is read).
        if (calls % 12 == 0) {
            for (int wait = 0; wait < 5000 && ahead() < kMaxBacklogChunks * kLinesPerChunk &&
                               linesMade.load() < kLines;
                 ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    EXPECT_EQ(badLines, 0);
    EXPECT_EQ(calls, 160);

    ASSERT_EQ(Scanner_WaitWorker(), 1);
    EXPECT_EQ(g_acquisitionWorker.running.load(), 0);
    EXPECT_EQ(linesMade.load(), kLines);
    ASSERT_EQ(readLengths.size(), 160u);
    EXPECT_EQ(readLengths.front(), kLinesPerChunk * kLineBytes);
    EXPECT_EQ(readLengths.back(), 4 * kLineBytes);
    EXPECT_TRUE(g_lineCache.pending.Empty());
    EXPECT_EQ(g_progressOffThread.load(), 0);

    // The backlog of up to kMaxBacklogChunks chunks (all but the one being
    // stored when the host looked) went into file slots, and freed slots were
    // reused: the file is as large as the largest backlog, not the page.
    const std::uint32_t slots = g_lineCache.nextSlotOffset / kCacheChunkBytes;
    EXPECT_GE(slots, static_cast<std::uint32_t>(kMaxBacklogChunks - 1));
    EXPECT_LE(slots, static_cast<std::uint32_t>(kMaxBacklogChunks));
    EXPECT_EQ(g_lineCache.freeSlots.Count(), slots);

    // Nothing more to take, and the file is gone once the cache is closed.
    std::int32_t linesRead = -1;
    EXPECT_TRUE(fs::exists(dir / kCacheFileName));
    ASSERT_EQ(Cache_Close(&g_lineCache), 1);
    EXPECT_FALSE(fs::exists(dir / kCacheFileName));
    EXPECT_EQ(Scanner_ReadScanDataEntry(buffer.data(), 44, &linesRead, 0), 0);
}

}  // namespace
