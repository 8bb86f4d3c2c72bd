// Thin operating-system layer: one interface, a Win32 and a POSIX implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A system-wide, exclusive, non-waiting named lock. The operating system
// releases it when the holding process dies.
struct PlatformNamedLock {
    std::intptr_t handle = -1;  // HANDLE on Windows, file descriptor on POSIX; -1 when none
};

// 1 when the lock was taken; 0 when it is held elsewhere (also by this process)
// or cannot be created. On Windows this is CreateMutexA("Global\\...", owned).
int Platform_AcquireNamedLock(const char* name, PlatformNamedLock* lock);
// Releases a held lock; does nothing for an empty one.
void Platform_ReleaseNamedLock(PlatformNamedLock* lock);

// Sleeps, yielding the processor.
void Platform_SleepMs(std::uint32_t milliseconds);
// Test hook: replaces the sleep; nullptr restores the real one.
void Platform_SetSleepHook(void (*sleep)(std::uint32_t milliseconds));

// Monotonic wall clock in milliseconds (not processor time).
std::uint64_t Platform_ClockMs();
// Test hook: replaces the clock (and the high-resolution counter of the busy
// wait); nullptr restores the real ones.
void Platform_SetClockSource(std::uint64_t (*source)());

// Spins on the high-resolution counter for the given time.
void Platform_BusyWaitMicroseconds(double microseconds);

// Threads: started with the default stack size, joined once.
struct PlatformThread;
struct PlatformThreadDeleter {
    void operator()(PlatformThread* thread) const;
};
using PlatformThreadPtr = std::unique_ptr<PlatformThread, PlatformThreadDeleter>;
// Starts fn(arg) on a new thread; empty on failure.
PlatformThreadPtr Platform_StartThread(void (*fn)(void*), void* arg);
// Waits for the thread to end and releases it (an empty pointer does nothing).
void Platform_JoinThread(PlatformThreadPtr& thread);

// Critical section.
struct PlatformMutex;
struct PlatformMutexDeleter {
    void operator()(PlatformMutex* mutex) const;
};
using PlatformMutexPtr = std::unique_ptr<PlatformMutex, PlatformMutexDeleter>;
PlatformMutexPtr Platform_CreateMutex();  // empty on failure
void Platform_LockMutex(PlatformMutex* mutex);
void Platform_UnlockMutex(PlatformMutex* mutex);
// Scoped critical section.
class PlatformMutexGuard {
public:
    explicit PlatformMutexGuard(PlatformMutex* mutex) : mutex_(mutex) { Platform_LockMutex(mutex_); }
    ~PlatformMutexGuard() { Platform_UnlockMutex(mutex_); }
    PlatformMutexGuard(const PlatformMutexGuard&) = delete;
    PlatformMutexGuard& operator=(const PlatformMutexGuard&) = delete;

private:
    PlatformMutex* mutex_;
};

// The user's temporary directory with a trailing separator ("" on failure):
// GetTempPathA on Windows; $TMPDIR or /tmp on POSIX.
std::string Platform_TempDirectory();

// Reads an environment variable; "" when unset.
std::string Platform_GetEnv(const char* name);

// A setting: the environment variable when set and not empty, else the value
// of the first "key = value" line for the key in the first of the library's
// configuration files (platform/config_files.h) that has one, else "". A host loaded into
// another program (a plug-in) sets the library up through the file, never by
// changing its host's environment.
std::string Platform_Setting(const char* variable, const char* key);
