// One reset of every module's state, each module resetting its own: what the
// unload leaves behind, and what a test starts from.
#include "acquisition/gather.h"
#include "api/scan_params.h"
#include "api/scanner.h"
#include "calibration/calibration.h"
#include "controller/asic.h"
#include "simulator/sim_device.h"
#include "transport/usb.h"

void Scanner_ResetLibraryState() {
    // Ends a scan in progress: thread joined, cache deleted, device closed,
    // the claims and the calibration's references released.
    Scanner_Shutdown();
    Scanner_ResetParameters();
    Asic_ResetRegisterShadow();
    Asic_ResetInitState();
    Asic_ResetMotorState();
    Asic_ResetSetupState();
    Calib_ResetState();
    Scanner_SetGatherPath(GatherPath::Auto);
    Usb_ReleaseTransport();
    Sim_ResetDevice();
}
