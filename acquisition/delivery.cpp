// The acquisition thread and the line delivery behind ReadScanData.
#include "acquisition/delivery.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "acquisition/gather.h"
#include "acquisition/line_cache.h"
#include "acquisition/readout.h"
#include "api/scanner.h"
#include "controller/asic.h"
#include "platform/immortal.h"
#include "transport/usb.h"

TRQSCAN_IMMORTAL(AcquisitionWorker, g_acquisitionWorker);
TRQSCAN_IMMORTAL(DeliveryState, g_delivery);

namespace {

constexpr int kReadAttempts = 11;
constexpr int kWriteAttempts = 11;
constexpr std::uint32_t kReadRetryPauseMs = 100;
constexpr std::uint32_t kWorkerPollMs = 100;
constexpr std::uint32_t kCacheRetryPauseMs = 1000;

// Wakes whoever waits for the thread as soon as it has stored a chunk or
// ended, so that waits of up to 1000 ms (delivery) and 100 ms (StopScan) end
// early. Never destroyed: the unload hook still waits for the thread.
struct ChunkSignal {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t events = 0;
};
TRQSCAN_IMMORTAL(ChunkSignal, g_chunkSignal);

void Signal() {
    {
        std::lock_guard<std::mutex> lock(g_chunkSignal.mutex);
        ++g_chunkSignal.events;
    }
    g_chunkSignal.changed.notify_all();
}

std::uint64_t Events() {
    std::lock_guard<std::mutex> lock(g_chunkSignal.mutex);
    return g_chunkSignal.events;
}

// Waits at most the given time for an event after `seen`; true when one came.
bool WaitForEvent(std::uint64_t seen, std::uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(g_chunkSignal.mutex);
    return g_chunkSignal.changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                          [&] { return g_chunkSignal.events != seen; });
}

void ReportProgress(ScanParams& params, std::uint32_t progress) {
    if (params.progressCallback && params.progressCallback(progress, 100) == 0) {
        params.abortRequested.store(1);
    }
}

// The window must lie inside the raw line and fit the delivered line.
bool WindowFits(const ScanParams& params, const LineFormat& format) {
    if (params.fullLineBytes == 0 || params.fullLineBytes > kCacheChunkBytes) {
        return false;
    }
    if (params.startX < 0 || params.width < 0 || params.fullLinePixels < 0) {
        return false;
    }
    const std::uint64_t end = static_cast<std::uint64_t>(params.startX) +
                              static_cast<std::uint64_t>(params.width);
    const std::uint64_t windowBytes = static_cast<std::uint64_t>(params.width) * format.bytesPerPixel;
    return end <= static_cast<std::uint64_t>(params.fullLinePixels) &&
           end * format.bytesPerPixel <= params.fullLineBytes && params.lineBytes >= 0 &&
           windowBytes <= static_cast<std::uint64_t>(params.lineBytes);
}

}  // namespace

int Scanner_LineFormat(const ScanParams& params, LineFormat* format) {
    if ((params.isGray != 0 && params.isGray != 1) ||
        (params.bitsPerChannel != 8 && params.bitsPerChannel != 16)) {
        return 0;
    }
    format->planes = params.isGray ? 1 : 3;
    format->sampleBytes = params.bitsPerChannel == 8 ? 1 : 2;
    format->bytesPerPixel = format->planes * format->sampleBytes;
    format->rotationShift = params.isGray ? 2 : 6;
    return 1;
}

