// Whole operations through the still-image backend over the emulated driver,
// with the simulated scanner behind its node: _Open, CarriageHome and a
// calibrated colour scan whose image and transfer trace equal those of the
// same scan on the simulated path; a device of another make sees nothing but
// the descriptor query; a request that fails, never completes or reads short
// ends in 0 from the call that met it, the node closed, and the next scan works.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/TRQScanSDK.h"
#include "simulator/sim_device.h"
#include "support/emulated_usbscan.h"
#include "support/env.h"
#include "support/host_scan.h"
#include "support/library_state.h"
#include "support/scratch_temp_dir.h"
#include "support/text_lines.h"
#include "transport/usb.h"

namespace {

std::filesystem::path g_tempDir;

SimOptions Options() {
    SimOptions options;
    options.seed = 0x13A5;
    return options;
}

// Trace lines of transfers: without the open and close lines (a close traced
// after the scan, by the library's reset, belongs to no scan).
std::vector<std::string> Transfers(const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        if (line.rfind("open ", 0) != 0 && line != "close") {
            kept.push_back(line);
        }
    }
    return kept;
}

HostScanRequest ColourScan() {
    HostScanRequest request;
    request.type = TRQSCAN_COLOR24;
    request.resolution = 300;
    request.offsetX = 100;
    request.offsetY = 50;
    request.width = 400;
    request.lines = 120;
    return request;
}

class UsbscanScanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_tempDir = Test_UseScratchTempDir("usbscan-scan"); }
    void SetUp() override {
        Test_ResetLibraryState();
        scanner_ = std::make_unique<SimDevice>(Sim_TestPage(), Options());
        // A device of another make at node 0, the scanner at node 1.
        driver_.nodes.resize(2);
        driver_.nodes[0].vendorId = 0x1A2B;
        driver_.nodes[0].productId = 0x0001;
        driver_.nodes[1].vendorId = kScannerVendorId;
        driver_.nodes[1].productId = kScannerProductId;
        driver_.nodes[1].device = scanner_.get();
        Test_SetEnv("TRQSCAN_DEVICE", "");
        Test_SetEnv("TRQSCAN_TRACE", "");
        EmulatedUsbscan_Install(&driver_);
        ASSERT_EQ(LoadDriver(), 1);
    }
    void TearDown() override {
        Test_ResetLibraryState();
        EmulatedUsbscan_Install(nullptr);
        Test_SetEnv("TRQSCAN_DEVICE", "");
        Test_SetEnv("TRQSCAN_TRACE", "");
    }

    // Node 1 closed, every pending request ended, only the two limits used,
    // and the stranger asked for its descriptor once per open and nothing else.
    void ExpectClosedAndClean() {
        const EmulatedUsbscanNode& scannerNode = driver_.nodes[1];
        EXPECT_FALSE(scannerNode.open);
        EXPECT_EQ(scannerNode.opens, scannerNode.closes);
        EXPECT_FALSE(scanner_->IsOpen());
        EXPECT_EQ(driver_.blockingWaitsOnPending, 0);
        for (const DWORD limit : driver_.waitLimits) {
            EXPECT_TRUE(limit == 60000 || limit == 50) << limit;
        }
        const EmulatedUsbscanNode& stranger = driver_.nodes[0];
        EXPECT_GE(stranger.opens, 1);
        EXPECT_EQ(stranger.opens, stranger.closes);
        EXPECT_EQ(stranger.requests,
                  std::vector<UsbscanOp>(static_cast<std::size_t>(stranger.opens),
                                         UsbscanOp::Descriptor));
        EXPECT_EQ(scanner_->Violations().Total(), 0);
    }

    std::unique_ptr<SimDevice> scanner_;
    EmulatedUsbscan driver_;
};

