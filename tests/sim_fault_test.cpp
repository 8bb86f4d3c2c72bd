// Faults of the simulated scanner: the TRQSCAN_SIM_FAULT syntax, which
// transfers a fault counts, what each mode does to the transfer and to the
// device, unplugging and plugging back in, and how the transport reports it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simulator/sim_device.h"
#include "support/env.h"
#include "support/library_state.h"
#include "support/white_page.h"
#include "transport/usb.h"

namespace {

constexpr std::uint16_t kVendor = 0x2E5A;
constexpr std::uint16_t kProduct = 0xD041;

TEST(SimFaultSyntax, ParsesListsAndRefusesMalformedOnes) {
    std::vector<SimFault> faults;
    ASSERT_TRUE(Sim_ParseFaults("bulkin:37:fail,control:120:stall,bulk:3:short,any:900:unplug", faults));
    ASSERT_EQ(faults.size(), 4u);
    EXPECT_EQ(faults[0].kind, SimFaultKind::BulkIn);
    EXPECT_EQ(faults[0].n, 37u);
    EXPECT_EQ(faults[0].mode, SimFaultMode::Fail);
    EXPECT_EQ(faults[1].kind, SimFaultKind::Control);
    EXPECT_EQ(faults[1].mode, SimFaultMode::Stall);
    EXPECT_EQ(faults[2].kind, SimFaultKind::Bulk);
    EXPECT_EQ(faults[2].mode, SimFaultMode::Short);
    EXPECT_EQ(faults[3].kind, SimFaultKind::Any);
    EXPECT_EQ(faults[3].n, 900u);
    EXPECT_EQ(faults[3].mode, SimFaultMode::Unplug);
    ASSERT_TRUE(Sim_ParseFaults("controlin:1:fail,controlout:2:fail,bulkout:3:fail,event:4:fail", faults));
    EXPECT_EQ(faults[0].kind, SimFaultKind::ControlIn);
    EXPECT_EQ(faults[1].kind, SimFaultKind::ControlOut);
    EXPECT_EQ(faults[2].kind, SimFaultKind::BulkOut);
    EXPECT_EQ(faults[3].kind, SimFaultKind::Event);

    for (const char* bad : {"", "bulkin", "bulkin:3", "bulkin:0:fail", "bulkin:-1:fail", "bulkin:x:fail",
                            "bulkin:3:fail:1", "usb:3:fail", "bulkin:3:hang", "bulkin:3:fail,",
                            "bulkin:3:fail,,any:1:fail", "BULKIN:3:fail", "bulkin: 3:fail"}) {
        SCOPED_TRACE(bad);
        std::vector<SimFault> kept = {{SimFaultKind::Event, 9, SimFaultMode::Stall}};
        EXPECT_FALSE(Sim_ParseFaults(bad, kept));
        ASSERT_EQ(kept.size(), 1u);  // left alone
        EXPECT_EQ(kept[0].n, 9u);
    }
}

class SimFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        device = std::make_unique<SimDevice>(Test_WhitePixelPage(), SimOptions{});
        ASSERT_EQ(device->UsbOpen(kVendor, kProduct), SimStatus::Ok);
    }
    // One register write through the USB stack's view.
    SimTransfer WriteRegister(std::uint8_t reg, std::uint8_t value) {
        const std::uint8_t pair[2] = {reg, value};
        return device->UsbControlOut(0x83, 0, 2, pair);
    }
    SimTransfer ReadRegister(std::uint8_t reg, std::uint8_t* answer) {
        return device->UsbControlIn(0x8E, static_cast<std::uint16_t>(0x22 | (reg << 8)), 2, answer);
    }

    std::unique_ptr<SimDevice> device;
};

