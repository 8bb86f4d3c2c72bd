// Threads, critical sections and the clock hook, shared by both systems:
// the C++ runtime's threads map onto the native ones (pthreads, Win32 threads).
#include "platform/platform.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#endif

struct PlatformThread {
    std::thread thread;
#if defined(_WIN32)
    // A reference to the module that holds the thread's code: a FreeLibrary
    // while the thread runs must not unmap the code under it (nor can the
    // library wait for the thread while the system's loader lock is held).
    HMODULE module = nullptr;
#endif
};

struct PlatformMutex {
    std::mutex mutex;
};

void PlatformThreadDeleter::operator()(PlatformThread* thread) const {
    if (thread->thread.joinable()) {
        thread->thread.join();
    }
#if defined(_WIN32)
    if (thread->module) {
        FreeLibrary(thread->module);
    }
#endif
    delete thread;
}

PlatformThreadPtr Platform_StartThread(void (*fn)(void*), void* arg) {
    try {
        PlatformThreadPtr result(new PlatformThread);
#if defined(_WIN32)
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCSTR>(&Platform_StartThread), &result->module);
#endif
        result->thread = std::thread(fn, arg);
        return result;
    } catch (...) {
        return PlatformThreadPtr();
    }
}

void Platform_JoinThread(PlatformThreadPtr& thread) {
    thread.reset();
}

void PlatformMutexDeleter::operator()(PlatformMutex* mutex) const {
    delete mutex;
}

PlatformMutexPtr Platform_CreateMutex() {
    return PlatformMutexPtr(new (std::nothrow) PlatformMutex);
}

void Platform_LockMutex(PlatformMutex* mutex) {
    mutex->mutex.lock();
}

void Platform_UnlockMutex(PlatformMutex* mutex) {
    mutex->mutex.unlock();
}

namespace {
std::atomic<std::uint64_t (*)()> g_clockSource{nullptr};
}

std::uint64_t Platform_NativeClockMs();

std::uint64_t Platform_ClockMs() {
    auto source = g_clockSource.load();
    return source ? source() : Platform_NativeClockMs();
}

void Platform_NativeBusyWaitMicroseconds(double microseconds);

void Platform_BusyWaitMicroseconds(double microseconds) {
    // Under a test clock time is the test's: waits this short pass at once.
    if (!g_clockSource.load()) {
        Platform_NativeBusyWaitMicroseconds(microseconds);
    }
}

void Platform_SetClockSource(std::uint64_t (*source)()) {
    g_clockSource.store(source);
}

namespace {
std::atomic<void (*)(std::uint32_t)> g_sleepHook{nullptr};
}

void Platform_NativeSleepMs(std::uint32_t milliseconds);

void Platform_SleepMs(std::uint32_t milliseconds) {
    auto hook = g_sleepHook.load();
    if (hook) {
        hook(milliseconds);
    } else {
        Platform_NativeSleepMs(milliseconds);
    }
}

void Platform_SetSleepHook(void (*sleep)(std::uint32_t milliseconds)) {
    g_sleepHook.store(sleep);
}

std::string Platform_GetEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}
