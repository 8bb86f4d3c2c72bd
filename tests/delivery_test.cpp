// Line delivery and the acquisition thread: reordering, the host's window and
// channel order, progress and abort, short pages, the first read and the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "acquisition/delivery.h"
#include "acquisition/line_cache.h"
#include "api/scan_params.h"
#include "api/scanner.h"
#include "controller/asic.h"
#include "platform/platform.h"
#include "support/acquisition_fixture.h"
#include "transport/usb.h"

namespace {

namespace fs = std::filesystem;

// --- Reference model of a delivered pixel ---------------------------------------

struct Geometry {
    int samples;      // N, samples per plane
    int planes;       // 3 or 1
    int sampleBytes;  // 1 or 2
    int shift;        // d of the segment rotation
};

Geometry GeometryOf(const ScanParams& p) {
    return {p.fullLinePixels, p.isGray ? 1 : 3, p.bitsPerChannel / 8, p.isGray ? 2 : 6};
}

// Raw sample index that becomes pixel q of the reordered line.
int SourceSample(int q, const Geometry& g) {
    const int bpp = g.planes * g.sampleBytes;
    const int third = g.samples * bpp / 3;
    const int b = q * bpp;
    const int sorted = (b < 2 * third ? third + b : b - 2 * third + g.shift) / bpp;
    const int c = g.samples / 3;
    return g.samples - 1 - sorted / c - 3 * (sorted % c);
}

// The delivered line for one raw line, straight from the layout rules.
std::vector<std::uint8_t> ExpectedLine(const std::vector<std::uint8_t>& raw, const Geometry& g,
                                       int startX, int width, int order) {
    std::vector<std::uint8_t> out;
    std::vector<int> channels = {0};
    if (g.planes == 3) {
        channels = order == 0 ? std::vector<int>{1, 2, 0} : std::vector<int>{0, 2, 1};
    }
    for (int p = 0; p < width; ++p) {
        const int j = SourceSample(startX + p, g);
        for (int plane : channels) {
            for (int b = 0; b < g.sampleBytes; ++b) {
                out.push_back(raw[(plane * g.samples + j) * g.sampleBytes + b]);
            }
        }
    }
    return out;
}

std::vector<std::uint8_t> RawLine(std::uint32_t bytes, std::uint32_t line) {
    std::vector<std::uint8_t> raw(bytes);
    std::uint32_t x = line * 2654435761u + 12345u;
    for (auto& b : raw) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return raw;
}

// --- Progress function ------------------------------------------------------------

std::vector<std::pair<std::uint32_t, std::uint16_t>> g_progressCalls;
int g_abortAtCall = 0;  // 1-based call that answers 0; 0: never

std::int32_t RecordProgress(std::uint32_t progress, std::uint16_t total) {
    g_progressCalls.emplace_back(progress, total);
    return static_cast<int>(g_progressCalls.size()) == g_abortAtCall ? 0 : 1;
}

// --- Fixture ----------------------------------------------------------------------

class DeliveryTest : public AcquisitionFixture {
protected:
    DeliveryTest() : AcquisitionFixture("delivery") {}

    void SetUp() override {
        AcquisitionFixture::SetUp();
        g_scanParams.progressCallback = RecordProgress;
        g_progressCalls.clear();
        g_abortAtCall = 0;
    }