// Which transfers each kind counts: the nth transfer of the kind meets the
// fault, whatever other kinds come in between.
TEST_F(SimFaultTest, EachKindCountsItsOwnTransfers) {
    struct Case {
        const char* faults;  // as in TRQSCAN_SIM_FAULT
        int faulted;  // index (0-based) in the sequence below of the transfer that meets it
    };
    // The sequence: cout, cin, cout, bulkout (refused, no header), event, cin, cout, bulkin.
    // Stalls, told apart from the refused bulk transfers; the event wait,
    // which times out when no button was pressed, fails instead.
    const Case cases[] = {
        {"controlout:2:stall", 2}, {"controlin:2:stall", 5}, {"control:4:stall", 5},
        {"bulkout:1:stall", 3},    {"bulkin:1:stall", 7},    {"bulk:2:stall", 7},
        {"event:1:fail", 4},       {"any:7:stall", 6},       {"any:1:stall", 0},
        {"any:5:fail", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        std::vector<SimFault> faults;
        ASSERT_TRUE(Sim_ParseFaults(c.faults, faults));
        device->SetFaults(faults);
        std::uint8_t buffer[8] = {};
        const std::uint8_t data[2] = {0x25, 0x01};
        std::vector<SimTransfer> results;
        results.push_back(device->UsbControlOut(0x83, 0, 2, data));
        results.push_back(ReadRegister(0x25, buffer));
        results.push_back(device->UsbControlOut(0x83, 0, 2, data));
        results.push_back(device->UsbBulkOut(buffer, 4));
        results.push_back(device->UsbWaitEvent(buffer, 1));
        results.push_back(ReadRegister(0x25, buffer));
        results.push_back(device->UsbControlOut(0x83, 0, 2, data));
        results.push_back(device->UsbBulkIn(buffer, 4));
        // Without a fault the bulk transfers are refused (no header, no scan)
        // and the event wait times out.
        const SimStatus expected[] = {SimStatus::Ok,      SimStatus::Ok, SimStatus::Ok,
                                      SimStatus::Failed,  SimStatus::Timeout, SimStatus::Ok,
                                      SimStatus::Ok,      SimStatus::Failed};
        const SimStatus injected =
            faults[0].mode == SimFaultMode::Stall ? SimStatus::Timeout : SimStatus::Failed;
        for (int i = 0; i < 8; ++i) {
            const SimStatus want = i == c.faulted ? injected : expected[i];
            EXPECT_EQ(results[static_cast<std::size_t>(i)].status, want) << "transfer " << i;
        }
        const SimTransferCounts counts = device->TransferCounts();
        EXPECT_EQ(counts.controlIn, 2u);
        EXPECT_EQ(counts.controlOut, 3u);
        EXPECT_EQ(counts.bulkOut, 1u);
        EXPECT_EQ(counts.bulkIn, 1u);
        EXPECT_EQ(counts.event, 1u);
        EXPECT_EQ(counts.Total(), 8u);
    }
}

TEST_F(SimFaultTest, FailedAndStalledTransfersDoNotHappen) {
    device->SetFaults({{SimFaultKind::ControlOut, 1, SimFaultMode::Fail},
                       {SimFaultKind::ControlOut, 2, SimFaultMode::Stall},
                       {SimFaultKind::ControlIn, 1, SimFaultMode::Stall}});
    EXPECT_EQ(WriteRegister(0x25, 0x11).status, SimStatus::Failed);
    EXPECT_EQ(WriteRegister(0x26, 0x22).status, SimStatus::Timeout);
    EXPECT_EQ(device->Register(0x25), 0);
    EXPECT_EQ(device->Register(0x26), 0);
    std::uint8_t answer[2] = {0xEE, 0xEE};
    EXPECT_EQ(ReadRegister(0x25, answer).status, SimStatus::Timeout);
    EXPECT_EQ(answer[1], 0xEE);
    // Each fault fires once: the same transfers now go through.
    EXPECT_EQ(WriteRegister(0x25, 0x11).status, SimStatus::Ok);
    const SimTransfer read = ReadRegister(0x25, answer);
    EXPECT_EQ(read.status, SimStatus::Ok);
    EXPECT_EQ(read.moved, 2);
    EXPECT_EQ(answer[0], 0x11);
    EXPECT_EQ(answer[1], 0x55);
    EXPECT_EQ(device->Violations().Total(), 0);
}

TEST_F(SimFaultTest, ShortTransfersMoveAboutHalf) {
    device->SetFaults({{SimFaultKind::ControlIn, 1, SimFaultMode::Short},
                       {SimFaultKind::ControlOut, 1, SimFaultMode::Short},
                       {SimFaultKind::BulkOut, 1, SimFaultMode::Short}});
    std::uint8_t answer[5] = {};
    const SimTransfer read =
        device->UsbControlIn(0x8E, 0x0122, 5, answer);  // status and byte counts
    EXPECT_EQ(read.status, SimStatus::Ok);
    EXPECT_EQ(read.moved, 2);
    // A batch of three pairs cut short: the first pair arrived and took effect.
    const std::uint8_t pairs[6] = {0x25, 0x01, 0x26, 0x02, 0x27, 0x03};
    const SimTransfer write = device->UsbControlOut(0x83, 0, 6, pairs);
    EXPECT_EQ(write.status, SimStatus::Ok);
    EXPECT_EQ(write.moved, 3);
    EXPECT_EQ(device->Register(0x25), 0x01);
    EXPECT_EQ(device->Register(0x26), 0x00);
    // A memory write cut short stores the first half.
    const std::uint8_t header[8] = {0x00, 0x40, 0x01, 0x10, 6, 0, 0, 0};
    ASSERT_EQ(device->UsbControlOut(0x82, 1, 8, header).status, SimStatus::Ok);
    const std::uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    const SimTransfer bulk = device->UsbBulkOut(bytes, 6);
    EXPECT_EQ(bulk.status, SimStatus::Ok);
    EXPECT_EQ(bulk.moved, 3);
    EXPECT_EQ(device->Memory(0x10014000, 6), (std::vector<std::uint8_t>{1, 2, 3, 0, 0, 0}));
    EXPECT_EQ(device->Violations().Total(), 0);
}

TEST_F(SimFaultTest, UnplugLastsUntilTheHostClosesThenThePowerComesBackFresh) {
    ASSERT_EQ(WriteRegister(0x25, 0x77).status, SimStatus::Ok);
    device->SetCarriageSteps(300.0);
    device->PressButton(0x03);
    device->SetFaults({{SimFaultKind::Any, 2, SimFaultMode::Unplug}});
    std::uint8_t answer[2] = {};
    EXPECT_EQ(ReadRegister(0x25, answer).status, SimStatus::Ok);
    EXPECT_EQ(WriteRegister(0x26, 0x01).status, SimStatus::Gone);
    EXPECT_FALSE(device->Plugged());
    EXPECT_EQ(ReadRegister(0x25, answer).status, SimStatus::Gone);
    EXPECT_EQ(device->UsbWaitEvent(answer, 1).status, SimStatus::Gone);
    EXPECT_EQ(device->UsbBulkIn(answer, 1).status, SimStatus::Gone);
    EXPECT_EQ(device->UsbOpen(kVendor, kProduct), SimStatus::Gone);
    EXPECT_EQ(device->TransferCounts().Total(), 5u);  // transfers while gone still count

    device->UsbClose();
    EXPECT_TRUE(device->Plugged());
    ASSERT_EQ(device->UsbOpen(kVendor, kProduct), SimStatus::Ok);
    // Powered up afresh: registers and the button's queue are empty; the
    // carriage stayed where it was.
    EXPECT_EQ(device->Register(0x25), 0);
    EXPECT_EQ(device->UsbWaitEvent(answer, 1).status, SimStatus::Timeout);
    EXPECT_DOUBLE_EQ(device->CarriageSteps(), 300.0);
    EXPECT_EQ(ReadRegister(0x25, answer).status, SimStatus::Ok);
}

TEST_F(SimFaultTest, UnplugByHandLastsUntilPlugged) {
    ASSERT_EQ(WriteRegister(0x25, 0x77).status, SimStatus::Ok);
    device->Unplug();
    std::uint8_t answer[2] = {};
    EXPECT_EQ(ReadRegister(0x25, answer).status, SimStatus::Gone);
    device->UsbClose();  // closing does not plug it back in
    EXPECT_EQ(device->UsbOpen(kVendor, kProduct), SimStatus::Gone);
    device->Plug();
    EXPECT_TRUE(device->Plugged());
    // The host's old handle died with the power: it has to open again.
    EXPECT_EQ(ReadRegister(0x25, answer).status, SimStatus::Failed);
    ASSERT_EQ(device->UsbOpen(kVendor, kProduct), SimStatus::Ok);
    EXPECT_EQ(ReadRegister(0x25, answer).status, SimStatus::Ok);
    EXPECT_EQ(answer[0], 0);
}

TEST_F(SimFaultTest, SettingFaultsRestartsTheCounts) {
    std::uint8_t answer[2] = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ReadRegister(0x25, answer).status, SimStatus::Ok);
    }
    EXPECT_EQ(device->TransferCounts().controlIn, 3u);
    device->SetFaults({{SimFaultKind::ControlIn, 2, SimFaultMode::Fail}});
    EXPECT_EQ(device->TransferCounts().Total(), 0u);
    EXPECT_EQ(ReadRegister(0x25, answer).status, SimStatus::Ok);
    EXPECT_EQ(ReadRegister(0x25, answer).status, SimStatus::Failed);
    // Restarting the counts arms the list again; clearing it disarms it.
    device->ResetTransferCounts();
    EXPECT_EQ(ReadRegister(0x25, answer).status, SimStatus::Ok);
    EXPECT_EQ(ReadRegister(0x25, answer).status, SimStatus::Failed);
    device->ResetTransferCounts();
    device->ClearFaults();
    EXPECT_EQ(ReadRegister(0x25, answer).status, SimStatus::Ok);
    EXPECT_EQ(ReadRegister(0x25, answer).status, SimStatus::Ok);
}

