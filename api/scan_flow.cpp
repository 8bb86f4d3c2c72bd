// StartScan and StopScan: the two exports that bracket a scan. StartScan
// opens the scanner, initialises, brings the carriage home, calibrates, loads
// the gamma curve, programs the host's scan and begins the read-out; the
// first ReadScanData opens the cache and starts the acquisition thread.
// StopScan waits for that thread, drops the cache, ends the read-out, parks
// and closes. Unload and tests end everything through Scanner_Shutdown.
#include <atomic>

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

// 1 from a successful StartScan until StopScan.
std::atomic<std::int32_t> g_scanActive{0};

// The sensor mode of the host's resolution: 1200 dpi up to 300, else 2400.
std::int32_t SensorDpiFor(std::uint32_t resolution) { return resolution <= 300 ? 1200 : 2400; }

// Everything of a scan that outlives its calls, back to idle.
void EndScanState() {
    g_scanParams.firstRead = 0;
    g_scanParams.abortRequested.store(0);
    Scanner_ResetDelivery();
    g_scanActive.store(0);
    Scanner_ReleaseInstanceLock(&g_scanLock);
}

// The steps after the device is open; 0 at the first failure.
int CalibrateAndProgram(ScanParams& params) {
    // From here on a failure leaves the device open; StopScan or _Close closes it.
    if (!Asic_Initialize()) {
        return 0;
    }
    // Carriage runs towards home end at the home sensor.
    if (!Asic_WriteRegisterBits(0x3A, 2, 1, 1)) {
        return 0;
    }
    // After an abnormal end (a process killed in mid-scan, an unplug, a park
    // that failed) the carriage may be anywhere: calibration and the start
    // offset count from home. At home this is one read of the home sensor.
    if (!Asic_ParkCarriage()) {
        return 0;
    }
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
    return Asic_BeginReadout();
}

}  // namespace

int Scanner_ScanInProgress() { return g_scanActive.load() != 0 || Scanner_WorkerRunning(); }

int Scanner_StartScan(TRQScanProgressFn progress) {
    ScanParams& params = g_scanParams;
    params.progressCallback = progress;
    // Refuse before touching the device: parameters the last SetParameter
    // rejected, a resolution the image scan is not programmed for, or a
    // window outside the raw line or the bed cannot be scanned.
    if (!Scanner_ParametersAccepted() || !Calib_IsImageResolution(params.resolution) ||
        !Scanner_WindowFits(&params)) {
        return 0;
    }

    // A host that starts again without StopScan: stop that scan first, so no
    // thread is left reading the device or writing into a cache that the next
    // first read reopens.
    if (Scanner_ScanInProgress() || Cache_IsOpen(&g_lineCache)) {
        Scanner_StopScan();
    }

    // One scan at a time on the machine: the scan claim, held until StopScan,
    // keeps a second process from starting a scan over this one's cache file.
    // LoadDriver's claim is a marker for GetKeyStatus and is not consulted.
    if (!Scanner_AcquireScanLock(&g_scanLock)) {
        return 0;
    }

    g_motorStepMode = 8;
    g_sensorDpi = SensorDpiFor(params.resolution);
    if (!Usb_OpenDevice(kScannerVendorId, kScannerProductId) || !CalibrateAndProgram(params)) {
        Scanner_ReleaseInstanceLock(&g_scanLock);
        return 0;
    }
    params.firstRead = 1;
    g_scanActive.store(1);
    return 1;
}

int Scanner_StopScan() {
    // The worker ends by itself: after the whole page, a device failure or an
    // abort from the progress function.
    Scanner_WaitWorker();
    int result = 0;
    if (Cache_Close(&g_lineCache) && Asic_EndReadout()) {
        // The park's result is not the scan's: the page is delivered, and the
        // next StartScan brings the carriage home before anything else.
        Asic_WaitMotorIdle();
        Asic_ParkCarriage();
        result = 1;
    }
    Usb_CloseDevice();
    EndScanState();
    return result;
}

void Scanner_Shutdown() {
    if (Scanner_WorkerRunning()) {
        g_scanParams.abortRequested.store(1);
    }
    Scanner_WaitWorker();
    Cache_Close(&g_lineCache);
    if (g_scanActive.load() != 0) {
        // The controller stops scanning; the next StartScan brings the carriage home.
        Asic_EndReadout();
    }
    Usb_CloseDevice();
    EndScanState();
    Scanner_ReleaseInstanceLock(&g_instanceLock);
    Calib_ReleaseReferences();
}
