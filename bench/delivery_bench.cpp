// The delivery's work on one 1 MB chunk (every raw line reordered and the
// host's window, the whole usable line, copied out) beside a memcpy of the
// same chunk, for each pixel type at 600 and 2400 dpi and both channel
// orders. Each round times the memcpy and the delivery one after the other;
// the counter "ratio" is the median memcpy time over the median delivery
// time. ratio/delivery/... use the path deliveries take on this machine,
// delivery_path/<path>/... each path this machine runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "acquisition/delivery.h"
#include "acquisition/gather.h"
#include "api/scan_params.h"
#include "api/scanner.h"

namespace {

struct ChunkSetup {
    ScanParams params;
    LineFormat format{};
    std::int32_t lines = 0;
    std::vector<std::uint8_t> raw;    // the chunk as the cache hands it over
    std::vector<std::uint8_t> chunk;  // the memcpy's target; reordered in place by the reference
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

double Median(std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void DeliveryRatio(benchmark::State& state, std::int32_t type, std::int32_t dpi, std::uint8_t order,
                   GatherPath path) {
    ChunkSetup s;
    if (!MakeChunk(type, dpi, &s)) {
        state.SkipWithError("parameters refused");
        return;
    }
    using Clock = std::chrono::steady_clock;
    std::vector<double> copyTimes;
    std::vector<double> deliveryTimes;
    Scanner_SetGatherPath(path);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::memcpy(s.chunk.data(), s.raw.data(), s.raw.size());
        benchmark::DoNotOptimize(s.chunk.data());
        benchmark::ClobberMemory();
        const auto t1 = Clock::now();
        // The reference reorders the chunk in place; the permutation is the
        // same whatever the bytes, so working on what the memcpy left is fair.
        Scanner_DeliverChunk(s.chunk.data(), s.lines, s.params.fullLineBytes, s.work.data(),
                             s.out.data(), static_cast<std::size_t>(s.params.lineBytes),
                             static_cast<std::uint32_t>(s.params.startX),
                             static_cast<std::uint32_t>(s.params.width), s.format, order);
        benchmark::DoNotOptimize(s.out.data());
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        copyTimes.push_back(std::chrono::duration<double>(t1 - t0).count());
        deliveryTimes.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
    Scanner_SetGatherPath(GatherPath::Auto);
    const double copy = Median(copyTimes);
    const double delivery = Median(deliveryTimes);
    state.counters["ratio"] = delivery > 0 ? copy / delivery : 0;
    state.counters["delivery_GBps"] = delivery > 0 ? static_cast<double>(s.raw.size()) / delivery / 1e9 : 0;
    state.counters["memcpy_GBps"] = copy > 0 ? static_cast<double>(s.raw.size()) / copy / 1e9 : 0;
    state.counters["lines"] = s.lines;
}

const char* PathName(GatherPath path) {
    switch (path) {
        case GatherPath::Reference: return "reference";
        case GatherPath::Scalar: return "scalar";
        case GatherPath::Ssse3: return "ssse3";
        case GatherPath::Avx2: return "avx2";
        case GatherPath::Avx512Vbmi: return "avx512vbmi";
        default: return "auto";
    }
}

struct TypeName {
    std::int32_t type;
    const char* name;
};

const int kRegistered = [] {
    const TypeName types[] = {{TRQSCAN_COLOR24, "color24"}, {TRQSCAN_GRAY8, "gray8"},
                              {TRQSCAN_COLOR48, "color48"}, {TRQSCAN_GRAY16, "gray16"}};
    const GatherPath paths[] = {GatherPath::Reference, GatherPath::Scalar, GatherPath::Ssse3,
                                GatherPath::Avx2, GatherPath::Avx512Vbmi};
    for (const std::int32_t dpi : {600, 2400}) {
        for (const TypeName& t : types) {
            for (const std::uint8_t order : {std::uint8_t{0}, std::uint8_t{1}}) {
                const std::string figure =
                    std::string(t.name) + "/" + std::to_string(dpi) + "/order" + std::to_string(order);
                benchmark::RegisterBenchmark(("ratio/delivery/" + figure).c_str(), DeliveryRatio, t.type,
                                             dpi, order, GatherPath::Auto);
                for (const GatherPath path : paths) {
                    if (Scanner_GatherPathAvailable(path)) {
                        benchmark::RegisterBenchmark(
                            (std::string("delivery_path/") + PathName(path) + "/" + figure).c_str(),
                            DeliveryRatio, t.type, dpi, order, path);
                    }
                }
            }
        }
    }
    return 1;
}();

}  // namespace

BENCHMARK_MAIN();
