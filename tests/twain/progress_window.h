/* This process's progress window of the data source. Without a display it is
 * a message-only window; other programs under the same Wine server have
 * theirs. Valid C and C++. */
#ifndef TRQSCAN_TESTS_PROGRESS_WINDOW_H
#define TRQSCAN_TESTS_PROGRESS_WINDOW_H

#include <windows.h>

static HWND FindProgressWindow(void) {
    HWND window = NULL;
    while ((window = FindWindowExW(HWND_MESSAGE, window, L"#32770", L"Scanning")) != NULL) {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process == GetCurrentProcessId()) {
            return window;
        }
    }
    return NULL;
}

#endif
