// _Open and CarriageHome: open the scanner and bring the controller to its
// base state; return the carriage home in one self-contained call.
#include "api/scanner.h"
#include "controller/asic.h"
#include "transport/usb.h"

int Scanner_Open() {
    if (Scanner_ScanInProgress()) {
        return 0;
    }
    g_sensorDpi = 1200;
    g_motorStepMode = 2;
    if (!Usb_OpenDevice(kScannerVendorId, kScannerProductId)) {
        return 0;
    }
    // The device stays open even when the initialisation fails; _Close closes it.
    return Asic_Initialize() ? 1 : 0;
}

int Scanner_CarriageHome() {
    if (Scanner_ScanInProgress()) {
        return 0;
    }
    g_sensorDpi = 1200;
    if (!Usb_OpenDevice(kScannerVendorId, kScannerProductId)) {
        return 0;
    }
    // Only whether the device opened is reported.
    if (Asic_Initialize()) {
        Asic_ParkCarriage();
    }
    Usb_CloseDevice();
    return 1;
}