    void SetParameters(std::int32_t type, std::int32_t resolution, std::int32_t offsetX,
                       std::int32_t width, std::int32_t lines) {
        ASSERT_EQ(Scanner_SetParameter(type, resolution, offsetX, 0, width, lines, 16), 1);
        g_scanParams.progressCallback = RecordProgress;
    }
    // A line of N samples per plane with the whole line as the window.
    void SetSmallLine(int samples, int planes, int sampleBytes) {
        ScanParams& p = g_scanParams;
        p.isGray = planes == 1;
        p.bitsPerChannel = 8 * sampleBytes;
        p.bitsPerPixel = planes * p.bitsPerChannel;
        p.fullLinePixels = samples;
        p.segmentPixels = samples / 3;
        p.fullLineBytes = static_cast<std::uint32_t>(samples * planes * sampleBytes);
        p.startX = 0;
        p.width = samples;
        p.lineBytes = samples * planes * sampleBytes;
        p.lines = 1;
    }
    void OpenCache() { ASSERT_EQ(Cache_Open(&g_lineCache, kCacheChunkBytes, kCacheFileName), 1); }
    // Stores a chunk of raw lines first..first+count-1 and keeps them for checking.
    void StoreChunk(std::uint32_t first, std::uint32_t count) {
        std::vector<std::uint8_t> chunk;
        for (std::uint32_t l = first; l < first + count; ++l) {
            const auto raw = RawLine(g_scanParams.fullLineBytes, l);
            chunk.insert(chunk.end(), raw.begin(), raw.end());
        }
        ASSERT_EQ(Cache_Write(&g_lineCache, chunk.data(), static_cast<std::uint32_t>(chunk.size())), 1);
    }
    // Checks delivered lines against raw lines firstRaw.. at buffer lines firstOut..
    void ExpectLines(const std::vector<std::uint8_t>& buffer, int firstOut, int count,
                     std::uint32_t firstRaw, int order = 0) {
        const ScanParams& p = g_scanParams;
        for (int r = 0; r < count; ++r) {
            const auto expected = ExpectedLine(RawLine(p.fullLineBytes, firstRaw + r), GeometryOf(p),
                                               p.startX, p.width, order);
            const auto begin = buffer.begin() + static_cast<std::ptrdiff_t>(firstOut + r) * p.lineBytes;
            ASSERT_EQ(std::vector<std::uint8_t>(begin, begin + p.lineBytes), expected) << "line " << r;
        }
    }
    std::vector<std::uint8_t> HostBuffer(int lines) {
        return std::vector<std::uint8_t>(static_cast<std::size_t>(lines) * g_scanParams.lineBytes, 0xCD);
    }
};

// --- Reordering and copying out ------------------------------------------------------

TEST_F(DeliveryTest, TwelveSampleLinesComeOutInImageOrder) {
    struct Case {
        const char* name;
        int planes;
        int sampleBytes;
        std::vector<int> samples;  // raw sample behind each delivered pixel
    };
    const std::vector<int> eightBit = {10, 7, 4, 1, 9, 6, 3, 0, 5, 2, 10, 7};
    const std::vector<int> sixteenBit = {10, 7, 4, 1, 9, 6, 3, 0, 8, 5, 2, 10};
    const std::vector<Case> cases = {
        {"Gray8", 1, 1, eightBit},
        {"Color24", 3, 1, eightBit},
        {"Gray16", 1, 2, sixteenBit},
        {"Color48", 3, 2, sixteenBit},
    };
    for (const auto& c : cases) {
        for (const std::uint8_t order : {0, 1, 2, 255}) {
            SetSmallLine(12, c.planes, c.sampleBytes);
            const Geometry g = GeometryOf(g_scanParams);
            for (int q = 0; q < 12; ++q) {
                ASSERT_EQ(SourceSample(q, g), c.samples[q]) << c.name;  // the model agrees
            }
            // Sample j of plane p, byte b holds p * 64 + j * 2 + b.
            std::vector<std::uint8_t> raw(g_scanParams.fullLineBytes);
            for (int p = 0; p < c.planes; ++p) {
                for (int j = 0; j < 12; ++j) {
                    for (int b = 0; b < c.sampleBytes; ++b) {
                        raw[(p * 12 + j) * c.sampleBytes + b] = static_cast<std::uint8_t>(p * 64 + j * 2 + b);
                    }
                }
            }
            OpenCache();
            ASSERT_EQ(Cache_Write(&g_lineCache, raw.data(), static_cast<std::uint32_t>(raw.size())), 1);
            auto buffer = HostBuffer(1);
            std::int32_t linesRead = -1;
            ASSERT_EQ(Scanner_ReadScanData(buffer.data(), 1, &linesRead, order), 1);
            EXPECT_EQ(linesRead, 1);
            std::vector<std::uint8_t> expected;
            const std::vector<int> planes =
                c.planes == 1 ? std::vector<int>{0}
                              : (order == 0 ? std::vector<int>{1, 2, 0} : std::vector<int>{0, 2, 1});
            for (int j : c.samples) {
                for (int p : planes) {
                    for (int b = 0; b < c.sampleBytes; ++b) {
                        expected.push_back(static_cast<std::uint8_t>(p * 64 + j * 2 + b));
                    }
                }
            }
            EXPECT_EQ(buffer, expected) << c.name << " order " << int(order);
            Cache_Close(&g_lineCache);
        }
    }
}

TEST_F(DeliveryTest, WindowIsCutFromTheReorderedLineUpToItsLastPixel) {
    struct Case {
        std::int32_t type;
        std::int32_t offsetX;
        std::int32_t width;
        std::uint8_t order;
    };
    // 200 dpi: 2592 pixels, margin 170. The last rows end on the line's last pixel.
    const std::vector<Case> cases = {
        {TRQSCAN_GRAY8, 0, 100, 0},      {TRQSCAN_GRAY8, 2322, 100, 0},
        {TRQSCAN_GRAY16, 2322, 100, 1},  {TRQSCAN_COLOR24, 2372, 50, 1},
        {TRQSCAN_COLOR48, 2372, 50, 0},  {TRQSCAN_COLOR48, 0, 2422, 3},
    };
    for (const auto& c : cases) {
        SetParameters(c.type, 200, c.offsetX, c.width, 3);
        ASSERT_EQ(g_scanParams.startX, 170 + c.offsetX);
        OpenCache();
        StoreChunk(0, 3);
        auto buffer = HostBuffer(3);
        std::int32_t linesRead = 0;
        ASSERT_EQ(Scanner_ReadScanData(buffer.data(), 3, &linesRead, c.order), 1);
        EXPECT_EQ(linesRead, 3);
        ExpectLines(buffer, 0, 3, 0, c.order);
        Cache_Close(&g_lineCache);
    }
    // Gray8 at startX 170: bytes 170 .. 269 of the reordered line.
    SetParameters(TRQSCAN_GRAY8, 200, 0, 100, 1);
    auto raw = RawLine(2592, 7);
    std::vector<std::uint8_t> work(2592);
    LineFormat format{};
    ASSERT_EQ(Scanner_LineFormat(g_scanParams, &format), 1);
    Scanner_ReorderLine(raw.data(), work.data(), 2592, format);
    OpenCache();
    StoreChunk(7, 1);
    auto buffer = HostBuffer(1);
    std::int32_t linesRead = 0;
    ASSERT_EQ(Scanner_ReadScanData(buffer.data(), 1, &linesRead, 0), 1);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(raw.begin() + 170, raw.begin() + 270));
}

