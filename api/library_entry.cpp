// Library unload ends whatever is in progress: a scan is aborted and its
// thread joined, the cache closed and deleted, the device closed, the locks
// and the calibration's references released (DllMain on Windows, an ELF
// destructor elsewhere). Only the shared library carries this file. Nothing
// this touches is destroyed by the C++ runtime before it runs.
#include "api/scanner.h"

#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // At process exit (reserved set) the other threads are already gone, and
    // a lock one of them held may never be released: the system closes the
    // device, the claim and the cache file (deleted as its handle closes).
    // FreeLibrary (reserved null) cannot come while the acquisition thread
    // runs: the thread holds a reference to the library.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        Scanner_UnloadLibrary();
    }
    return TRUE;
}
#else
__attribute__((destructor)) static void TRQScanUnload() { Scanner_UnloadLibrary(); }
#endif
