// Real-timing scans through the library's exports, as a host makes them:
// wall time from StartScan to StopScan against the time the simulated
// scanner itself is busy. The device is busy while its motor runs, while a
// stationary scan takes its lines, and during every bulk transfer (which the
// simulator paces at the bus's rate, waiting for lines where they are not
// ready). What is left of the wall time is the host's: its own work and its
// idle time between device steps.
//
// With TRQSCAN_BENCH_TIMELINE=FILE each run appends its transfers and the
// device's busy intervals to FILE (microseconds from StartScan), to find
// where the host adds time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/TRQScanSDK.h"
#include "platform/platform.h"
#include "simulator/sim_device.h"
#include "transport/backend.h"

#if defined(_WIN32)
#include <cstdlib>
#endif

namespace {

double NowUs() {
    using namespace std::chrono;
    return static_cast<double>(
               duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count()) /
           1000.0;
}

struct Span {
    double begin;
    double end;
};

struct Event {
    double begin;
    double end;
    std::string what;
};

// What the wrapped backend records during one scan.
struct Recorder {
    std::mutex mutex;
    std::vector<Span> busy;
    std::vector<Event> events;
    bool timeline = false;
    const UsbBackend* inner = nullptr;
    SimDevice* device = nullptr;

    // The watcher of a motor run: samples the device until the run has ended.
    std::mutex runMutex;
    std::condition_variable runStarted;
    bool runPending = false;
    double runBegin = 0.0;
    bool quit = false;
    std::condition_variable runEnded;
    std::thread watcher;

    void AddBusy(double begin, double end) {
        std::lock_guard<std::mutex> lock(mutex);
        busy.push_back({begin, end});
    }
    void AddEvent(double begin, double end, std::string what) {
        if (!timeline) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({begin, end, std::move(what)});
    }
};

Recorder g_recorder;

void WatchRuns() {
    Recorder& r = g_recorder;
    for (;;) {
        double begin = 0.0;
        {
            std::unique_lock<std::mutex> lock(r.runMutex);
            r.runStarted.wait(lock, [&] { return r.runPending || r.quit; });
            if (r.quit) {
                return;
            }
            begin = r.runBegin;
        }
        // The device's own motor state; sampled every 20 us, far below the
        // length of any run.
        while (r.device->MotorRunning()) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        const double end = NowUs();
        r.AddBusy(begin, end);
        r.AddEvent(begin, end, "motor");
        std::lock_guard<std::mutex> lock(r.runMutex);
        r.runPending = false;
        r.runEnded.notify_all();
    }
}

// A register batch that holds the start command (0xFF into 0x0F).
bool HoldsStart(std::uint16_t value, std::uint16_t length, const std::uint8_t* data) {
    if (value != 0x83 || !data) {
        return false;
    }
    for (std::uint16_t i = 0; i + 1 < length; i += 2) {
        if (data[i] == 0x0F && data[i + 1] == 0xFF) {
            return true;
        }
    }
    return false;
}

UsbStatus WrapOpen(std::uint16_t vendorId, std::uint16_t productId) {
    return g_recorder.inner->open(vendorId, productId);
}

void WrapClose() { g_recorder.inner->close(); }

UsbOutcome WrapReadControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                           std::uint8_t* buffer) {
    const double begin = NowUs();
    const UsbOutcome outcome = g_recorder.inner->readControl(value, index, length, buffer);
    if (g_recorder.timeline) {
        char what[24];
        std::snprintf(what, sizeof what, "cin %04x", index);
        g_recorder.AddEvent(begin, NowUs(), what);
    }
    return outcome;
}

UsbOutcome WrapWriteControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                            const std::uint8_t* data) {
    Recorder& r = g_recorder;
    const bool start = HoldsStart(value, length, data);
    const bool wasRunning = start && r.device->MotorRunning();
    if (start && !wasRunning) {
        // The device is idle: let the watcher record the last run's end
        // (within its sampling time) before it watches the next.
        std::unique_lock<std::mutex> lock(r.runMutex);
        r.runEnded.wait(lock, [&] { return !r.runPending; });
    }
    const double begin = NowUs();
    const UsbOutcome outcome = r.inner->writeControl(value, index, length, data);
    const double end = NowUs();
    if (r.timeline) {
        // Register batches name their first register, to place the host's pauses.
        char what[48];
        if (data && length >= 2 && (value & 0xFF) == 0x83) {
            std::snprintf(what, sizeof what, "%s reg %03x", start ? "start" : "cout",
                          ((value >> 8) << 8) | data[0]);
        } else {
            std::snprintf(what, sizeof what, "cout %04x", value);
        }
        r.AddEvent(begin, end, what);
    }
    if (start && outcome.status == UsbStatus::Ok && !wasRunning) {
        if (r.device->MotorRunning()) {
            std::lock_guard<std::mutex> lock(r.runMutex);
            r.runPending = true;
            r.runBegin = begin;
            r.runStarted.notify_one();
        } else if ((r.device->Register(0x01) & 0x01) != 0) {
            // A stationary scan: its lines come one line time apart.
            const SimScanGeometry g = r.device->LastScan();
            static constexpr double kClockMHz[8] = {24, 30, 40, 48, 60, 80, 80, 80};
            const double tickUs = 12.0 / kClockMHz[(r.device->Register(0x0B) >> 5) & 0x07];
            const double lines = begin + g.lines * g.lineTicks * tickUs;
            r.AddBusy(begin, lines);
            r.AddEvent(begin, lines, "lines");
        }
    }
    return outcome;
}

