// What a host may call while a scan runs, and what it gets: the calls that
// would touch the scanner refuse without touching it, GetKeyStatus answers as
// if the scanner were claimed, SetParameter stores nothing while the thread
// reads, and the scan goes on undisturbed to its last line. Runs under
// ThreadSanitizer with the acquisition thread and a second host thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include "acquisition/delivery.h"
#include "acquisition/line_cache.h"
#include "api/scanner.h"
#include "api/TRQScanSDK.h"
#include "api/scan_params.h"
#include "controller/asic.h"
#include "simulator/sim_device.h"
#include "support/env.h"
#include "support/library_state.h"
#include "support/scratch_temp_dir.h"
#include "support/test_device_fixture.h"

namespace {

namespace fs = std::filesystem;

// The device-touching exports, each with what it must answer during a scan.
void ExpectDeviceCallsRefused(const char* when) {
    SCOPED_TRACE(when);
    std::uint8_t key = 0x12;
    EXPECT_EQ(GetKeyStatus(&key), 0);
    EXPECT_EQ(key, 0xFF);
    EXPECT_EQ(_Close(), 0);
    EXPECT_EQ(CarriageHome(), 0);
    EXPECT_EQ(TestEntry(1), 0);
    EXPECT_EQ(_Open(), 0);
}

class ContractOnTestDevice : public TestDeviceFixture {
protected:
    void SetUp() override {
        dir_ = Test_UseScratchTempDir("contract");
        TestDeviceFixture::SetUp();
    }
    fs::path dir_;
};

TEST_F(ContractOnTestDevice, DeviceCallsDuringAScanNeverReachTheDevice) {
    // Idle, at home, image data ready: the whole start runs on the test device.
    device.ScriptRegister8(0x101, {0x18});
    ASSERT_EQ(SetParameter(TRQSCAN_GRAY8, 300, 0, 0, 100, 269 * 2), 1);
    ASSERT_EQ(StartScan(nullptr), 1);
    // Started, not yet acquiring: the scan's device is left alone already.
    device.ClearRecord();
    ExpectDeviceCallsRefused("after StartScan");
    EXPECT_TRUE(device.transfers.empty());

    // Each chunk's read waits until the host has tried everything; while it
    // waits the acquisition thread is running and the record is stable.
    std::atomic<int> reads{0};
    std::atomic<int> released{0};
    device.onBulkRead = [&](std::uint8_t*, std::int32_t) {
        const int n = reads.fetch_add(1) + 1;
        for (int i = 0; i < 10000 && released.load() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 1;
    };
    const auto waitForRead = [&](int n) {
        while (reads.load() < n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::vector<std::uint8_t> page(269 * 2 * 100);
    std::int32_t read = 0;
    std::thread host([&] {
        // A second host thread while the first waits in ReadScanData.
        waitForRead(1);
        const std::size_t before = device.transfers.size();
        ExpectDeviceCallsRefused("from another thread while acquiring");
        EXPECT_EQ(device.transfers.size(), before);
        released.store(1);
    });
    EXPECT_EQ(ReadScanData(page.data(), 269, &read, 0), 1);
    host.join();
    EXPECT_EQ(read, 269);
    // The thread now waits in its second read: SetParameter stores nothing.
    waitForRead(2);
    const std::size_t before = device.transfers.size();
    ExpectDeviceCallsRefused("between reads");
    EXPECT_EQ(SetParameter(TRQSCAN_GRAY8, 300, 0, 0, 50, 10), 0);
    EXPECT_EQ(device.transfers.size(), before);
    released.store(2);
    std::int32_t values[5] = {};
    ASSERT_EQ(GetParameter(&values[0], &values[1], &values[2], &values[3], &values[4]), 1);
    EXPECT_EQ(values[1], 100);
    EXPECT_EQ(ReadScanData(page.data() + 269 * 100, 269, &read, 0), 1);
    // The refused SetParameter leaves no parameters to start a scan with.
    EXPECT_EQ(StopScan(), 1);
    EXPECT_EQ(StartScan(nullptr), 0);
    EXPECT_FALSE(fs::exists(dir_ / "Q370wia.tmp"));
}

TEST_F(ContractOnTestDevice, NullKeyAndProgressFunctionCallsAreHarmless) {
    EXPECT_EQ(GetKeyStatus(nullptr), 0);
    EXPECT_EQ(device.openCount, 0);

    // From inside the progress function: only reading and claiming do anything.
    device.ScriptRegister8(0x101, {0x18});
    ASSERT_EQ(SetParameter(TRQSCAN_GRAY8, 300, 0, 0, 100, 10), 1);
    static std::vector<std::int32_t> answers;
    answers.clear();
    const TRQScanProgressFn nested = [](std::uint32_t, std::uint16_t) -> std::int32_t {
        std::uint8_t key = 0;
        std::int32_t v[5] = {};
        answers.push_back(StopScan());
        answers.push_back(StartScan(nullptr));
        answers.push_back(SetParameter(TRQSCAN_GRAY8, 300, 0, 0, 10, 10));
        answers.push_back(GetKeyStatus(&key));
        answers.push_back(key);
        answers.push_back(GetParameter(&v[0], &v[1], &v[2], &v[3], &v[4]));
        return 1;
    };
    ASSERT_EQ(StartScan(nested), 1);
    std::vector<std::uint8_t> lines(10 * 100);
    std::int32_t read = 0;
    ASSERT_EQ(ReadScanData(lines.data(), 10, &read, 0), 1);
    ASSERT_GE(answers.size(), 6u);
    EXPECT_EQ(std::vector<std::int32_t>(answers.begin(), answers.begin() + 6),
              (std::vector<std::int32_t>{0, 0, 0, 0, 0xFF, 1}));
    EXPECT_EQ(StopScan(), 1);
    // The nested SetParameter did not count: the scan's parameters stand.
    EXPECT_EQ(StartScan(nullptr), 1);
    EXPECT_EQ(StopScan(), 1);
}

// The unload hook with an export still running on another thread (its progress
// function outlasts the hook's wait): the hook leaves that scan alone, the
// export ends it as it returns, and nothing starts afterwards.
TEST_F(ContractOnTestDevice, UnloadDuringALongExportLeavesTheShutdownToIt) {
    device.ScriptRegister8(0x101, {0x18});
    ASSERT_EQ(SetParameter(TRQSCAN_GRAY8, 300, 0, 0, 100, 269 * 2), 1);
    static std::atomic<int> entered;
    static std::atomic<bool> release;
    entered.store(0);
    release.store(false);
    const TRQScanProgressFn blocking = [](std::uint32_t, std::uint16_t) -> std::int32_t {
        entered.fetch_add(1);
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 1;
    };
    ASSERT_EQ(StartScan(blocking), 1);
    std::vector<std::uint8_t> page(269 * 2 * 100);
    std::int32_t read = 0;
    std::thread host([&] { ReadScanData(page.data(), 269 * 2, &read, 0); });
    while (entered.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Scanner_UnloadLibrary();
    // The running export's scan was not pulled from under it.
    EXPECT_EQ(Cache_IsOpen(&g_lineCache), 1);
    release.store(true);
    host.join();
    // It ended the scan on its way out: thread joined, cache and device closed.
    EXPECT_EQ(Scanner_WorkerRunning(), 0);
    EXPECT_EQ(Cache_IsOpen(&g_lineCache), 0);
    EXPECT_FALSE(device.isOpen);
    EXPECT_FALSE(fs::exists(dir_ / "Q370wia.tmp"));
    // Nothing starts any more.
    EXPECT_EQ(SetParameter(TRQSCAN_GRAY8, 300, 0, 0, 100, 10), 0);
    EXPECT_EQ(StartScan(nullptr), 0);
    EXPECT_EQ(ReadScanData(page.data(), 10, &read, 0), 0);
    EXPECT_EQ(Scanner_WorkerRunning(), 0);
}

// The simulated scanner, as a host that polls the button between reads and
// from a second thread sees it: every line arrives and nothing races.
class ContractOnSimulator : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = Test_UseScratchTempDir("contract-sim");
        Test_SetEnv("TRQSCAN_DEVICE", "sim");
        Test_ResetLibraryState();
    }
    void TearDown() override {
        Test_ResetLibraryState();
        Test_SetEnv("TRQSCAN_DEVICE", "");
    }
    fs::path dir_;
};

TEST_F(ContractOnSimulator, PollingTheButtonDuringA7000LineScanLosesNoLine) {
    constexpr std::int32_t kLines = 7000;
    constexpr std::int32_t kWidth = 5100;
    ASSERT_EQ(SetParameter(TRQSCAN_COLOR24, 600, 0, 0, kWidth, kLines), 1);
    std::int32_t v[5] = {};
    ASSERT_EQ(GetParameter(&v[0], &v[1], &v[2], &v[3], &v[4]), 1);
    const std::int32_t linesPerRead = v[4];
    ASSERT_EQ(linesPerRead, 44);
    ASSERT_EQ(StartScan(nullptr), 1);

    std::atomic<bool> done{false};
    std::atomic<int> polls{0};
    std::atomic<int> wrongAnswers{0};
    std::thread poller([&] {
        while (!done.load()) {
            std::uint8_t key = 0;
            if (GetKeyStatus(&key) != 0 || key != 0xFF) {
                wrongAnswers.fetch_add(1);
            }
            polls.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(linesPerRead) * kWidth * 3);
    std::int32_t delivered = 0;
    int emptyLines = 0;
    while (delivered < kLines) {
        const std::int32_t count = std::min(linesPerRead, kLines - delivered);
        std::int32_t read = 0;
        ASSERT_EQ(ReadScanData(chunk.data(), count, &read, 0), 1) << "at line " << delivered;
        ASSERT_EQ(read, count);
        for (std::int32_t r = 0; r < count; ++r) {
            const std::uint8_t* line = chunk.data() + static_cast<std::size_t>(r) * kWidth * 3;
            bool any = false;
            for (std::int32_t b = 0; b < kWidth * 3 && !any; ++b) {
                any = line[b] != 0;
            }
            emptyLines += any ? 0 : 1;
        }
        std::uint8_t key = 0;
        EXPECT_EQ(GetKeyStatus(&key), 0);
        EXPECT_EQ(key, 0xFF);
        delivered += count;
    }
    done.store(true);
    poller.join();
    EXPECT_EQ(delivered, kLines);
    EXPECT_EQ(emptyLines, 0);
    EXPECT_GT(polls.load(), 0);
    EXPECT_EQ(wrongAnswers.load(), 0);
    EXPECT_EQ(StopScan(), 1);
    SimDevice* sim = Sim_ActiveDevice();
    ASSERT_NE(sim, nullptr);
    EXPECT_EQ(sim->CarriageSteps(), 0.0);
    EXPECT_EQ(sim->Violations().Total(), 0);
    // Between scans the button is read again.
    std::uint8_t key = 0x12;
    EXPECT_EQ(GetKeyStatus(&key), 1);
    EXPECT_EQ(key, 0x12);
    EXPECT_FALSE(fs::exists(dir_ / "Q370wia.tmp"));
}

}  // namespace
