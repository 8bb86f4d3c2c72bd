// Transfers of a small scan fail in turn, in each way a USB stack can fail:
// the transfer fails, stalls until its time-out, moves only part of its bytes,
// or the scanner is unplugged there (and plugged back in before the next
// scan). Whatever the transfer, the call that meets the fault returns 0
// or the image is exact; nothing hangs; StopScan parks and closes unless the
// fault hit StopScan itself or the scanner is gone; no cache file is left;
// and the next scan in the same process works.
// A run takes every transfer after StartScan (the read-out and StopScan) and,
// of StartScan's many set-up transfers, every 8th from an offset the test
// seed picks (runs with other seeds take the others), the first three and the
// last two. TRQSCAN_FULL_SWEEP=1 takes every transfer.
// ctest: one test per case Fail Stall Short Unplug
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "api/TRQScanSDK.h"
#include "platform/platform.h"
#include "simulator/sim_device.h"
#include "support/env.h"
#include "support/library_state.h"
#include "support/scratch_temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kWidth = 200;
constexpr std::int32_t kLines = 89 * 2 + 11;  // Color24, 300 dpi: three chunks
constexpr std::int32_t kLineBytes = kWidth * 3;

struct ScanOutcome {
    bool started = false;
    bool openAfterStart = false;  // StartScan left the device open
    bool read = false;        // every ReadScanData returned 1
    int stopped = 0;          // StopScan's result
    std::uint64_t transfersBeforeStop = 0;
    std::vector<std::uint64_t> callEnds;  // transfer count as StartScan and each later call returned
    std::vector<std::uint8_t> image;
};

// One scan through the exports on the active simulated scanner.
ScanOutcome Scan(SimDevice* device) {
    ScanOutcome outcome;
    outcome.image.assign(static_cast<std::size_t>(kLines) * kLineBytes, 0);
    if (SetParameter(TRQSCAN_COLOR24, 300, 0, 0, kWidth, kLines) != 1) {
        return outcome;
    }
    outcome.started = StartScan(nullptr) == 1;
    outcome.callEnds.push_back(device->TransferCounts().Total());
    outcome.openAfterStart = device->IsOpen();
    if (outcome.started) {
        outcome.read = true;
        for (std::int32_t y = 0; y < kLines && outcome.read; y += 89) {
            const std::int32_t count = std::min(89, kLines - y);
            std::int32_t linesRead = 0;
            outcome.read = ReadScanData(outcome.image.data() + static_cast<std::size_t>(y) * kLineBytes,
                                        count, &linesRead, 0) == 1;
            outcome.callEnds.push_back(device->TransferCounts().Total());
        }
    }
    outcome.transfersBeforeStop = device->TransferCounts().Total();
    outcome.stopped = StopScan();
    outcome.callEnds.push_back(device->TransferCounts().Total());
    return outcome;
}

// A clock that moves one millisecond each time it is read: the library's
// pauses and busy waits pass at once, and its time limits still run out
// (after as many reads as milliseconds).
std::atomic<std::uint64_t> g_ticks{0};
std::uint64_t TickingClock() { return g_ticks.fetch_add(1); }

constexpr std::uint64_t kStride = 8;

// The transfers (1-based) a run injects the fault into: all of them under
// TRQSCAN_FULL_SWEEP=1; else all from the end of StartScan (`startEnd`) on,
// and before it every kStride-th from `offset`, the first three and the last
// two, where the set-up hands over to the read-out.
std::set<std::uint64_t> TransfersToFault(std::uint64_t transfers, std::uint64_t startEnd,
                                         std::uint64_t offset) {
    const char* full = std::getenv("TRQSCAN_FULL_SWEEP");
    const std::uint64_t stride = full != nullptr && std::string(full) == "1" ? 1 : kStride;
    std::set<std::uint64_t> points;
    for (std::uint64_t n = 1; n <= transfers; ++n) {
        if (n > startEnd || n <= 3 || n + 2 > startEnd || n % stride == offset % stride) {
            points.insert(n);
        }
    }
    return points;
}

// The seed of the shuffled order (GTEST_RANDOM_SEED, printed by the test
// command), else one from the clock; --gtest_shuffle --gtest_random_seed=SEED
// repeats a run.
std::uint64_t SweepSeed() {
    const int seed = ::testing::UnitTest::GetInstance()->random_seed();
    return seed != 0 ? static_cast<std::uint64_t>(seed)
                     : static_cast<std::uint64_t>(std::time(nullptr)) % 99999 + 1;
}

