// The delivery's work on one chunk: reorder every raw line and copy the
// host's window out, for each pixel type at 600 and 2400 dpi, beside a plain
// memcpy of the same chunk. Bytes per second count the chunk's raw bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "acquisition/delivery.h"
#include "api/scan_params.h"

namespace {

struct ChunkSetup {
    ScanParams params;
    LineFormat format{};
    std::int32_t lines = 0;
    std::vector<std::uint8_t> raw;    // the chunk as the cache hands it over
    std::vector<std::uint8_t> chunk;  // reordered in place each round
    std::vector<std::uint8_t> work;
    std::vector<std::uint8_t> out;
};

// One full chunk of the type and resolution, the window the whole usable line.
bool MakeChunk(std::int32_t type, std::int32_t dpi, ChunkSetup* s) {
    // Usable width: the raw line less its margin.
    const std::int32_t usable = dpi >= 2400 ? 31104 - 2040 : 7776 - 511;
    if (!Scanner_SetParameter(type, dpi, 0, 0, usable, 1000, 16)) {
        return false;
    }
    s->params = g_scanParams;
    if (!Scanner_LineFormat(s->params, &s->format)) {
        return false;
    }
    const std::uint32_t lineBytes = s->params.fullLineBytes;
    s->lines = static_cast<std::int32_t>(1048576 / lineBytes);
    const std::size_t chunkBytes = static_cast<std::size_t>(s->lines) * lineBytes;
    s->raw.resize(chunkBytes);
    std::uint32_t x = 12345;
    for (auto& b : s->raw) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    s->chunk = s->raw;
    s->work.resize(lineBytes);
    s->out.resize(static_cast<std::size_t>(s->lines) * static_cast<std::size_t>(s->params.lineBytes));
    return true;
}

void BM_DeliverChunk(benchmark::State& state) {
    ChunkSetup s;
    if (!MakeChunk(static_cast<std::int32_t>(state.range(0)), static_cast<std::int32_t>(state.range(1)), &s)) {
        state.SkipWithError("parameters refused");
        return;
    }
    const std::uint8_t order = static_cast<std::uint8_t>(state.range(2));
    for (auto _ : state) {
        // Reordering is the same permutation whatever the bytes, so each round
        // works on the chunk the last one left.
        Scanner_DeliverChunk(s.chunk.data(), s.lines, s.params.fullLineBytes, s.work.data(),
                             s.out.data(), static_cast<std::size_t>(s.params.lineBytes),
                             static_cast<std::uint32_t>(s.params.startX),
                             static_cast<std::uint32_t>(s.params.width), s.format, order);
        benchmark::DoNotOptimize(s.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(s.raw.size()));
    state.counters["lines"] = s.lines;
}

// The same chunk copied once with memcpy, for scale.
void BM_MemcpyChunk(benchmark::State& state) {
    ChunkSetup s;
    if (!MakeChunk(static_cast<std::int32_t>(state.range(0)), static_cast<std::int32_t>(state.range(1)), &s)) {
        state.SkipWithError("parameters refused");
        return;
    }
    for (auto _ : state) {
        std::memcpy(s.chunk.data(), s.raw.data(), s.raw.size());
        benchmark::DoNotOptimize(s.chunk.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(s.raw.size()));
    state.counters["lines"] = s.lines;
}

// Arguments: pixel type (0 Color24, 1 Gray8, 3 Color48, 4 Gray16), dpi, order.
void DeliveryArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"type", "dpi", "order"});
    for (const std::int64_t dpi : {600, 2400}) {
        for (const std::int64_t type : {0, 1, 3, 4}) {
            b->Args({type, dpi, 0});
            if (type == 0 || type == 3) {
                b->Args({type, dpi, 1});
            }
        }
    }
}

void MemcpyArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"type", "dpi"});
    for (const std::int64_t dpi : {600, 2400}) {
        for (const std::int64_t type : {0, 1, 3, 4}) {
            b->Args({type, dpi});
        }
    }
}

BENCHMARK(BM_DeliverChunk)->Apply(DeliveryArgs);
BENCHMARK(BM_MemcpyChunk)->Apply(MemcpyArgs);

}  // namespace

BENCHMARK_MAIN();