// Through the transport: the environment arms the device the first open
// creates, and each mode reaches the caller as its transfer status.
class SimFaultTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        Test_ResetLibraryState();
        Test_SetEnv("TRQSCAN_DEVICE", "sim");
    }
    void TearDown() override {
        Test_ResetLibraryState();
        Test_SetEnv("TRQSCAN_DEVICE", "");
        Test_SetEnv("TRQSCAN_SIM_FAULT", "");
    }
};

TEST_F(SimFaultTransportTest, EnvironmentFaultsReachTheCallerAsStatuses) {
    // The open's probe is control read 1.
    Test_SetEnv("TRQSCAN_SIM_FAULT", "controlin:2:fail,controlin:3:stall,controlin:4:short,any:6:unplug");
    ASSERT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
    std::uint8_t answer[2] = {};
    const auto read = [&] { return Usb_ReadControl(0x8E, 0x2522, 2, answer); };
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::Failed);
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::Timeout);
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::Short);
    EXPECT_EQ(read(), 1);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::Ok);
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::NoDevice);
    std::uint8_t bytes[4] = {};
    EXPECT_EQ(Usb_BulkRead(bytes, 4), 0);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::NoDevice);
    // A second open closes the first: the scanner is back.
    ASSERT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
    EXPECT_EQ(read(), 1);
    ASSERT_NE(Sim_ActiveDevice(), nullptr);
    EXPECT_EQ(Sim_ActiveDevice()->TransferCounts().controlIn, 8u);
}

TEST_F(SimFaultTransportTest, AnUnpluggedScannerFailsTheOpen) {
    ASSERT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
    Sim_ActiveDevice()->Unplug();
    EXPECT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 0);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::NoDevice);
    Sim_ActiveDevice()->Plug();
    EXPECT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
    // A probe that meets the unplug fails the open and closes the node, which
    // lets the next open find the scanner again.
    Sim_ActiveDevice()->SetFaults({{SimFaultKind::ControlIn, 1, SimFaultMode::Unplug}});
    EXPECT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 0);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::NoDevice);
    EXPECT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
}

TEST_F(SimFaultTransportTest, MalformedEnvironmentArmsNothing) {
    Test_SetEnv("TRQSCAN_SIM_FAULT", "controlin:2:fail,oops");
    ASSERT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
    std::uint8_t answer[2] = {};
    EXPECT_EQ(Usb_ReadControl(0x8E, 0x2522, 2, answer), 1);
    EXPECT_EQ(Sim_OptionsFromEnvironment().faults.size(), 0u);
    Test_SetEnv("TRQSCAN_SIM_FAULT", "bulk:5:stall");
    EXPECT_EQ(Sim_OptionsFromEnvironment().faults.size(), 1u);
}

}  // namespace
