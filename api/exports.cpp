// The twelve exported functions. Each forwards to its flow; no exception
// crosses the boundary (a failure inside becomes a 0 result).
//
// Hosts may call from several threads and from inside their progress
// function: a gate lets one export run at a time. The exports that would
// touch the device do not wait for it: they answer 0 while another export
// runs, as they do during a scan. An export called from the progress function
// (the thread already inside ReadScanData) may only read or claim.
#include <atomic>
#include <mutex>
#include <thread>

#include "api/TRQScanSDK.h"
#include "api/scan_params.h"
#include "api/scanner.h"
#include "platform/immortal.h"
#include "platform/platform.h"
#include "simulator/sim_device.h"
#include "transport/usb.h"

namespace {

struct ExportGate {
    std::mutex mutex;
    std::atomic<std::thread::id> owner{};
    // Set by the unload hook: from then on no export starts anything.
    std::atomic<bool> unloading{false};
    // The unload's release of everything, still to be done by whichever
    // thread holds the gate next: the hook, or the export it could not wait for.
    std::atomic<bool> releasePending{false};
};
// Never destroyed: the unload hook still uses it.
TRQSCAN_IMMORTAL(ExportGate, g_gate);

// Ends whatever is in progress and lets go of everything, once; the caller
// holds the gate.
void ReleaseForUnload() {
    if (!g_gate.releasePending.exchange(false)) {
        return;
    }
    // What the transport and the simulated scanner hold goes too, so an
    // unloaded library leaves nothing on the heap.
    Scanner_ResetLibraryState();
    Sim_ReleaseTestPage();
    Sim_ReleaseGammaLookups();
}

enum class Entry { Entered, Reentrant, Busy };

class GateScope {
public:
    explicit GateScope(bool wait) {
        const std::thread::id self = std::this_thread::get_id();
        if (g_gate.owner.load() == self) {
            entry_ = Entry::Reentrant;
            return;
        }
        if (wait) {
            g_gate.mutex.lock();
        } else if (!g_gate.mutex.try_lock()) {
            entry_ = Entry::Busy;
            return;
        }
        g_gate.owner.store(self);
        entry_ = Entry::Entered;
    }
    ~GateScope() {
        if (entry_ == Entry::Entered) {
            // An export that outlasted the unload hook's wait does its release
            // on the way out, before any other thread can start something.
            ReleaseForUnload();
            g_gate.owner.store(std::thread::id());
            g_gate.mutex.unlock();
        }
    }
    GateScope(const GateScope&) = delete;
    GateScope& operator=(const GateScope&) = delete;
    // Whether the flow may run: entered, and the library is not being unloaded.
    bool entered() const { return entry_ == Entry::Entered && !g_gate.unloading.load(); }
    bool reentrant() const { return entry_ == Entry::Reentrant && !g_gate.unloading.load(); }

private:
    Entry entry_ = Entry::Busy;
};

template <typename Flow>
std::int32_t Guarded(Flow flow) {
    try {
        return flow();
    } catch (...) {
        return 0;
    }
}

// Waits for the gate; from the progress function the flow runs only when it
// merely reads or claims (allowReentry).
template <typename Flow>
std::int32_t Serialised(bool allowReentry, Flow flow) {
    return Guarded([&]() -> std::int32_t {
        GateScope scope(true);
        return scope.entered() || (allowReentry && scope.reentrant()) ? flow() : 0;
    });
}

// Runs only when no other export is running.
template <typename Flow>
std::int32_t IfIdle(Flow flow) {
    return Guarded([&]() -> std::int32_t {
        GateScope scope(false);
        return scope.entered() ? flow() : 0;
    });
}

constexpr std::uint32_t kUnloadWaitMs = 3000;
constexpr std::uint32_t kUnloadPollMs = 10;

}  // namespace

void Scanner_UnloadLibrary() {
    try {
        // Whatever runs on another thread is asked to end, and no export
        // starts anything from now on (a scan's first read would start a
        // thread no one joins). The export that holds the gate gets a bounded
        // time to leave it; one that outlasts the wait (a long calibration on
        // a loaded machine) releases everything itself as it leaves, so the
        // hook never ends a scan under a running export. From inside the
        // progress function (exit called there) the gate is this thread's own.
        g_gate.unloading.store(true);
        g_gate.releasePending.store(true);
        g_scanParams.abortRequested.store(1);
        if (g_gate.owner.load() == std::this_thread::get_id()) {
            ReleaseForUnload();
            return;
        }
        for (std::uint32_t waited = 0; waited < kUnloadWaitMs; waited += kUnloadPollMs) {
            if (g_gate.mutex.try_lock()) {
                ReleaseForUnload();
                g_gate.mutex.unlock();
                return;
            }
            Platform_SleepMs(kUnloadPollMs);
        }
    } catch (...) {
    }
}

void Scanner_ResetExports() {
    g_gate.unloading.store(false);
    g_gate.releasePending.store(false);
}

extern "C" {

TRQSCAN_API int32_t LoadDriver(void) {
    return Serialised(true, [] { return Scanner_LoadDriver(); });
}

TRQSCAN_API int32_t FreeDriver(void) {
    return Serialised(true, [] { return Scanner_FreeDriver(); });
}

TRQSCAN_API int32_t _Open(void) { return IfIdle([] { return Scanner_Open(); }); }

TRQSCAN_API int32_t _Close(void) { return IfIdle([] { return Scanner_Close(); }); }

TRQSCAN_API int32_t GetKeyStatus(uint8_t* key) {
    if (key == nullptr) {
        return 0;
    }
    // While another export runs the scanner is as good as claimed.
    return Guarded([=]() -> std::int32_t {
        GateScope scope(false);
        if (!scope.entered()) {
            *key = 0xFF;
            return 0;
        }
        return Scanner_GetKeyStatus(key);
    });
}

TRQSCAN_API int32_t CarriageHome(void) { return IfIdle([] { return Scanner_CarriageHome(); }); }

TRQSCAN_API int32_t SetParameter(int32_t type, int32_t resolution, int32_t offsetX, int32_t offsetY,
                                 int32_t width, int32_t lines) {
    return Serialised(false, [=] {
        return Scanner_SetParameter(type, resolution, offsetX, offsetY, width, lines, 16);
    });
}

TRQSCAN_API int32_t GetParameter(int32_t* resolution, int32_t* width, int32_t* bytesPerLine,
                                 int32_t* lines, int32_t* linesPerRead) {
    return Serialised(true, [=] {
        return Scanner_GetParameter(resolution, width, bytesPerLine, lines, linesPerRead);
    });
}

TRQSCAN_API int32_t StartScan(TRQScanProgressFn progress) {
    return Serialised(false, [=] { return Scanner_StartScan(progress); });
}

TRQSCAN_API int32_t StopScan(void) {
    return Serialised(false, [] { return Scanner_StopScan(); });
}

TRQSCAN_API int32_t ReadScanData(uint8_t* buffer, int32_t count, int32_t* linesRead, uint8_t order) {
    return Serialised(false,
                      [=] { return Scanner_ReadScanDataEntry(buffer, count, linesRead, order); });
}

TRQSCAN_API int32_t TestEntry(int32_t code) {
    return IfIdle([=] { return Scanner_TestEntry(code); });
}

}  // extern "C"