UsbOutcome WrapBulkWrite(const std::uint8_t* data, std::int32_t length) {
    const double begin = NowUs();
    const UsbOutcome outcome = g_recorder.inner->bulkWrite(data, length);
    const double end = NowUs();
    g_recorder.AddBusy(begin, end);
    g_recorder.AddEvent(begin, end, "bout " + std::to_string(length));
    return outcome;
}

UsbOutcome WrapBulkRead(std::uint8_t* buffer, std::int32_t length) {
    const double begin = NowUs();
    const UsbOutcome outcome = g_recorder.inner->bulkRead(buffer, length);
    const double end = NowUs();
    g_recorder.AddBusy(begin, end);
    g_recorder.AddEvent(begin, end, "bin " + std::to_string(length));
    return outcome;
}

UsbOutcome WrapWaitEvent(std::uint8_t* buffer, std::int32_t size) {
    return g_recorder.inner->waitEvent(buffer, size);
}

const UsbBackend kTimedBackend = {"timed-sim",    WrapOpen,      WrapClose,    WrapReadControl,
                                  WrapWriteControl, WrapBulkWrite, WrapBulkRead, WrapWaitEvent};

// Length of the union of the spans.
double UnionUs(std::vector<Span> spans) {
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    double total = 0.0;
    double openBegin = 0.0;
    double openEnd = -1.0;
    bool open = false;
    for (const Span& s : spans) {
        if (!open || s.begin > openEnd) {
            if (open) {
                total += openEnd - openBegin;
            }
            openBegin = s.begin;
            openEnd = s.end;
            open = true;
        } else {
            openEnd = std::max(openEnd, s.end);
        }
    }
    if (open) {
        total += openEnd - openBegin;
    }
    return total;
}

void WriteTimeline(const char* path, double origin, std::int32_t dpi) {
    std::FILE* file = std::fopen(path, "a");
    if (!file) {
        return;
    }
    std::fprintf(file, "# scan %d dpi\n", dpi);
    for (const Event& e : g_recorder.events) {
        std::fprintf(file, "%12.1f %10.1f %s\n", e.begin - origin, e.end - e.begin, e.what.c_str());
    }
    std::fclose(file);
}

struct ScanTimes {
    bool ok = false;
    double wallUs = 0.0;
    double deviceUs = 0.0;
};

// One 2 x 2 inch colour scan at the page's top left, read as a host reads it.
ScanTimes TimedScan(std::int32_t dpi) {
    ScanTimes times;
    Recorder& r = g_recorder;
    SimOptions options;
    options.realTiming = true;
    r.device = Sim_CreateDevice(Sim_TestPage(), options);
    r.inner = Usb_SimulatorBackend("");
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.busy.clear();
        r.events.clear();
    }
    const std::string timeline = Platform_GetEnv("TRQSCAN_BENCH_TIMELINE");
    r.timeline = !timeline.empty();
    r.quit = false;
    r.runPending = false;
    r.watcher = std::thread(WatchRuns);
    Usb_InstallBackend(&kTimedBackend);

    const std::int32_t side = 2 * dpi;
    std::int32_t resolution = 0, width = 0, bytesPerLine = 0, lines = 0, linesPerRead = 0;
    if (LoadDriver() == 1 && SetParameter(TRQSCAN_COLOR24, dpi, 0, 0, side, side) == 1 &&
        GetParameter(&resolution, &width, &bytesPerLine, &lines, &linesPerRead) == 1 &&
        linesPerRead > 0) {
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(linesPerRead) *
                                         static_cast<std::size_t>(bytesPerLine));
        const double begin = NowUs();
        bool ok = StartScan(nullptr) == 1;
        for (std::int32_t done = 0; ok && done < lines;) {
            const std::int32_t count = std::min(linesPerRead, lines - done);
            std::int32_t got = 0;
            ok = ReadScanData(buffer.data(), count, &got, 0) == 1 && got == count;
            done += count;
            benchmark::DoNotOptimize(buffer.data());
        }
        ok = StopScan() == 1 && ok;
        const double end = NowUs();
        {
            std::lock_guard<std::mutex> lock(r.runMutex);
            r.quit = true;
            r.runStarted.notify_one();
        }
        r.watcher.join();
        times.ok = ok;
        times.wallUs = end - begin;
        times.deviceUs = UnionUs(r.busy);
        if (r.timeline) {
            WriteTimeline(timeline.c_str(), begin, dpi);
        }
    } else {
        {
            std::lock_guard<std::mutex> lock(r.runMutex);
            r.quit = true;
            r.runStarted.notify_one();
        }
        r.watcher.join();
    }
    FreeDriver();
    Usb_InstallBackend(nullptr);
    Sim_ResetDevice();
    return times;
}

void BM_RealTimingRatio(benchmark::State& state, std::int32_t dpi) {
#if defined(_WIN32)
    _putenv_s("TRQSCAN_SETUP_LINE", "off");
#else
    setenv("TRQSCAN_SETUP_LINE", "off", 0);
#endif
    double wall = 0.0;
    double device = 0.0;
    for (auto _ : state) {
        const ScanTimes times = TimedScan(dpi);
        if (!times.ok || times.deviceUs <= 0.0) {
            state.SkipWithError("the real-timing scan failed (is the scanner claimed?)");
            return;
        }
        wall += times.wallUs;
        device += times.deviceUs;
    }
    state.counters["ratio"] = wall / device;
    state.counters["wall_s"] = wall / 1e6 / static_cast<double>(state.iterations());
    state.counters["device_s"] = device / 1e6 / static_cast<double>(state.iterations());
}

const bool kRegistered = [] {
    for (const std::int32_t dpi : {200, 300, 600}) {
        benchmark::RegisterBenchmark(("ratio/realtime/" + std::to_string(dpi)).c_str(),
                                     BM_RealTimingRatio, dpi)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