TEST_F(DeliveryTest, ChunksFillTheHostBufferInOrderAndReportProgressPerCall) {
    SetParameters(TRQSCAN_COLOR24, 600, 10, 100, 92);  // 44 lines per chunk
    OpenCache();
    StoreChunk(0, 44);
    StoreChunk(44, 44);
    StoreChunk(88, 4);
    auto buffer = HostBuffer(93);  // one line more than asked for stays untouched
    std::int32_t linesRead = 0;
    ASSERT_EQ(Scanner_ReadScanData(buffer.data(), 92, &linesRead, 0), 1);
    EXPECT_EQ(linesRead, 92);
    ExpectLines(buffer, 0, 92, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.end() - 300, buffer.end()), std::vector<std::uint8_t>(300, 0xCD));
    // 44 / 92 and 88 / 92 of the request, truncated.
    EXPECT_EQ(g_progressCalls, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{
                                   {0, 100}, {47, 100}, {95, 100}, {100, 100}}));
    EXPECT_TRUE(g_lineCache.pending.Empty());

    // A chunk larger than the request is taken whole; its first lines are
    // used and the rest come first in the next call.
    StoreChunk(200, 44);
    StoreChunk(244, 44);
    g_progressCalls.clear();
    ASSERT_EQ(Scanner_ReadScanData(buffer.data(), 10, &linesRead, 0), 1);
    EXPECT_EQ(linesRead, 10);
    ExpectLines(buffer, 0, 10, 200);
    EXPECT_EQ(g_lineCache.pending.Count(), 1u);
    EXPECT_EQ(g_progressCalls.back(), (std::pair<std::uint32_t, std::uint16_t>{100, 100}));
    ASSERT_EQ(Scanner_ReadScanData(buffer.data(), 44, &linesRead, 0), 1);
    ExpectLines(buffer, 0, 44, 210);
    EXPECT_TRUE(g_lineCache.pending.Empty());
}