void Scanner_ReorderLine(std::uint8_t* line, std::uint8_t* work, std::uint32_t lineBytes,
                         const LineFormat& format) {
    // De-interleave into the work line (sensor order, T).
    const std::uint32_t samples = lineBytes / format.planes / format.sampleBytes;
    if (samples >= 3) {
        const std::size_t sorted = static_cast<std::size_t>(samples) * format.bytesPerPixel;
        Scanner_DeinterleaveInto(line, work, samples, format.planes, format.sampleBytes);
        std::memcpy(work + sorted, line + sorted, lineBytes - sorted);
    } else {
        std::memcpy(work, line, lineBytes);
    }
    // Rotate the segments: the last two thirds of T first, then its first
    // third moved along by d bytes (reading into T's middle third).
    const std::uint32_t third = lineBytes / 3;
    std::memcpy(line, work + third, 2 * static_cast<std::size_t>(third));
    const std::uint32_t tail = lineBytes - 2 * third;
    const std::uint32_t shift = format.rotationShift;
    if (shift < lineBytes) {
        std::memcpy(line + 2 * static_cast<std::size_t>(third), work + shift,
                    std::min(tail, lineBytes - shift));
    }
}

void Scanner_CopyWindow(const std::uint8_t* line, std::uint8_t* out, std::uint32_t startX,
                        std::uint32_t width, const LineFormat& format, std::uint8_t order) {
    const std::uint8_t* source = line + static_cast<std::size_t>(startX) * format.bytesPerPixel;
    if (format.planes == 1 || order == 0) {
        std::memcpy(out, source, static_cast<std::size_t>(width) * format.bytesPerPixel);
        return;
    }
    // Any other order reverses the three channels; samples keep their byte order.
    if (format.sampleBytes == 1) {
        for (std::uint32_t p = 0; p < width; ++p, source += 3, out += 3) {
            out[0] = source[2];
            out[1] = source[1];
            out[2] = source[0];
        }
    } else {
        for (std::uint32_t p = 0; p < width; ++p, source += 6, out += 6) {
            out[0] = source[4];
            out[1] = source[5];
            out[2] = source[2];
            out[3] = source[3];
            out[4] = source[0];
            out[5] = source[1];
        }
    }
}

void Scanner_DeliverChunk(std::uint8_t* chunk, std::int32_t lines, std::uint32_t fullLineBytes,
                          std::uint8_t* work, std::uint8_t* out, std::size_t lineBytes,
                          std::uint32_t startX, std::uint32_t width, const LineFormat& format,
                          std::uint8_t order) {
    const GatherPath path = Scanner_GatherPath();
    if (path != GatherPath::Reference) {
        const GatherPlan plan = Scanner_PlanGather(format, fullLineBytes, startX, width, order);
        if (plan.direct) {
            for (std::int32_t r = 0; r < lines; ++r) {
                Scanner_GatherLine(plan, chunk + static_cast<std::size_t>(r) * fullLineBytes,
                                   out + static_cast<std::size_t>(r) * lineBytes, path);
            }
            return;
        }
    }
    for (std::int32_t r = 0; r < lines; ++r) {
        std::uint8_t* line = chunk + static_cast<std::size_t>(r) * fullLineBytes;
        Scanner_ReorderLine(line, work, fullLineBytes, format);
        Scanner_CopyWindow(line, out + static_cast<std::size_t>(r) * lineBytes, startX, width,
                           format, order);
    }
}

int Scanner_StartWorker(ScanParams* params) {
    AcquisitionWorker& worker = g_acquisitionWorker;
    // A thread of an earlier scan that has ended is joined before the next starts.
    Platform_JoinThread(worker.thread);
    worker.lines = params->lines;
    worker.fullLineBytes = params->fullLineBytes;
    worker.abortRequested = &params->abortRequested;
    worker.running.store(1);
    worker.thread = Platform_StartThread(Scanner_AcquisitionThread, &worker);
    if (!worker.thread) {
        worker.running.store(0);
        return 0;
    }
    return 1;
}

