// Win32 implementation of the operating-system layer.
#include "platform/platform.h"

#include <windows.h>

// Wraps Win32 calls for a named lock, sleeping, clocks and directories. The lock belongs to
// whoever creates the kernel mutex: when the name exists already, acquiring returns 0 at once
// instead of waiting, and leaves the caller's structure untouched. A handle stored on success
// keeps the name taken until the release function closes it and writes -1, which turns a second
// release into a no-op.
int Platform_AcquireNamedLock(const char* name, PlatformNamedLock* lock) {
    HANDLE handle = CreateMutexA(nullptr, TRUE, name);
    if (handle == nullptr) {
        return 0;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        ReleaseMutex(handle);
        CloseHandle(handle);
        return 0;
    }
    lock->handle = reinterpret_cast<std::intptr_t>(handle);
    return 1;
}

void Platform_ReleaseNamedLock(PlatformNamedLock* lock) {
    if (lock->handle != -1) {
        HANDLE handle = reinterpret_cast<HANDLE>(lock->handle);
        ReleaseMutex(handle);
        CloseHandle(handle);
        lock->handle = -1;
    }
}

void Platform_NativeSleepMs(std::uint32_t milliseconds) {
    Sleep(milliseconds);
}

std::uint64_t Platform_NativeClockMs() {
    return GetTickCount64();
}

void Platform_NativeBusyWaitMicroseconds(double microseconds) {
    LARGE_INTEGER frequency;
    LARGE_INTEGER start;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    // The wait becomes counter ticks: at 10,000,000 ticks a second, 50 microseconds add 500 to the
    // start value.
    const double end = static_cast<double>(start.QuadPart) +
                       static_cast<double>(frequency.QuadPart) * microseconds / 1000000.0;
    LARGE_INTEGER now;
    do {
        QueryPerformanceCounter(&now);
    } while (static_cast<double>(now.QuadPart) < end);
}

std::vector<std::string> Platform_ConfigFiles() {
    std::vector<std::string> files;
    const std::string appData = Platform_GetEnv("APPDATA");
    if (!appData.empty()) {
        files.push_back(appData + "\\TRQScan\\trqscan.conf");
    }
    return files;
}

std::string Platform_TempDirectory() {
    char buffer[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof buffer, buffer);
    // GetTempPathA returns the size it needs when the buffer is too small, so such a length does
    // not describe text in the buffer.
    if (length == 0 || length > MAX_PATH) {
        return std::string();
    }
    return std::string(buffer, length);
}
