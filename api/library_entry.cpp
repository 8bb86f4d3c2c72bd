// Library unload releases the instance lock and the last calibration's
// reference arrays (DllMain on Windows, an ELF destructor elsewhere). Only the
// shared library carries this file.
#include "api/scanner.h"
#include "calibration/calibration.h"

#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH) {
        Scanner_ReleaseInstanceLock(&g_instanceLock);
        Calib_ReleaseReferences();
    }
    return TRUE;
}
#else
__attribute__((destructor)) static void TRQScanUnload() {
    Scanner_ReleaseInstanceLock(&g_instanceLock);
    Calib_ReleaseReferences();
}
#endif