namespace {

// A failed read is tried again only when its transfer failed without moving
// image data and the device is still there (a failed transfer header moves
// none): after a time-out, a vanished device or a partial transfer a new read
// would hand out shifted lines or wait in vain.
bool RetryableReadFailure() {
    const UsbStatus status = Usb_LastStatus();
    return status == UsbStatus::Failed && Usb_LastMoved() == 0;
}

// Reads one chunk of raw lines, with the retries of a failed read.
bool ReadChunk(AcquisitionWorker& worker, std::uint8_t* chunk, std::int32_t lines) {
    for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
        if (Asic_ReadLines(chunk, lines)) {
            return true;
        }
        if (!RetryableReadFailure() || worker.abortRequested->load() != 0) {
            return false;
        }
        if (attempt < kReadAttempts) {
            Platform_SleepMs(kReadRetryPauseMs);
        }
    }
    return false;
}

}  // namespace

void Scanner_AcquisitionThread(void* arg) {
    AcquisitionWorker& worker = *static_cast<AcquisitionWorker*>(arg);
    const std::int32_t lines = worker.lines;
    const std::uint32_t fullLineBytes = worker.fullLineBytes;
    const std::uint32_t linesPerChunk = fullLineBytes ? kCacheChunkBytes / fullLineBytes : 0;
    std::vector<std::uint8_t> chunk;
    bool ready = false;
    // A read of linesPerChunk raw lines must fit the chunk buffer.
    if (linesPerChunk > 0 &&
        static_cast<std::uint64_t>(linesPerChunk) * g_rawLineBytes <= kCacheChunkBytes) {
        try {
            chunk.resize(kCacheChunkBytes);
            ready = true;
        } catch (...) {
        }
    }
    std::int32_t remaining = lines;
    while (ready && remaining > 0 && worker.abortRequested->load() == 0) {
        const std::int32_t writeLines =
            std::min(static_cast<std::int32_t>(linesPerChunk), remaining);
        if (!ReadChunk(worker, chunk.data(), writeLines)) {
            break;
        }
        bool stored = false;
        const std::uint32_t bytes = static_cast<std::uint32_t>(writeLines) * fullLineBytes;
        for (int attempt = 1; attempt <= kWriteAttempts && !stored; ++attempt) {
            stored = Cache_Write(&g_lineCache, chunk.data(), bytes) != 0;
        }
        if (!stored) {
            break;
        }
        remaining -= writeLines;
        Signal();
    }
    chunk = std::vector<std::uint8_t>();
    worker.running.store(0);
    Signal();
}

int Scanner_WaitWorker() {
    for (;;) {
        const std::uint64_t seen = Events();
        if (g_acquisitionWorker.running.load() != 1) {
            break;
        }
        WaitForEvent(seen, kWorkerPollMs);
    }
    g_acquisitionWorker.running.store(0);
    Platform_JoinThread(g_acquisitionWorker.thread);
    return 1;
}

int Scanner_WorkerRunning() { return g_acquisitionWorker.running.load() == 1 ? 1 : 0; }

void Scanner_ResetDelivery() {
    DeliveryState& state = g_delivery;
    state.chunk = std::vector<std::uint8_t>();
    state.work = std::vector<std::uint8_t>();
    state.fullLineBytes = 0;
    state.chunkLines = 0;
    state.nextLine = 0;
}

namespace {

enum class Take { Chunk, NoMoreLines, Aborted };

// Takes the next chunk into the delivery state. While the thread runs and
// nothing is stored, it waits for the thread's next chunk; after each 1000 ms
// without one it calls the progress function with the unchanged percentage,
// so the host can abort the wait. A cache found empty after the thread was
// seen to have ended means that no line can come any more.
Take TakeChunk(ScanParams& params, DeliveryState& state, std::uint32_t fullLineBytes,
               std::uint32_t percent) {
    for (;;) {
        const std::uint64_t seen = Events();
        const bool running = g_acquisitionWorker.running.load() == 1;
        std::uint32_t chunkBytes = 0;
        if (Cache_Read(&g_lineCache, state.chunk.data(), kCacheChunkBytes, &chunkBytes)) {
            state.fullLineBytes = fullLineBytes;
            state.chunkLines = static_cast<std::int32_t>(chunkBytes / fullLineBytes);
            state.nextLine = 0;
            return Take::Chunk;
        }
        if (!running) {
            return Take::NoMoreLines;
        }
        if (!WaitForEvent(seen, kCacheRetryPauseMs)) {
            ReportProgress(params, percent);
            if (params.abortRequested.load() != 0) {
                return Take::Aborted;
            }
        }
    }
}

std::uint32_t Percent(std::int32_t done, std::int32_t count) {
    const float percent = static_cast<float>(done) / static_cast<float>(count) * 100.0f;
    return static_cast<std::uint32_t>(percent);
}

}  // namespace

