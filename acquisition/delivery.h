// The acquisition thread, which fills the line cache from the running scan,
// and the delivery behind ReadScanData, which takes chunks from the cache,
// puts each raw line into image order and copies the host's window out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/scan_params.h"
#include "platform/platform.h"

struct AcquisitionWorker {
    // 1 from just before the thread starts until it has finished.
    std::atomic<std::int32_t> running{0};
    // The thread itself, joined by Scanner_WaitWorker.
    PlatformThreadPtr thread;
    // The scan the thread reads, taken from ScanParams before it starts, so
    // the thread never reads the record the host may change.
    std::int32_t lines = 0;
    std::uint32_t fullLineBytes = 0;
    AtomicFlag* abortRequested = nullptr;
};

// Never destroyed: the library's unload hook still waits for the thread.
extern AcquisitionWorker& g_acquisitionWorker;

// What the delivery keeps between calls of one scan: the chunk taken last and
// the first of its lines not yet handed out, so that requests of any size get
// every line exactly once.
struct DeliveryState {
    std::vector<std::uint8_t> chunk;
    std::uint32_t fullLineBytes = 0;  // raw line size of the lines in chunk
    std::int32_t chunkLines = 0;
    std::int32_t nextLine = 0;
    // The reordering's work line, for lines the gathering cannot take.
    std::vector<std::uint8_t> work;
};
extern DeliveryState& g_delivery;

// Starts the acquisition thread on params; 0 when it cannot be started.
int Scanner_StartWorker(ScanParams* params);
// Thread body: reads the page chunk by chunk into g_lineCache.
void Scanner_AcquisitionThread(void* worker);
// Waits until the thread has ended and joins it; 1.
int Scanner_WaitWorker();
// 1 while the acquisition thread runs.
int Scanner_WorkerRunning();
// Drops the lines the delivery still holds (end of a scan).
void Scanner_ResetDelivery();
// The delivery loop: count lines into buffer. Lines left over from the last
// chunk come first; a negative count is refused.
int Scanner_ReadScanData(std::uint8_t* buffer, std::int32_t count, std::int32_t* linesRead,
                         std::uint8_t order);

// Layout of one pixel type's lines.
struct LineFormat {
    std::uint32_t planes;          // 3 or 1
    std::uint32_t sampleBytes;     // 1 or 2
    std::uint32_t bytesPerPixel;   // planes x sampleBytes
    std::uint32_t rotationShift;   // d: 6 for three planes, 2 for one
};
// From isGray and bitsPerChannel; 0 for any other pair.
int Scanner_LineFormat(const ScanParams& params, LineFormat* format);
// Reorders one raw line of lineBytes bytes in place into image order
// (de-interleaving, then segment rotation), using work (lineBytes bytes).
void Scanner_ReorderLine(std::uint8_t* line, std::uint8_t* work, std::uint32_t lineBytes,
                         const LineFormat& format);
// Copies pixels startX .. startX + width - 1 of a reordered line to out,
// in the channel order the host asked for.
void Scanner_CopyWindow(const std::uint8_t* line, std::uint8_t* out, std::uint32_t startX,
                        std::uint32_t width, const LineFormat& format, std::uint8_t order);
// Delivers the window of the first `lines` raw lines of a chunk to out,
// delivered lines lineBytes apart: gathered straight from the raw lines when
// the line has runs (see gather.h), else reordered in place and copied.
void Scanner_DeliverChunk(std::uint8_t* chunk, std::int32_t lines, std::uint32_t fullLineBytes,
                          std::uint8_t* work, std::uint8_t* out, std::size_t lineBytes,
                          std::uint32_t startX, std::uint32_t width, const LineFormat& format,
                          std::uint8_t order);
