// The simulated scanner's cost: making raw lines of a running scan (one 1 MB
// chunk of 600 dpi colour per round), reusing the last line's work or, as
// the reference, computing every line afresh; and a whole scan start as the
// library makes it, calibration included, followed by a small window's lines.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "acquisition/readout.h"
#include "api/scan_params.h"
#include "calibration/builders.h"
#include "calibration/calibration.h"
#include "controller/asic.h"
#include "simulator/sim_device.h"
#include "transport/usb.h"

#if defined(_WIN32)
#include <cstdlib>
#endif

namespace {

// Both benchmarks call this before they open the device. The last argument of setenv makes it
// replace a value the user has already set.
void UseSimulator() {
#if defined(_WIN32)
    _putenv_s("TRQSCAN_DEVICE", "sim");
#else
    setenv("TRQSCAN_DEVICE", "sim", 1);
#endif
}

void BM_SimChunkOfRawLines(benchmark::State& state) {
    const auto type = static_cast<std::int32_t>(state.range(0));
    UseSimulator();
    SimOptions options;
    // Each type is registered with this option off and on, so the two costs can be compared.
    options.wholeLines = state.range(1) != 0;
    SimDevice* sim = Sim_CreateDevice(Sim_TestPage(), options);
    sim->SetCarriageSteps(kSimPageTopSteps + 1200.0);
    g_sensorDpi = 2400;
    // The calls run from left to right and the first failure skips the rest, so each step can
    // count on the ones before it.
    if (!Usb_OpenDevice(kScannerVendorId, kScannerProductId) || !Asic_Initialize() ||
        !Scanner_SetParameter(type, 600, 0, 0, 7000, 1, 16) || !Asic_SetLamp(0, 1)) {
        state.SkipWithError("simulated scanner not set up");
        return;
    }
    // Rounds down to whole lines: with 46656 bytes a line it gives 22 lines, 1026432 bytes.
    const std::int32_t lines = static_cast<std::int32_t>(1048576 / g_scanParams.fullLineBytes);
    // SetParameter was asked for one line; the scan set up in the loop must cover as many as the
    // chunk reads.
    g_scanParams.lines = lines;
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(g_scanParams.fullLineBytes) * lines);
    for (auto _ : state) {
        // Every round begins and ends its own readout, so the setup is repeated and its cost is
        // part of the time.
        Calib_SetupStationaryScan(1, 0, 0, &g_scanParams);
        Asic_BeginReadout();
        Asic_ReadLines(chunk.data(), lines);
        Asic_EndReadout();
        benchmark::DoNotOptimize(chunk.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(chunk.size()));
    Usb_CloseDevice();
    Sim_ResetDevice();
}
BENCHMARK(BM_SimChunkOfRawLines)
    ->ArgNames({"type", "whole"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Unit(benchmark::kMillisecond);

// Calibration at the resolution, then 100 lines of a 200-pixel colour window.
void BM_SimCalibratedSmallScan(benchmark::State& state) {
    const auto resolution = static_cast<std::int32_t>(state.range(0));
    UseSimulator();
    Sim_CreateDevice(Sim_TestPage(), SimOptions{});
    std::vector<std::uint8_t> raw;
    for (auto _ : state) {
        // Set again in each round, because at 300 dpi the step after the calibration leaves it at
        // 4.
        g_motorStepMode = 8;
        // Chosen before SetParameter, as in the benchmark above. Of the registered resolutions
        // only 300 takes 1200; the others take 2400.
        g_sensorDpi = resolution <= 300 ? 1200 : 2400;
        Scanner_SetParameter(0, resolution, 0, 0, 200, 100, 16);
        Usb_OpenDevice(kScannerVendorId, kScannerProductId);
        Asic_Initialize();
        Asic_WriteRegisterBits(0x3A, 2, 1, 1);
        Calib_RunCalibration();
        // The calibration has run in mode 8; the image scan at 300 dpi goes on in mode 4.
        g_motorStepMode = resolution <= 300 ? 4 : 8;
        Asic_SetLamp(0, 1);
        Asic_WriteGammaTable(16);
        Calib_SetupImageScan(0, 0, 1, &g_scanParams);
        Asic_BeginReadout();
        // The line size is read after the scan setup, and the 100 lines match the height given to
        // SetParameter.
        raw.resize(static_cast<std::size_t>(g_rawLineBytes) * 100);
        Asic_ReadLines(raw.data(), 100);
        Asic_EndReadout();
        Asic_WaitMotorIdle();
        Asic_ParkCarriage();
        Usb_CloseDevice();
        // One simulated device serves all rounds, but each round closes it and releases its
        // references, so the next goes through the whole start again.
        Calib_ReleaseReferences();
        benchmark::DoNotOptimize(raw.data());
    }
    Sim_ResetDevice();
}
BENCHMARK(BM_SimCalibratedSmallScan)->Arg(300)->Arg(600)->Arg(1200)->Arg(2400)->Unit(benchmark::kMillisecond);

}  // namespace