TEST_F(UsbscanScanTest, OpenAndCarriageHomeThroughTheDriver) {
    ASSERT_EQ(_Open(), 1);
    EXPECT_TRUE(scanner_->IsOpen());
    EXPECT_EQ(_Close(), 1);
    ExpectClosedAndClean();

    scanner_->SetCarriageSteps(3000.0);
    EXPECT_EQ(CarriageHome(), 1);
    EXPECT_EQ(scanner_->CarriageSteps(), 0.0);
    ExpectClosedAndClean();
    // Register reads and writes both went out, and both ways of completing.
    bool in = false;
    bool out = false;
    for (const UsbscanSetup& setup : driver_.setups) {
        in = in || setup.requestType == 0xC0;
        out = out || setup.requestType == 0x40;
    }
    EXPECT_TRUE(in && out);
    EXPECT_GT(driver_.pendingCompletions, 0);
    EXPECT_GT(driver_.immediateCompletions, 0);
}

TEST_F(UsbscanScanTest, ScanEqualsTheSimulatedPathTransferByTransfer) {
    const std::filesystem::path simTrace = g_tempDir / "sim.trace";
    const std::filesystem::path usbTrace = g_tempDir / "usbscan.trace";

    Test_SetEnv("TRQSCAN_DEVICE", "sim");
    SimDevice* simulated = Sim_CreateDevice(Sim_TestPage(), Options());
    Test_SetEnv("TRQSCAN_TRACE", simTrace.string());
    const HostScanResult viaSim = Test_HostScan(ColourScan());
    Test_SetEnv("TRQSCAN_TRACE", "");
    ASSERT_EQ(viaSim.startScan, 1);
    ASSERT_EQ(viaSim.failedReads, 0);
    EXPECT_EQ(simulated->Violations().Total(), 0);

    // The second scan starts from a freshly loaded library, as the first did.
    Test_ResetLibraryState();
    ASSERT_EQ(LoadDriver(), 1);
    Test_SetEnv("TRQSCAN_DEVICE", "usb");
    Test_SetEnv("TRQSCAN_TRACE", usbTrace.string());
    const HostScanResult viaDriver = Test_HostScan(ColourScan());
    Test_SetEnv("TRQSCAN_TRACE", "");
    ASSERT_EQ(viaDriver.startScan, 1);
    EXPECT_EQ(viaDriver.failedReads, 0);
    EXPECT_EQ(viaDriver.stopScan, 1);
    EXPECT_EQ(scanner_->CarriageSteps(), 0.0);
    ExpectClosedAndClean();

    ASSERT_EQ(viaDriver.image.size(), static_cast<std::size_t>(400 * 3 * 120));
    EXPECT_TRUE(viaDriver.image == viaSim.image) << "images differ";

    const std::vector<std::string> simLines = Test_ReadLines(simTrace.string());
    const std::vector<std::string> usbLines = Test_ReadLines(usbTrace.string());
    const std::vector<std::string> simTransfers = Transfers(simLines);
    const std::vector<std::string> usbTransfers = Transfers(usbLines);
    EXPECT_GT(simTransfers.size(), 100u);
    for (std::size_t i = 0; i < std::min(simTransfers.size(), usbTransfers.size()); ++i) {
        ASSERT_EQ(usbTransfers[i], simTransfers[i]) << "transfer " << i;
    }
    EXPECT_EQ(usbTransfers.size(), simTransfers.size());
    if (!usbTransfers.empty() && !simTransfers.empty()) {
        EXPECT_EQ(usbTransfers.back(), simTransfers.back());
    }
    // Every control transfer of the trace reached the scanner (the open probes
    // are not traced).
    std::size_t controls = 0;
    for (const std::string& line : usbTransfers) {
        controls += line.rfind("cin ", 0) == 0 || line.rfind("cout ", 0) == 0;
    }
    EXPECT_EQ(driver_.setups.size(), controls + static_cast<std::size_t>(driver_.nodes[1].opens));
}

// Which export meets the fault: StartScan (counted from _Open), or a
// ReadScanData (counted from the start of the read-out).
enum class Meets { Open, StartScan, ReadScanData };