TEST_F(DeliveryTest, ChunkShorterThanTheRequestGivesItsOwnLinesAndSinglePrecisionProgress) {
    // 404 lines per chunk at Gray8 200 dpi; chunks of 7 and 3 lines for a request of 10.
    SetParameters(TRQSCAN_GRAY8, 200, 0, 100, 10);
    OpenCache();
    StoreChunk(0, 7);
    StoreChunk(7, 3);
    auto buffer = HostBuffer(10);
    std::int32_t linesRead = 0;
    ASSERT_EQ(Scanner_ReadScanData(buffer.data(), 10, &linesRead, 0), 1);
    EXPECT_EQ(linesRead, 10);
    ExpectLines(buffer, 0, 10, 0);
    // 7 / 10 is 0.69999999 in single precision; times 100 it rounds to 70 in
    // single precision, where a product in double would truncate to 69.
    EXPECT_EQ(g_progressCalls, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{
                                   {0, 100}, {70, 100}, {100, 100}}));
}

TEST_F(DeliveryTest, ZeroLinesAndAbortCopyNothing) {
    SetParameters(TRQSCAN_COLOR24, 600, 0, 100, 88);
    OpenCache();
    StoreChunk(0, 44);
    StoreChunk(44, 44);
    auto buffer = HostBuffer(88);
    const auto untouched = buffer;

    std::int32_t linesRead = -1;
    ASSERT_EQ(Scanner_ReadScanData(buffer.data(), 0, &linesRead, 0), 1);
    EXPECT_EQ(linesRead, 0);
    EXPECT_EQ(g_progressCalls, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{0, 100}}));
    EXPECT_EQ(buffer, untouched);
    EXPECT_EQ(g_lineCache.pending.Count(), 2u);

    // A 0 answer on entry: the call returns at once, and so does every later call.
    g_progressCalls.clear();
    g_abortAtCall = 1;
    ASSERT_EQ(Scanner_ReadScanData(buffer.data(), 88, &linesRead, 0), 1);
    EXPECT_EQ(linesRead, 88);
    EXPECT_EQ(buffer, untouched);
    EXPECT_EQ(g_scanParams.abortRequested.load(), 1);
    g_abortAtCall = 0;
    linesRead = 0;
    ASSERT_EQ(Scanner_ReadScanData(buffer.data(), 44, &linesRead, 0), 1);
    EXPECT_EQ(linesRead, 44);
    EXPECT_EQ(buffer, untouched);
    EXPECT_EQ(g_progressCalls.size(), 2u);
    EXPECT_EQ(g_lineCache.pending.Count(), 2u);

    // A 0 answer after the first chunk stops before the second.
    g_scanParams.abortRequested.store(0);
    g_progressCalls.clear();
    g_abortAtCall = 2;
    ASSERT_EQ(Scanner_ReadScanData(buffer.data(), 88, &linesRead, 0), 1);
    EXPECT_EQ(linesRead, 88);
    ExpectLines(buffer, 0, 44, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 44 * 300, buffer.end()),
              std::vector<std::uint8_t>(untouched.begin() + 44 * 300, untouched.end()));
    EXPECT_EQ(g_lineCache.pending.Count(), 1u);
}

