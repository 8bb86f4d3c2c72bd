// The flows behind the twelve exports.
#pragma once

#include <cstdint>

#include "api/TRQScanSDK.h"
#include "platform/platform.h"

// Marks the scanner as claimed by a library instance.
struct InstanceLock {
    PlatformNamedLock handle;
};

// LoadDriver's claim, which GetKeyStatus consults.
extern InstanceLock g_instanceLock;
// The scan claim, under a name of its own: held from StartScan to StopScan
// (whether or not LoadDriver claimed), so that no two processes scan at once.
extern InstanceLock g_scanLock;
extern const char* const kInstanceLockName;
extern const char* const kScanLockName;

int Scanner_AcquireInstanceLock(InstanceLock* lock);
int Scanner_AcquireScanLock(InstanceLock* lock);
int Scanner_ReleaseInstanceLock(InstanceLock* lock);

int Scanner_LoadDriver();
int Scanner_FreeDriver();
int Scanner_Open();
int Scanner_Close();
int Scanner_GetKeyStatus(std::uint8_t* key);
int Scanner_CarriageHome();
int Scanner_StartScan(TRQScanProgressFn progress);
int Scanner_StopScan();
int Scanner_TestEntry(std::int32_t code);
// 1 from a successful StartScan until StopScan, and while the acquisition
// thread runs: the exports that would touch the device refuse then.
int Scanner_ScanInProgress();
// Ends whatever is in progress, as the library's unload does: a running scan
// is aborted and its thread joined, the cache closed and deleted, the device
// closed, the locks and the calibration's references released.
void Scanner_Shutdown();
// Every module's state back to what a fresh load has (Scanner_Shutdown, then
// each module's own reset); the exports stay as they are.
void Scanner_ResetLibraryState();
// The library's unload hook: asks a running scan to end and closes the exports
// (each answers 0 from then on); waits a bounded time for an export running on
// another thread, then Scanner_Shutdown. An export that outlasts the wait runs
// the shutdown itself as it returns.
void Scanner_UnloadLibrary();
// Opens the exports again after Scanner_UnloadLibrary (tests: a loaded library
// is never used after its unload hook).
void Scanner_ResetExports();
// ReadScanData's own flow (first read, cache check, delivery).
int Scanner_ReadScanDataEntry(std::uint8_t* buffer, std::int32_t count, std::int32_t* linesRead,
                              std::uint8_t order);