class FaultSweepTest : public ::testing::TestWithParam<SimFaultMode> {
protected:
    void SetUp() override {
        dir_ = Test_UseScratchTempDir("fault-sweep");
        Test_SetEnv("TRQSCAN_DEVICE", "sim");
        Test_ResetLibraryState();
        Platform_SetClockSource(TickingClock);
    }
    void TearDown() override {
        Platform_SetClockSource(nullptr);
        Test_ResetLibraryState();
    }

    // A fresh simulated scanner with the same seed, and the given faults.
    SimDevice* FreshDevice(std::vector<SimFault> faults) {
        Test_ResetLibraryState();
        SimOptions options;
        options.flatSensor = true;  // no noise to model: the sweep is about the library
        options.faults = std::move(faults);
        return Sim_CreateDevice(Sim_TestPage(), options);
    }
    bool CacheFileLeft() const { return fs::exists(dir_ / "Q370wia.tmp"); }

    fs::path dir_;
};

TEST_P(FaultSweepTest, TransfersOfASmallScan) {
    const SimFaultMode mode = GetParam();
    SimDevice* device = FreshDevice({});
    const ScanOutcome reference = Scan(device);
    ASSERT_TRUE(reference.started && reference.read && reference.stopped == 1);
    const std::uint64_t transfers = device->TransferCounts().Total();
    ASSERT_GT(transfers, 100u);
    const std::uint64_t seed = SweepSeed();
    const std::set<std::uint64_t> points = TransfersToFault(
        transfers, reference.callEnds.front(), seed + static_cast<std::uint64_t>(mode));
    std::printf("faulting %zu of %llu transfers (seed %llu; TRQSCAN_FULL_SWEEP=1 takes all); calls end at",
                points.size(), static_cast<unsigned long long>(transfers),
                static_cast<unsigned long long>(seed));
    for (const std::uint64_t end : reference.callEnds) {
        std::printf(" %llu", static_cast<unsigned long long>(end));
    }
    std::printf("\n");

    int failedCalls = 0;
    int exactImages = 0;
    for (const std::uint64_t n : points) {
        SCOPED_TRACE(testing::Message() << "fault at transfer " << n);
        device = FreshDevice({SimFault{SimFaultKind::Any, n, mode}});
        const ScanOutcome faulted = Scan(device);
        const bool allSucceeded = faulted.started && faulted.read && faulted.stopped == 1;
        if (allSucceeded) {
            ASSERT_TRUE(faulted.image == reference.image) << "a fault reported as success";
            ++exactImages;
        } else {
            ++failedCalls;
        }
        ASSERT_FALSE(device->IsOpen());
        ASSERT_FALSE(CacheFileLeft());
        const bool hitStop = n > faulted.transfersBeforeStop;
        if (!hitStop && mode != SimFaultMode::Fail) {
            // A time-out, a partial transfer or a vanished scanner ends the
            // scan at once: no retry, no further transfer before StopScan.
            ASSERT_FALSE(allSucceeded);
            ASSERT_EQ(faulted.transfersBeforeStop, n);
        }
        if (!hitStop && mode != SimFaultMode::Unplug && faulted.openAfterStart) {
            // A fault before StopScan, with the device open: StopScan still
            // ends the read-out and parks.
            ASSERT_EQ(faulted.stopped, 1);
            ASSERT_EQ(device->CarriageSteps(), 0.0);
        }

        // The next scan in this process, with the scanner answering again.
        device->ClearFaults();
        device->ClearViolations();
        const ScanOutcome next = Scan(device);
        ASSERT_TRUE(next.started && next.read && next.stopped == 1) << "the next scan failed";
        ASSERT_EQ(device->CarriageSteps(), 0.0);
        ASSERT_EQ(device->Violations().Total(), 0);
        ASSERT_FALSE(CacheFileLeft());
    }
    std::printf("%d faults failed a call, %d left the image exact\n", failedCalls, exactImages);
}

std::string ModeName(const testing::TestParamInfo<SimFaultMode>& info) {
    static const char* const names[] = {"Fail", "Stall", "Short", "Unplug"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultSweepTest,
                         ::testing::Values(SimFaultMode::Fail, SimFaultMode::Stall,
                                           SimFaultMode::Short, SimFaultMode::Unplug),
                         ModeName);

}  // namespace