TEST_F(DeliveryTest, ShortPageEndsTheCallWithTheLinesDelivered) {
    // The thread has ended (running 0) after storing 48 of the 92 lines asked for.
    SetParameters(TRQSCAN_COLOR24, 600, 0, 100, 92);
    OpenCache();
    StoreChunk(0, 44);
    StoreChunk(44, 4);
    auto buffer = HostBuffer(92);
    const auto untouched = buffer;
    std::int32_t linesRead = -1;
    EXPECT_EQ(Scanner_ReadScanData(buffer.data(), 92, &linesRead, 0), 0);
    EXPECT_EQ(linesRead, 48);
    ExpectLines(buffer, 0, 48, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 48 * 300, buffer.end()),
              std::vector<std::uint8_t>(untouched.begin() + 48 * 300, untouched.end()));
}

TEST_F(DeliveryTest, WindowOutsideTheLineOrNoBufferIsRefused) {
    SetParameters(TRQSCAN_GRAY8, 200, 0, 100, 1);
    OpenCache();
    StoreChunk(0, 1);
    auto buffer = HostBuffer(1);
    std::int32_t linesRead = -1;
    for (const auto& [startX, width] : {std::pair{2500, 100}, std::pair{-1, 100}}) {
        g_scanParams.startX = startX;
        g_scanParams.width = width;
        EXPECT_EQ(Scanner_ReadScanData(buffer.data(), 1, &linesRead, 0), 0);
        EXPECT_EQ(linesRead, -1);
    }
    g_scanParams.startX = 170;
    EXPECT_EQ(Scanner_ReadScanData(nullptr, 1, &linesRead, 0), 0);
    EXPECT_EQ(linesRead, -1);
    EXPECT_EQ(g_lineCache.pending.Count(), 1u);
}

// --- The export's flow and the acquisition thread ------------------------------------

TEST_F(DeliveryTest, ReadBeforeStartAndAfterStopFails) {
    SetParameters(TRQSCAN_GRAY8, 200, 0, 100, 10);
    auto buffer = HostBuffer(10);
    std::int32_t linesRead = -1;
    EXPECT_EQ(Scanner_ReadScanDataEntry(buffer.data(), 10, &linesRead, 0), 0);
    EXPECT_EQ(linesRead, -1);
    EXPECT_TRUE(g_progressCalls.empty());

    OpenCache();
    StoreChunk(0, 10);
    Scanner_WaitWorker();  // no thread: returns at once
    Cache_Close(&g_lineCache);
    EXPECT_EQ(Scanner_ReadScanDataEntry(buffer.data(), 10, &linesRead, 0), 0);
    EXPECT_EQ(linesRead, -1);
}

TEST_F(DeliveryTest, FirstReadStartsTheThreadAndTakesTheChunkStoredWhileItWaits) {
    SetParameters(TRQSCAN_GRAY8, 200, 0, 100, 30);  // one chunk of 30 lines
    g_rawLineBytes = 2592;
    g_extraLinePeriods = 0;
    g_sixteenBitSamples = 0;
    OpenDevice();
    // The device takes 300 ms for the chunk: the delivery finds the cache empty,
    // and the thread stores the chunk and ends while the delivery waits; the
    // chunk is still taken, as soon as it is there.
    device.onBulkRead = [](std::uint8_t* data, std::int32_t length) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (std::int32_t l = 0; l * 2592 < length; ++l) {
            const auto raw = RawLine(2592, static_cast<std::uint32_t>(l));
            std::copy(raw.begin(), raw.end(), data + l * 2592);
        }
        return 1;
    };
    g_scanParams.firstRead = 1;
    g_scanParams.abortRequested.store(1);
    auto buffer = HostBuffer(30);
    std::int32_t linesRead = 0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Scanner_ReadScanDataEntry(buffer.data(), 30, &linesRead, 0), 1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(linesRead, 30);
    ExpectLines(buffer, 0, 30, 0);
    EXPECT_EQ(g_scanParams.firstRead, 0);
    EXPECT_EQ(g_scanParams.abortRequested.load(), 0);
    EXPECT_TRUE(fs::exists(dir / kCacheFileName));
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));

    ASSERT_EQ(Scanner_WaitWorker(), 1);
    EXPECT_EQ(g_acquisitionWorker.running.load(), 0);
    const auto reads = device.OfKind(TransferKind::BulkIn);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].length, 30u * 2592u);
    ASSERT_EQ(Cache_Close(&g_lineCache), 1);
    EXPECT_FALSE(fs::exists(dir / kCacheFileName));
    EXPECT_EQ(Scanner_ReadScanDataEntry(buffer.data(), 30, &linesRead, 0), 0);
}

