// The instance lock and the exports that need only the transport:
// LoadDriver, FreeDriver, _Close, GetKeyStatus, TestEntry.
#include "api/scanner.h"
#include "transport/usb.h"

InstanceLock g_instanceLock;
InstanceLock g_scanLock;
const char* const kInstanceLockName = "Global\\KorvaneQ3700923AA2A-0A1F-4B5B-9392-EC5BA5CAE443";
const char* const kScanLockName = "Global\\KorvaneQ3700923AA2A-0A1F-4B5B-9392-EC5BA5CAE443-Scan";

namespace {

int AcquireNamed(const char* name, InstanceLock* lock) {
    if (lock->handle.handle != -1) {
        return 0;
    }
    return Platform_AcquireNamedLock(name, &lock->handle);
}

}  // namespace

int Scanner_AcquireInstanceLock(InstanceLock* lock) { return AcquireNamed(kInstanceLockName, lock); }

int Scanner_AcquireScanLock(InstanceLock* lock) { return AcquireNamed(kScanLockName, lock); }

int Scanner_ReleaseInstanceLock(InstanceLock* lock) {
    Platform_ReleaseNamedLock(&lock->handle);
    return 1;
}

int Scanner_LoadDriver() { return Scanner_AcquireInstanceLock(&g_instanceLock); }

int Scanner_FreeDriver() { return Scanner_ReleaseInstanceLock(&g_instanceLock); }

int Scanner_Close() {
    // The scan's device stays open until StopScan.
    if (Scanner_ScanInProgress()) {
        return 0;
    }
    Usb_CloseDevice();
    return 1;
}

int Scanner_GetKeyStatus(std::uint8_t* key) {
    if (key == nullptr) {
        return 0;
    }
    // During a scan the scanner is as good as claimed: the device is left alone.
    if (Scanner_ScanInProgress()) {
        *key = 0xFF;
        return 0;
    }
    // The button is read only while no library instance claims the scanner.
    InstanceLock probe;
    if (!Scanner_AcquireInstanceLock(&probe)) {
        *key = 0xFF;
        return 0;
    }
    Scanner_ReleaseInstanceLock(&probe);
    if (!Usb_OpenDevice(kScannerVendorId, kScannerProductId)) {
        return 0;
    }
    std::uint8_t event = 0;
    if (Usb_WaitDeviceEvent(&event, 1)) {
        *key = event;
    }
    Usb_CloseDevice();
    return 1;
}

int Scanner_TestEntry(std::int32_t code) {
    if (code != 1 || Scanner_ScanInProgress()) {
        return 0;
    }
    Usb_OpenDevice(kScannerVendorId, kScannerProductId);
    Usb_CloseDevice();
    return 1;
}