struct FaultCase {
    const char* name;
    Meets meets;
    UsbscanFault fault;
    bool retried = false;  // a failed image read that moved nothing is read again
};

TEST_F(UsbscanScanTest, FaultsEndInZeroAndTheNextScanWorks) {
    const FaultCase cases[] = {
        {"probe fails", Meets::Open, {UsbscanOp::ReadRegisters, 1, UsbscanFaultMode::Fail}},
        {"probe never completes", Meets::Open,
         {UsbscanOp::ReadRegisters, 1, UsbscanFaultMode::NeverComplete}},
        {"register write fails", Meets::StartScan,
         {UsbscanOp::WriteRegisters, 20, UsbscanFaultMode::Fail}},
        {"register read never completes", Meets::StartScan,
         {UsbscanOp::ReadRegisters, 30, UsbscanFaultMode::NeverComplete}},
        {"register read short", Meets::StartScan,
         {UsbscanOp::ReadRegisters, 30, UsbscanFaultMode::Short}},
        {"calibration bulk read short", Meets::StartScan,
         {UsbscanOp::BulkRead, 1, UsbscanFaultMode::Short}},
        {"bulk write never completes", Meets::StartScan,
         {UsbscanOp::BulkWrite, 1, UsbscanFaultMode::NeverComplete}},
        {"image read fails", Meets::ReadScanData, {UsbscanOp::BulkRead, 1, UsbscanFaultMode::Fail},
         true},
        {"image read never completes", Meets::ReadScanData,
         {UsbscanOp::BulkRead, 1, UsbscanFaultMode::NeverComplete}},
        {"image read short", Meets::ReadScanData,
         {UsbscanOp::BulkRead, 1, UsbscanFaultMode::Short}},
    };
    const HostScanRequest request = ColourScan();
    const std::size_t lineBytes = static_cast<std::size_t>(request.width) * 3;
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        driver_.SetFaults({c.fault});
        const int cancelsBefore = driver_.cancels;
        if (c.meets == Meets::Open) {
            EXPECT_EQ(_Open(), 0);
        } else {
            ASSERT_EQ(SetParameter(request.type, request.resolution, request.offsetX,
                                   request.offsetY, request.width, request.lines),
                      1);
            if (c.meets == Meets::ReadScanData) {
                driver_.SetFaults({});
            }
            const int started = StartScan(nullptr);
            EXPECT_EQ(started, c.meets == Meets::StartScan ? 0 : 1);
            if (started == 1) {
                driver_.SetFaults({c.fault});
                std::vector<std::uint8_t> lines(lineBytes * 8);
                int failed = 0;
                for (int y = 0; y < request.lines && failed == 0; y += 8) {
                    int linesRead = 0;
                    failed = ReadScanData(lines.data(), std::min(8, request.lines - y), &linesRead, 0) == 0;
                }
                EXPECT_EQ(failed, c.retried ? 0 : 1);
            }
            StopScan();
        }
        EXPECT_EQ(driver_.counts[static_cast<std::size_t>(c.fault.op)] >= c.fault.n, true);
        if (c.fault.mode == UsbscanFaultMode::NeverComplete) {
            EXPECT_GT(driver_.cancels, cancelsBefore);
        }
        driver_.SetFaults({});
        ExpectClosedAndClean();
        scanner_->ClearViolations();

        const HostScanResult next = Test_HostScan(request);
        EXPECT_EQ(next.startScan, 1);
        EXPECT_EQ(next.failedReads, 0);
        EXPECT_EQ(next.linesDelivered, request.lines);
        EXPECT_EQ(next.stopScan, 1);
        ExpectClosedAndClean();
    }
}

}  // namespace
#else
TEST(UsbscanScanTest, WindowsOnly) { GTEST_SKIP() << "the still-image backend is built for Windows only"; }
#endif
