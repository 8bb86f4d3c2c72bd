// One reset gives back a freshly loaded library: after any other use of the
// library in this process (scans of every kind, an abort, a fault, the other
// exports), a reset leaves every module's values as a new process has them,
// and a scan then produces the same USB trace, transfer for transfer, as the
// first scan of a library loaded in a new process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/TRQScanSDK.h"
#include "api/scan_params.h"
#include "calibration/calibration.h"
#include "controller/asic.h"
#include "simulator/sim_device.h"
#include "support/child_process.h"
#include "support/env.h"
#include "support/host_scan.h"
#include "support/library_state.h"
#include "support/scratch_temp_dir.h"
#include "support/text_lines.h"

namespace {

namespace fs = std::filesystem;

// Compares a used and then reset library with one in a new process by letting the test program
// start itself again. Given one of these two arguments, main runs the reference scan or writes the
// module values and exits instead of running tests. Parent and child exchange results through
// files whose paths are passed in environment variables. The test takes both baselines once, then
// for each kind of use checks that the values changed, resets, and compares values and trace with
// the baselines.
constexpr const char* kChildScan = "--child-reference-scan";
constexpr const char* kChildValues = "--child-values";

// The values the controller, calibration and parameter modules keep between
// calls, as text.
std::string ModuleValues() {
    std::string text;
    // std::to_string prints a double with six decimals, so a difference smaller than that does not
    // show in the comparison.
    const auto add = [&text](const char* name, double value) {
        text += std::string(name) + "=" + std::to_string(value) + "\n";
    };
    add("sensorDpi", g_sensorDpi);
    add("clockRatio", g_clockRatio);
    add("baseDpi", g_baseDpi);
    add("shadingGainUnity", g_shadingGainUnity);
    for (const std::uint32_t address : g_shadingAddress) {
        add("shadingAddress", address);
    }
    add("shadingUnits", g_shadingUnits);
    add("stepTimeMultiplier", g_stepTimeMultiplier);
    add("scanStepMode", g_scanStepMode);
    add("feedStepMode", g_feedStepMode);
    add("scanRampTicks", g_scanRampTicks);
    add("scanStepTicks", g_scanStepTicks);
    add("motorStepMode", g_motorStepMode);
    add("rawLineBytes", g_rawLineBytes);
    add("extraLinePeriods", g_extraLinePeriods);
    add("sixteenBitSamples", g_sixteenBitSamples);
    add("linePeriodTicks", g_linePeriodTicks);
    add("stationaryScan", g_stationaryScan);
    add("lineRepeatFactor", g_lineRepeatFactor);
    add("pixelDivisor", g_pixelDivisor);
    add("pixelOffset", g_pixelOffset);
    add("lineBufferSize", g_lineBufferSize);
    for (const CalibSearchOutcome* search : {&g_offsetSearch, &g_exposureSearch}) {
        add("searchPasses", search->passes);
        for (const std::uint8_t level : search->level) {
            add("searchLevel", level);
        }
    }
    for (const ScanParams* p : {&g_scanParams, &CalibParams}) {
        add("resolution", p->resolution);
        add("width", p->width);
        add("lines", p->lines);
        add("fullLineBytes", p->fullLineBytes);
        add("firstRead", p->firstRead);
        add("abortRequested", p->abortRequested.load());
        add("afeOffset", p->afeOffset[0]);
        add("exposureMs", p->exposureMs[0]);
        // Only whether a white reference exists is recorded: the pointers themselves would differ
        // from one process to the next.
        add("whiteRef", p->whiteRefPlane0 != nullptr || p->whiteRefGray != nullptr);
    }
    // Registers that are zero are left out. The others pack number and value into one figure:
    // register 0x0B holding 0x8C gives 11 * 256 + 140 = 2956.
    for (const RegisterEntry& entry : g_registerShadow) {
        if (entry.value != 0) {
            add("register", entry.reg * 256.0 + entry.value);
        }
    }
    return text;
}

// The scan whose trace is compared: colour at 300 dpi, two chunks and a rest.
int ReferenceScan() {
    HostScanRequest request;
    request.type = TRQSCAN_COLOR24;
    request.resolution = 300;
    request.offsetX = 40;
    request.offsetY = 30;
    request.width = 300;
    request.lines = 89 * 2 + 5;
    const HostScanResult result = Test_HostScan(request);
    // The result, 1 or 0, also serves as the child's exit code, so a scan that ends early or
    // delivers too few lines is seen by the parent.
    return result.startScan == 1 && result.stopScan == 1 && result.linesDelivered == request.lines;
}

// A progress callback that answers 0 from its first call, which the aborted case uses to end its
// scan.
std::int32_t AbortAtOnce(std::uint32_t, std::uint16_t) { return 0; }

HostScanRequest Request(std::int32_t type, std::int32_t resolution, std::int32_t width,
                        std::int32_t lines) {
    HostScanRequest request;
    request.type = type;
    request.resolution = resolution;
    request.width = width;
    request.lines = lines;
    return request;
}

class ResetStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = Test_UseScratchTempDir("reset-state");
        Test_SetEnv("TRQSCAN_DEVICE", "sim");
        Test_ResetLibraryState();
    }
    void TearDown() override {
        Test_SetEnv("TRQSCAN_TRACE", "");
        Test_ResetLibraryState();
    }
    // The module values of a library loaded in a new process.
    std::string FreshValues() {
        const fs::path file = dir_ / "fresh.values";
        Test_SetEnv("TRQSCAN_TEST_VALUES", file.string());
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(Test_RunSelf(kChildValues), 1);
        Test_SetEnv("TRQSCAN_TEST_VALUES", "");
        std::string text;
        for (const std::string& line : Test_ReadLines(file.string())) {
            // Puts back the line end after each line, so the text can be compared directly with
            // what ModuleValues builds.
            text += line + "\n";
        }
        return text;
    }
    // The reference scan's trace, written to a file of its own.
    std::vector<std::string> TracedReferenceScan(const std::string& name, bool inChild) {
        const fs::path trace = dir_ / name;
        // Every round uses the same name for its trace; without this, a scan that wrote nothing
        // would be judged by the file of the round before.
        fs::remove(trace);
        Test_SetEnv("TRQSCAN_TRACE", trace.string());
        const int ok = inChild ? Test_RunSelf(kChildScan) : ReferenceScan();
        // Ends tracing before the next use of the library, whose transfers do not belong in this
        // file.
        Test_SetEnv("TRQSCAN_TRACE", "");
        EXPECT_EQ(ok, 1) << name;
        return Test_ReadLines(trace.string());
    }
    fs::path dir_;
};

