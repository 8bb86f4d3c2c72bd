// StartScan and StopScan: the two exports that bracket a scan. StartScan
// opens the scanner, initialises, calibrates, loads the gamma curve,
// programs the host's scan and begins the read-out; the first ReadScanData
// opens the cache and starts the acquisition thread. StopScan waits for that
// thread, drops the cache, ends the read-out, parks and closes.
#include "acquisition/delivery.h"
#include "acquisition/line_cache.h"
#include "acquisition/readout.h"
#include "api/scan_params.h"
#include "api/scanner.h"
#include "calibration/builders.h"
#include "calibration/calibration.h"
#include "controller/asic.h"
#include "transport/usb.h"

namespace {

// The sensor mode of the host's resolution: 1200 dpi up to 300, else 2400.
std::int32_t SensorDpiFor(std::uint32_t resolution) { return resolution <= 300 ? 1200 : 2400; }

}  // namespace

int Scanner_StartScan(TRQScanProgressFn progress) {
    ScanParams& params = g_scanParams;
    params.progressCallback = progress;
    // Refuse before touching the device: a resolution the image scan is not
    // programmed for, or a window outside the raw line (left by a rejected
    // SetParameter), cannot be scanned.
    if (!Calib_IsImageResolution(params.resolution) || !Scanner_WindowFits(&params)) {
        return 0;
    }

    // A host that starts again without StopScan while the last scan is still
    // acquiring: stop that scan first, so no thread is left reading the device
    // or writing into a cache that the next first read reopens.
    if (g_acquisitionWorker.running.load() || Cache_IsOpen(&g_lineCache)) {
        Scanner_StopScan();
    }

    g_motorStepMode = 8;
    g_sensorDpi = SensorDpiFor(params.resolution);
    if (!Usb_OpenDevice(kScannerVendorId, kScannerProductId)) {
        return 0;
    }
    // From here on a failure leaves the device open; StopScan or _Close closes it.
    if (!Asic_Initialize()) {
        return 0;
    }
    // Carriage runs towards home end at the home sensor.
    Asic_WriteRegisterBits(0x3A, 2, 1, 1);
    if (!Calib_RunCalibration()) {
        return 0;
    }

    g_sensorDpi = SensorDpiFor(params.resolution);
    g_motorStepMode = params.resolution <= 300 ? 4 : 8;

    std::int32_t lit = 0;
    if (!Asic_GetLampState(0, &lit)) {
        return 0;
    }
    if (!lit && !Asic_SetLamp(0, 1)) {
        return 0;
    }
    if (!Asic_WriteGammaTable(params.gammaTenths)) {
        return 0;
    }
    if (!Calib_SetupImageScan(0, 0, 1, &params)) {
        return 0;
    }
    params.firstRead = 1;
    return Asic_BeginReadout() ? 1 : 0;
}

int Scanner_StopScan() {
    // The worker ends by itself: after the whole page, a device failure or an
    // abort from the progress function.
    Scanner_WaitWorker();
    if (!Cache_Close(&g_lineCache)) {
        Usb_CloseDevice();
        return 0;
    }
    if (!Asic_EndReadout()) {
        Usb_CloseDevice();
        return 0;
    }
    Asic_WaitMotorIdle();
    Asic_ParkCarriage();
    Usb_CloseDevice();
    return 1;
}
