// Every piece of library state back to what a fresh load has: a scan in
// progress is ended, the cache, device and locks released, the parameter
// record and the register shadow cleared, test and simulated devices removed.
// Every fixture starts with it, so tests pass in any order.
#pragma once

#include "api/scan_params.h"
#include "api/scanner.h"
#include "controller/asic.h"
#include "platform/platform.h"
#include "simulator/sim_device.h"
#include "support/test_device.h"
#include "transport/usb.h"

inline void Test_ResetLibraryState() {
    Scanner_ResetExports();
    Scanner_ResetLibraryState();
    Usb_InstallTestDevice(nullptr);
    Platform_SetSleepHook(nullptr);
}
