// The flows behind the twelve exports.
#pragma once

#include <cstdint>

#include "api/TRQScanSDK.h"
#include "platform/platform.h"

// Marks the scanner as claimed by a library instance.
struct InstanceLock {
    PlatformNamedLock handle;
};

extern InstanceLock g_instanceLock;
extern const char* const kInstanceLockName;

int Scanner_AcquireInstanceLock(InstanceLock* lock);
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
// ReadScanData's own flow (first read, cache check, delivery).
int Scanner_ReadScanDataEntry(std::uint8_t* buffer, std::int32_t count, std::int32_t* linesRead,
                              std::uint8_t order);
