// One scan at a time: a scan holds a claim of its own from StartScan to
// StopScan, so a second process cannot start a scan (which would truncate the
// first one's cache file) and the first scan delivers its whole page.
// LoadDriver's claim, held by an idle process, keeps no one from scanning.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "api/TRQScanSDK.h"
#include "simulator/sim_device.h"
#include "support/child_process.h"
#include "support/env.h"
#include "support/library_state.h"
#include "support/scratch_temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kChildScan = "--child-scan";
constexpr const char* kChildLoad = "--child-load-driver";

constexpr std::int32_t kLines = 89 * 4;  // Color24 at 300 dpi: 89 lines per chunk
constexpr std::int32_t kWidth = 400;

// A small scan in this process, read to the end: 1 when every call succeeded.
int ScanPage(bool stopAtEnd) {
    if (SetParameter(TRQSCAN_COLOR24, 300, 0, 0, kWidth, kLines) != 1 || StartScan(nullptr) != 1) {
        return 0;
    }
    std::vector<std::uint8_t> page(static_cast<std::size_t>(kLines) * kWidth * 3);
    for (std::int32_t y = 0; y < kLines; y += 89) {
        std::int32_t read = 0;
        if (ReadScanData(page.data() + static_cast<std::size_t>(y) * kWidth * 3, 89, &read, 0) != 1) {
            return 0;
        }
    }
    return stopAtEnd ? StopScan() : 1;
}

class ScanClaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = Test_UseScratchTempDir("scan-claim");
        Test_SetEnv("TRQSCAN_DEVICE", "sim");
        Test_ResetLibraryState();
    }
    void TearDown() override { Test_ResetLibraryState(); }
    fs::path dir_;
};

TEST_F(ScanClaimTest, AScanHoldsTheScanClaimUntilStopScan) {
    // With or without LoadDriver's claim, a scan holds the scan claim.
    for (const bool loaded : {false, true}) {
        SCOPED_TRACE(loaded ? "after LoadDriver" : "without LoadDriver");
        if (loaded) {
            ASSERT_EQ(LoadDriver(), 1);
        }
        ASSERT_EQ(SetParameter(TRQSCAN_COLOR24, 300, 0, 0, kWidth, kLines), 1);
        ASSERT_EQ(StartScan(nullptr), 1);
        std::vector<std::uint8_t> page(static_cast<std::size_t>(kLines) * kWidth * 3);
        std::int32_t read = 0;
        ASSERT_EQ(ReadScanData(page.data(), 89, &read, 0), 1);
        ASSERT_TRUE(fs::exists(dir_ / "Q370wia.tmp"));

        // Another process, with the same temporary directory, cannot start a
        // scan; LoadDriver's claim is its own and free unless this one holds it.
        EXPECT_EQ(Test_RunSelf(kChildScan), 0);
        EXPECT_EQ(Test_RunSelf(kChildLoad), loaded ? 0 : 1);

        // This scan is undisturbed: the rest of the page arrives.
        for (std::int32_t y = 89; y < kLines; y += 89) {
            ASSERT_EQ(ReadScanData(page.data() + static_cast<std::size_t>(y) * kWidth * 3, 89, &read, 0), 1)
                << "at line " << y;
            EXPECT_EQ(read, 89);
        }
        EXPECT_EQ(StopScan(), 1);
        EXPECT_FALSE(fs::exists(dir_ / "Q370wia.tmp"));
        // The scan claim ended with the scan.
        EXPECT_EQ(Test_RunSelf(kChildScan), 1);
        EXPECT_EQ(FreeDriver(), 1);
    }
}

TEST_F(ScanClaimTest, AnIdleClaimDoesNotKeepAnotherProcessFromScanning) {
    ASSERT_EQ(LoadDriver(), 1);
    EXPECT_EQ(Test_RunSelf(kChildScan), 1);
    EXPECT_EQ(Test_RunSelf(kChildLoad), 0);
    // The process that holds the claim scans too.
    EXPECT_EQ(ScanPage(true), 1);
    ASSERT_EQ(FreeDriver(), 1);
    EXPECT_EQ(Test_RunSelf(kChildLoad), 1);
}

}  // namespace

int main(int argc, char** argv) {
    // Exit codes of the second process: what its LoadDriver returned, or 1
    // when its whole scan ran.
    if (argc == 2 && std::strcmp(argv[1], kChildLoad) == 0) {
        return LoadDriver();
    }
    if (argc == 2 && std::strcmp(argv[1], kChildScan) == 0) {
        return ScanPage(true);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