TEST_F(DeliveryTest, AbortOnEntryLetsTheThreadFinishOnlyItsCurrentChunk) {
    SetParameters(TRQSCAN_COLOR24, 600, 0, 5100, 7000);
    g_rawLineBytes = 23328;
    g_extraLinePeriods = 2;
    g_sixteenBitSamples = 0;
    OpenDevice();
    // The first chunk's read completes only once the abort is asked for.
    device.onBulkRead = [](std::uint8_t*, std::int32_t) {
        for (int i = 0; i < 5000 && g_scanParams.abortRequested.load() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 1;
    };
    g_abortAtCall = 1;
    g_scanParams.firstRead = 1;
    auto buffer = HostBuffer(44);
    const auto untouched = buffer;
    std::int32_t linesRead = 0;
    ASSERT_EQ(Scanner_ReadScanDataEntry(buffer.data(), 44, &linesRead, 0), 1);
    EXPECT_EQ(linesRead, 44);
    EXPECT_EQ(buffer, untouched);
    ASSERT_EQ(Scanner_WaitWorker(), 1);
    EXPECT_LE(device.Count(TransferKind::BulkIn), 1);
    EXPECT_LE(g_lineCache.pending.Count(), 1u);
}

// The pauses asked of Platform_SleepMs, which return at once.
std::mutex g_pausesMutex;
std::vector<std::uint32_t> g_pauses;
void RecordPause(std::uint32_t milliseconds) {
    std::lock_guard<std::mutex> lock(g_pausesMutex);
    g_pauses.push_back(milliseconds);
}
std::vector<std::uint32_t> TakePauses() {
    std::lock_guard<std::mutex> lock(g_pausesMutex);
    return std::exchange(g_pauses, {});
}

TEST_F(DeliveryTest, ThreadRetriesReadsElevenTimesAndStoresWholeChunks) {
    // Each failed read pauses 100 ms before the next attempt; the pauses are
    // recorded instead of slept.
    Platform_SetSleepHook(RecordPause);
    TakePauses();
    SetParameters(TRQSCAN_COLOR24, 600, 0, 100, 92);
    g_rawLineBytes = 23328;
    OpenDevice();
    OpenCache();
    for (int n = 1; n <= 10; ++n) {
        device.FailNth(TransferKind::BulkIn, n);
    }
    for (std::uint32_t l = 0; l < 92; ++l) {
        const auto raw = RawLine(23328, l);
        device.imageData.insert(device.imageData.end(), raw.begin(), raw.end());
    }
    ASSERT_EQ(Scanner_StartWorker(&g_scanParams), 1);
    ASSERT_EQ(Scanner_WaitWorker(), 1);
    EXPECT_EQ(device.Count(TransferKind::BulkIn), 13);
    std::vector<std::uint32_t> lengths;
    for (const auto& r : g_lineCache.pending.nodes) {
        lengths.push_back(r.length);
    }
    EXPECT_EQ(lengths, (std::vector<std::uint32_t>{44 * 23328, 44 * 23328, 4 * 23328}));
    EXPECT_EQ(TakePauses(), std::vector<std::uint32_t>(10, 100));
    auto buffer = HostBuffer(92);
    std::int32_t linesRead = 0;
    ASSERT_EQ(Scanner_ReadScanData(buffer.data(), 92, &linesRead, 0), 1);
    ExpectLines(buffer, 0, 92, 0);

    // Eleven failures in a row end the thread with nothing more stored.
    device.ClearRecord();
    device.FailFrom(TransferKind::BulkIn, 14);
    ASSERT_EQ(Scanner_StartWorker(&g_scanParams), 1);
    ASSERT_EQ(Scanner_WaitWorker(), 1);
    EXPECT_EQ(device.Count(TransferKind::BulkIn), 11);
    EXPECT_TRUE(g_lineCache.pending.Empty());
    // No pause after the last attempt.
    EXPECT_EQ(TakePauses(), std::vector<std::uint32_t>(10, 100));

    // Raw lines so long that a chunk's read would overrun the 1 MB buffer
    // (44 x 23832 > 1048576): nothing is read.
    device.ClearRecord();
    g_rawLineBytes = 23832;
    ASSERT_EQ(Scanner_StartWorker(&g_scanParams), 1);
    ASSERT_EQ(Scanner_WaitWorker(), 1);
    EXPECT_EQ(device.Count(TransferKind::BulkIn), 0);
}

// --- Requests of any size ----------------------------------------------------------

class DeliveryCountsTest : public DeliveryTest {
protected:
    static constexpr std::int32_t kLines = 1000;  // Gray8 at 300 dpi: 269 per chunk

    void SetUp() override {
        DeliveryTest::SetUp();
        SetParameters(TRQSCAN_GRAY8, 300, 7, 500, kLines);
        g_rawLineBytes = 3888;
        g_extraLinePeriods = 0;
        g_sixteenBitSamples = 0;
        g_scanParams.progressCallback = nullptr;
        OpenDevice();
        for (std::uint32_t l = 0; l < static_cast<std::uint32_t>(kLines); ++l) {
            const auto raw = RawLine(3888, l);
            device.imageData.insert(device.imageData.end(), raw.begin(), raw.end());
        }
    }
    // The whole page read with these counts, the last one cut to what remains.
    std::vector<std::uint8_t> ReadPage(const std::vector<std::int32_t>& counts) {
        device.imageReadPosition = 0;
        g_scanParams.firstRead = 1;
        auto page = HostBuffer(kLines);
        std::int32_t done = 0;
        for (std::size_t i = 0; done < kLines; ++i) {
            const std::int32_t count = std::min(counts[i % counts.size()], kLines - done);
            std::int32_t linesRead = -1;
            EXPECT_EQ(Scanner_ReadScanDataEntry(page.data() + static_cast<std::size_t>(done) * 500,
                                                count, &linesRead, 0),
                      1);
            EXPECT_EQ(linesRead, count);
            done += count;
        }
        // Nothing is left over: the next request finds no line.
        std::uint8_t spare[500];
        std::int32_t linesRead = -1;
        EXPECT_EQ(Scanner_ReadScanDataEntry(spare, 1, &linesRead, 0), 0);
        EXPECT_EQ(linesRead, 0);
        Scanner_WaitWorker();
        Cache_Close(&g_lineCache);
        Scanner_ResetDelivery();
        return page;
    }
};

TEST_F(DeliveryCountsTest, EveryLineArrivesOnceInOrderWhateverTheHostAsksFor) {
    const auto reference = ReadPage({269});
    ExpectLines(reference, 0, kLines, 0);
    std::vector<std::int32_t> random;
    std::uint32_t x = 12345;
    for (int i = 0; i < 40; ++i) {
        x = x * 1103515245u + 12345u;
        random.push_back(static_cast<std::int32_t>((x >> 16) % 600));  // 0 .. 599, 0 included
    }
    random.push_back(1);
    const std::vector<std::pair<const char*, std::vector<std::int32_t>>> sequences = {
        {"1", {1}}, {"7", {7}}, {"L - 1", {268}}, {"L + 1", {270}}, {"random", random}};
    for (const auto& [name, counts] : sequences) {
        EXPECT_EQ(ReadPage(counts), reference) << name;
    }
}

TEST_F(DeliveryCountsTest, NegativeCountIsRefused) {
    g_scanParams.firstRead = 1;
    std::uint8_t line[500];
    std::int32_t linesRead = 77;
    EXPECT_EQ(Scanner_ReadScanDataEntry(line, -5, &linesRead, 0), 0);
    EXPECT_EQ(linesRead, 77);
    EXPECT_EQ(g_scanParams.firstRead, 1);  // nothing was started
    EXPECT_EQ(Scanner_ReadScanData(line, -5, &linesRead, 0), 0);
    EXPECT_EQ(linesRead, 77);
}

TEST_F(DeliveryCountsTest, WaitForAStalledScannerCallsTheProgressFunctionAndCanBeAborted) {
    // The scanner answers the first chunk, then holds the second until released.
    std::atomic<bool> release{false};
    device.onBulkRead = [&](std::uint8_t* data, std::int32_t length) {
        if (device.imageReadPosition > 0) {
            for (int i = 0; i < 20000 && !release.load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        std::fill(data, data + length, 0x5A);
        device.imageReadPosition += static_cast<std::size_t>(length);
        return 1;
    };
    static std::vector<std::uint32_t> seen;
    static int abortAfter = 0;
    seen.clear();
    abortAfter = 0;
    g_scanParams.progressCallback = [](std::uint32_t progress, std::uint16_t) -> std::int32_t {
        seen.push_back(progress);
        return abortAfter > 0 && static_cast<int>(seen.size()) >= abortAfter ? 0 : 1;
    };
    g_scanParams.firstRead = 1;
    auto buffer = HostBuffer(538);
    std::int32_t linesRead = 0;
    // 269 lines arrive, then the call waits: it reports 50 % once a second.
    abortAfter = 4;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Scanner_ReadScanDataEntry(buffer.data(), 538, &linesRead, 0), 1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // 0 on entry (and during a wait for the first chunk), then 50 at each wait.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.front(), 0u);
    EXPECT_EQ(seen[2], 50u);
    EXPECT_EQ(seen[3], 50u);
    EXPECT_GE(elapsed, std::chrono::milliseconds(2000));
    EXPECT_LT(elapsed, std::chrono::milliseconds(10000));
    EXPECT_EQ(g_scanParams.abortRequested.load(), 1);
    release.store(true);
    Scanner_WaitWorker();
    EXPECT_EQ(g_acquisitionWorker.running.load(), 0);
}

// A partial read, a time-out or a vanished scanner ends the scan at once: a
// retry would hand out shifted lines or wait again in vain. The lines before
// arrive exact, and the call that finds no more says so. The same holds for
// the transfer header that announces each read.
TEST_F(DeliveryCountsTest, PartialReadTimeOutAndUnplugEndTheScanWithoutRetry) {
    for (const TransferKind kind : {TransferKind::BulkIn, TransferKind::ControlOut}) {
        for (const UsbStatus status : {UsbStatus::Short, UsbStatus::Timeout, UsbStatus::NoDevice}) {
            SCOPED_TRACE(testing::Message() << static_cast<int>(kind) << " " << static_cast<int>(status));
            device.ClearRecord();
            device.FailNext(kind, 2, status);
            device.imageReadPosition = 0;
            g_scanParams.firstRead = 1;
            auto page = HostBuffer(kLines);
            std::int32_t linesRead = -1;
            EXPECT_EQ(Scanner_ReadScanDataEntry(page.data(), 538, &linesRead, 0), 0);
            EXPECT_EQ(linesRead, 269);
            ExpectLines(page, 0, 269, 0);
            Scanner_WaitWorker();
            EXPECT_EQ(device.Count(kind), 2);
            Cache_Close(&g_lineCache);
            Scanner_ResetDelivery();
        }
    }
}

// A read whose transfer header failed moved no image data: it is tried again
// as a failed bulk read is, and the page arrives whole.
TEST_F(DeliveryCountsTest, FailedTransferHeaderIsTriedAgain) {
    device.ClearRecord();
    device.FailNext(TransferKind::ControlOut, 2);
    const auto page = ReadPage({269});
    ExpectLines(page, 0, kLines, 0);
    EXPECT_EQ(device.Count(TransferKind::ControlOut), 5);  // four chunks and the retry
    EXPECT_EQ(device.Count(TransferKind::BulkIn), 4);
}

}  // namespace
