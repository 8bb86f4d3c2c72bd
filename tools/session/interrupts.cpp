#include "interrupts.h"

#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#endif

namespace trqhost {

namespace {

constexpr int kExitInterrupted = 130;

std::atomic<int> g_flag{0};
std::atomic<void (*)()> g_lastResort{nullptr};
static_assert(std::atomic<int>::is_always_lock_free);

void Raise(int code) {
    if (g_flag.exchange(code) != 0) {
        if (void (*cleanup)() = g_lastResort.load()) {
            cleanup();
        }
        std::_Exit(kExitInterrupted);
    }
}

#if defined(_WIN32)
BOOL WINAPI OnControl(DWORD event) {
    Raise(static_cast<int>(event) + 1);
    return TRUE;
}
#else
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3];

extern "C" void OnSignal(int signal) { Raise(signal); }
#endif

}  // namespace

InterruptHandlers::InterruptHandlers() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnControl, TRUE);
#else
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocking calls end with EINTR
    for (int i = 0; i < 3; ++i) {
        sigaction(kSignals[i], &action, &g_previous[i]);
    }
#endif
}

InterruptHandlers::~InterruptHandlers() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnControl, FALSE);
#else
    for (int i = 0; i < 3; ++i) {
        sigaction(kSignals[i], &g_previous[i], nullptr);
    }
#endif
}

const std::atomic<int>& InterruptHandlers::Flag() { return g_flag; }

void InterruptHandlers::SetLastResort(void (*cleanup)()) { g_lastResort.store(cleanup); }

}  // namespace trqhost