int Scanner_ReadScanData(std::uint8_t* buffer, std::int32_t count, std::int32_t* linesRead,
                         std::uint8_t order) {
    ScanParams& params = g_scanParams;
    if (count < 0) {
        return 0;
    }
    ReportProgress(params, 0);

    // A window outside the raw line, or lines asked for with nowhere to put
    // them, is refused before anything is copied.
    LineFormat format{};
    if (!Scanner_LineFormat(params, &format) || !WindowFits(params, format) ||
        (buffer == nullptr && count > 0)) {
        return 0;
    }
    const std::uint32_t fullLineBytes = params.fullLineBytes;
    DeliveryState& state = g_delivery;
    if (state.fullLineBytes != fullLineBytes) {
        // Lines of another line size cannot be delivered in this format.
        Scanner_ResetDelivery();
    }
    try {
        state.chunk.resize(kCacheChunkBytes);
        state.work.resize(fullLineBytes);
    } catch (...) {
        return 0;
    }

    const std::uint32_t startX = static_cast<std::uint32_t>(params.startX);
    const std::uint32_t width = static_cast<std::uint32_t>(params.width);
    const std::size_t lineBytes = static_cast<std::size_t>(params.lineBytes);
    std::int32_t alreadyRead = 0;
    while (alreadyRead < count && params.abortRequested.load() == 0) {
        if (state.nextLine >= state.chunkLines) {
            const Take taken = TakeChunk(params, state, fullLineBytes, Percent(alreadyRead, count));
            if (taken == Take::Aborted) {
                break;
            }
            if (taken == Take::NoMoreLines) {
                // The thread ended early: the host keeps what it got.
                if (linesRead) {
                    *linesRead = alreadyRead;
                }
                return 0;
            }
            continue;
        }
        const std::int32_t n = std::min(count - alreadyRead, state.chunkLines - state.nextLine);
        Scanner_DeliverChunk(state.chunk.data() + static_cast<std::size_t>(state.nextLine) * fullLineBytes,
                             n, fullLineBytes, state.work.data(),
                             buffer + static_cast<std::size_t>(alreadyRead) * lineBytes, lineBytes,
                             startX, width, format, order);
        state.nextLine += n;
        alreadyRead += n;
        ReportProgress(params, Percent(alreadyRead, count));
    }
    if (linesRead) {
        *linesRead = count;
    }
    return 1;
}

int Scanner_ReadScanDataEntry(std::uint8_t* buffer, std::int32_t count, std::int32_t* linesRead,
                              std::uint8_t order) {
    ScanParams& params = g_scanParams;
    if (count < 0) {
        return 0;
    }
    if (params.firstRead == 1) {
        params.firstRead = 0;
        params.abortRequested.store(0);
        Scanner_ResetDelivery();
        if (!Cache_Open(&g_lineCache, kCacheChunkBytes, kCacheFileName)) {
            return 0;
        }
        if (!Scanner_StartWorker(&params)) {
            // Without a thread no line can come: every later call fails at once.
            Cache_Close(&g_lineCache);
            return 0;
        }
    }
    if (!Cache_IsOpen(&g_lineCache)) {
        return 0;
    }
    return Scanner_ReadScanData(buffer, count, linesRead, order);
}
