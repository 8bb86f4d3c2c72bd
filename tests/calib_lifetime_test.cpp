// The reference arrays can be released at any time, also after the static
// destructors have run, as the library's unload hook does at process exit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "api/scan_params.h"
#include "calibration/calibration.h"
#include "controller/asic.h"
#include "support/child_process.h"
#include "support/test_device.h"
#include "transport/usb.h"

namespace {

constexpr const char* kChildArgument = "--release-after-exit";

void ReleaseAtExit() { Calib_ReleaseReferences(); }

// Registered before any other static object of the program is made, so the
// release runs after every static destructor, like the unload hook.
const int g_releaseRegistered = std::atexit(ReleaseAtExit);

// Takes a dark reference, hands it to the scan, takes another (left pending)
// and returns from main with both sets held.
int PublishAndExit() {
    static TestDevice device;
    Usb_InstallTestDevice(&device);
    if (!Usb_OpenDevice(kScannerVendorId, kScannerProductId)) {
        return 2;
    }
    device.ScriptRegister8(0x101, {0x18});  // data waiting, at home, lamp off
    ScanParams params;
    params.resolution = 300;
    params.startX = params.sensorMargin = 267;
    params.segmentPixels = 1296;
    params.fullLinePixels = 3888;
    params.width = 3596;
    params.isGray = 0;
    params.bitsPerChannel = 16;
    params.bitsPerPixel = 48;
    params.lines = 10;
    params.lineBytes = params.width * 6;
    params.fullLineBytes = 3888u * 6u;
    params.lineTimeMs = params.maxExposureMs = 0.387f;
    for (int k = 0; k < 3; ++k) {
        params.exposureMs[k] = 0.3f;
    }
    testing::internal::CaptureStdout();
    const int taken = Calib_ScanDarkReference(&params);
    Calib_PublishReferences(0);
    const int again = Calib_ScanDarkReference(&params);
    testing::internal::GetCapturedStdout();
    Usb_CloseDevice();
    Usb_InstallTestDevice(nullptr);
    return taken && again && params.darkRefPlane0 != nullptr && g_releaseRegistered == 0 ? 0 : 3;
}

TEST(CalibLifetime, ReferencesReleasedAfterStaticDestructionAtExit) {
    EXPECT_EQ(Test_RunSelf(kChildArgument), 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kChildArgument) == 0) {
        return PublishAndExit();
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