TEST_F(ResetStateTest, AScanAfterAnyOtherUseAndAResetTracesAsInAFreshLibrary) {
    const std::vector<std::string> fresh = TracedReferenceScan("fresh.trace", true);
    // Two empty traces would also be equal, so the baseline must first be shown to hold a real
    // scan.
    ASSERT_GT(fresh.size(), 100u);
    const std::string freshValues = FreshValues();
    ASSERT_NE(freshValues.find("sensorDpi="), std::string::npos);

    const std::vector<std::pair<const char*, std::function<void()>>> uses = {
        {"colour 48 at 600, order 1",
         [] {
             HostScanRequest r = Request(TRQSCAN_COLOR48, 600, 500, 30);
             r.order = 1;
             Test_HostScan(r);
         }},
        {"grey 16 at 1200", [] { Test_HostScan(Request(TRQSCAN_GRAY16, 1200, 200, 40)); }},
        {"grey 8 at 2400", [] { Test_HostScan(Request(TRQSCAN_GRAY8, 2400, 100, 20)); }},
        {"aborted at 200",
         [] {
             HostScanRequest r = Request(TRQSCAN_GRAY8, 200, 300, 500);
             r.progress = AbortAtOnce;
             Test_HostScan(r);
         }},
        {"left in mid-page",
         [] {
             HostScanRequest r = Request(TRQSCAN_COLOR24, 300, 300, 400);
             // The scan is started but not stopped, so the reset meets a library in the middle of
             // a page.
             r.stop = false;
             Test_HostScan(r);
         }},
        {"fault in the calibration",
         [] {
             ASSERT_EQ(SetParameter(TRQSCAN_COLOR24, 600, 0, 0, 200, 10), 1);
             // The device is opened before StartScan because the fault has to be set on an active
             // simulated device.
             ASSERT_EQ(_Open(), 1);
             ASSERT_NE(Sim_ActiveDevice(), nullptr);
             // The third bulk read stalls, so StartScan has to report failure.
             Sim_ActiveDevice()->SetFaults({SimFault{SimFaultKind::BulkIn, 3, SimFaultMode::Stall}});
             EXPECT_EQ(StartScan(nullptr), 0);
             StopScan();
         }},
        {"the other exports",
         [] {
             std::uint8_t key = 0;
             LoadDriver();
             _Open();
             CarriageHome();
             GetKeyStatus(&key);
             TestEntry(1);
             _Close();
             // Parameters are set and no scan follows, which leaves them behind for the reset to
             // clear.
             SetParameter(TRQSCAN_GRAY16, 250, 3, 4, 5, 6);
         }},
    };
    for (const auto& [what, use] : uses) {
        SCOPED_TRACE(what);
        use();
        // Proves that the use left something behind; otherwise the comparison after the reset
        // would show nothing.
        EXPECT_NE(ModuleValues(), freshValues);
        Test_ResetLibraryState();
        EXPECT_EQ(ModuleValues(), freshValues);
        EXPECT_EQ(TracedReferenceScan("after.trace", false), fresh);
        // The reference scan changes the module values too, so the next use again starts from a
        // reset library.
        Test_ResetLibraryState();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kChildScan) == 0) {
        // Success is 1 here, not the usual 0, and the callers of Test_RunSelf compare with 1.
        return ReferenceScan();
    }
    if (argc == 2 && std::strcmp(argv[1], kChildValues) == 0) {
        std::FILE* out = std::fopen(std::getenv("TRQSCAN_TEST_VALUES"), "w");
        const std::string values = ModuleValues();
        const bool written = out && std::fputs(values.c_str(), out) >= 0;
        // The file is closed even when writing failed, and the close has to succeed too, since
        // buffered text may reach the disk only then.
        return out && std::fclose(out) == 0 && written ? 1 : 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
