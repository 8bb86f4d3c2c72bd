// The transport over the test device and the system's USB stack: results,
// events, the transfer trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/TRQScanSDK.h"
#include "platform/platform.h"
#include "support/env.h"
#include "support/library_state.h"
#include "support/test_device_fixture.h"
#include "support/text_lines.h"

namespace {

// Drives the transport's calls against a scripted device and compares return value, last status,
// moved count and trace with what was scripted. The first fixture gives each test a fresh device
// and a reset library, so scripted faults and queued events stay within one test. Transfers need
// an open device, so those tests open it first, while GetKeyStatus and TestEntry do their own
// opening and closing. The second fixture installs no test device and lets TRQSCAN_DEVICE or a
// configuration file choose the backend. Those settings belong to the whole process, so they are
// cleared again afterwards.
class TransportTest : public TestDeviceFixture {};

TEST_F(TransportTest, OpenFindsOnlyTheScanner) {
    device.present = false;
    EXPECT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 0);
    // A handle of -1 means that nothing is open; a failed open has to leave it that way.
    EXPECT_EQ(g_usbDevice.deviceHandle, -1);

    device.present = true;
    // Here the device is found but does not answer the probe, so the open must fail and leave the
    // backend closed.
    device.probeFails = true;
    EXPECT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 0);
    EXPECT_FALSE(device.isOpen);

    device.probeFails = false;
    // The vendor still matches, so this open fails on the product id alone.
    device.productId = 0x1234;
    EXPECT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 0);
    EXPECT_FALSE(device.isOpen);

    device.productId = kScannerProductId;
    EXPECT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
    EXPECT_TRUE(device.isOpen);
    EXPECT_EQ(g_usbDevice.vendorId, kScannerVendorId);
    EXPECT_EQ(g_usbDevice.productId, kScannerProductId);
}

TEST_F(TransportTest, TransfersOnAClosedDeviceFail) {
    std::uint8_t buffer[4] = {};
    // Nothing has been opened yet, so all four transfer calls return 0.
    EXPECT_EQ(Usb_ReadControl(0x8E, 0x0022, 2, buffer), 0);
    EXPECT_EQ(Usb_WriteControl(0x83, 0, 2, buffer), 0);
    EXPECT_EQ(Usb_BulkWrite(buffer, 4), 0);
    EXPECT_EQ(Usb_BulkRead(buffer, 4), 0);
    OpenDevice();
    EXPECT_EQ(Usb_CloseDevice(), 1);
    EXPECT_EQ(Usb_CloseDevice(), 1);  // a second close does nothing
    EXPECT_EQ(Usb_BulkRead(buffer, 4), 0);
    // Two closes returned 1, yet the backend saw one: the second ended in the front end.
    EXPECT_EQ(device.closeCount, 1);
}

TEST_F(TransportTest, ShortTransfersFailWithTheCountMoved) {
    OpenDevice();
    device.imageData = {1, 2, 3, 4, 5, 6, 7, 8};
    // The read asks for 8 bytes and the device moves 3, so the call returns 0 although bytes 1, 2
    // and 3 arrive.
    device.bulkReadLimit = 3;
    std::uint8_t buffer[8] = {};
    EXPECT_EQ(Usb_BulkRead(buffer, 8), 0);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::Short);
    EXPECT_EQ(Usb_LastMoved(), 3);
    EXPECT_EQ(buffer[2], 3);  // the bytes that came are there
    // A limit equal to the request is no short transfer. The image position advanced only by the 3
    // bytes moved, so this read delivers 4 to 8 and buffer[0] is 4.
    device.bulkReadLimit = 5;
    EXPECT_EQ(Usb_BulkRead(buffer, 5), 1);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::Ok);
    EXPECT_EQ(Usb_LastMoved(), 5);
    EXPECT_EQ(buffer[0], 4);

    // An injected Short moves half the bytes, rounded down: 7 / 2 = 3. The fault is used up by one
    // write, so the next moves all 7.
    device.FailNext(TransferKind::BulkOut, 1, UsbStatus::Short);
    EXPECT_EQ(Usb_BulkWrite(buffer, 7), 0);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::Short);
    EXPECT_EQ(Usb_LastMoved(), 3);
    EXPECT_EQ(Usb_BulkWrite(buffer, 7), 1);
    EXPECT_EQ(Usb_LastMoved(), 7);

    device.FailNext(TransferKind::ControlIn, 1, UsbStatus::Short);
    std::uint8_t reply[5] = {};
    EXPECT_EQ(Usb_ReadControl(0x8E, 0x0022, 5, reply), 0);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::Short);
    EXPECT_EQ(Usb_ReadControl(0x8E, 0x0022, 5, reply), 1);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::Ok);

    // The last bulk write moved 7 bytes. Neither the short control read nor this short control
    // write may replace that count.
    device.FailNext(TransferKind::ControlOut, 1, UsbStatus::Short);
    const std::uint8_t pairs[4] = {0x25, 0x01, 0x26, 0x02};
    EXPECT_EQ(Usb_WriteControl(0x83, 0, 4, pairs), 0);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::Short);
    EXPECT_EQ(Usb_LastMoved(), 7);  // control transfers leave the bulk count
}

// Each injected status reaches the caller through Usb_LastStatus, for every
// kind of transfer; the transfer itself fails.
TEST_F(TransportTest, InjectedStatusesReachTheCaller) {
    struct Case {
        TransferKind kind;
        UsbStatus status;
    };
    // Short is left to the test above, because it moves some bytes while the statuses here move
    // none. An event time-out needs no injection: the empty queue at the end produces it.
    const Case cases[] = {
        {TransferKind::ControlIn, UsbStatus::Failed},  {TransferKind::ControlIn, UsbStatus::Timeout},
        {TransferKind::ControlIn, UsbStatus::NoDevice}, {TransferKind::ControlOut, UsbStatus::Timeout},
        {TransferKind::ControlOut, UsbStatus::NoDevice}, {TransferKind::BulkOut, UsbStatus::Failed},
        {TransferKind::BulkOut, UsbStatus::NoDevice},   {TransferKind::BulkIn, UsbStatus::Timeout},
        {TransferKind::BulkIn, UsbStatus::NoDevice},    {TransferKind::Event, UsbStatus::NoDevice},
    };
    OpenDevice();
    device.events.push_back({0x07});
    std::uint8_t buffer[4] = {};
    // Issues one transfer of the given kind, with lengths that fit the shared four-byte buffer.
    // Events take the default branch, and their byte can be read from buffer[0] afterwards.
    const auto issue = [&](TransferKind kind) {
        switch (kind) {
            case TransferKind::ControlIn:
                return Usb_ReadControl(0x8E, 0x0022, 2, buffer);
            case TransferKind::ControlOut:
                return Usb_WriteControl(0x83, 0, 2, buffer);
            case TransferKind::BulkOut:
                return Usb_BulkWrite(buffer, 4);
            case TransferKind::BulkIn:
                return Usb_BulkRead(buffer, 4);
            default:
                return Usb_WaitDeviceEvent(buffer, 1);
        }
    };
    for (const Case& c : cases) {
        // The number identifies the case in a failure message: ControlIn is 2, so its cases print
        // as 20 plus the status value.
        SCOPED_TRACE(static_cast<int>(c.kind) * 10 + static_cast<int>(c.status));
        // FailNext counts from this point, so transfers made by earlier cases do not shift the
        // fault. The device is not reopened between cases: even after NoDevice the following
        // transfer must succeed on the same open device.
        device.FailNext(c.kind, 1, c.status);
        EXPECT_EQ(issue(c.kind), 0);
        EXPECT_EQ(Usb_LastStatus(), c.status);
        if (c.kind == TransferKind::BulkIn || c.kind == TransferKind::BulkOut) {
            // The moved count is checked for bulk kinds only, since control transfers do not
            // update it.
            EXPECT_EQ(Usb_LastMoved(), 0);
        }
        EXPECT_EQ(issue(c.kind), 1);  // the next one goes through
        EXPECT_EQ(Usb_LastStatus(), UsbStatus::Ok);
        if (c.kind == TransferKind::Event) {
            // The event was queued before the loop. The failed wait did not consume it, so the
            // second wait still receives 0x07.
            EXPECT_EQ(buffer[0], 0x07);
        }
    }
    // No event: a time-out. A device that is gone fails the open with NoDevice.
    EXPECT_EQ(Usb_WaitDeviceEvent(buffer, 1), 0);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::Timeout);
    // The device is still open from the start of the test. An open that fails must leave nothing
    // open, which the bulk read below shows by reporting Failed in place of the earlier NoDevice.
    device.FailNext(TransferKind::Open, 1, UsbStatus::NoDevice);
    EXPECT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 0);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::NoDevice);
    EXPECT_EQ(Usb_BulkRead(buffer, 4), 0);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::Failed);  // nothing open
    EXPECT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::Ok);
}

TEST_F(TransportTest, EventWaitTimesOutWithFirstByteCleared) {
    OpenDevice();
    // The bytes start nonzero so that clearing the first one on a time-out is visible.
    std::uint8_t buffer[2] = {0x77, 0x66};
    EXPECT_EQ(Usb_WaitDeviceEvent(buffer, 2), 0);
    EXPECT_EQ(buffer[0], 0);
    device.events.push_back({0x21, 0x05});
    EXPECT_EQ(Usb_WaitDeviceEvent(buffer, 2), 1);
    EXPECT_EQ(buffer[0], 0x21);
    EXPECT_EQ(buffer[1], 0x05);
}

TEST_F(TransportTest, GetKeyStatusPassesTheButtonCodeOn) {
    std::uint8_t key = 0x42;
    // A time-out counts as success, so a caller learns that no button was pressed only from its
    // own preset value being unchanged.
    EXPECT_EQ(GetKeyStatus(&key), 1);  // no event within 50 ms: unchanged
    EXPECT_EQ(key, 0x42);
    device.events.push_back({0x03});
    EXPECT_EQ(GetKeyStatus(&key), 1);
    EXPECT_EQ(key, 0x03);
    EXPECT_FALSE(device.isOpen);
    // Only a scanner that cannot be opened gives 0, and the key is left alone then too.
    device.present = false;
    key = 0x42;
    EXPECT_EQ(GetKeyStatus(&key), 0);
    EXPECT_EQ(key, 0x42);
}

TEST_F(TransportTest, TestEntryOpensAndClosesWhateverTheDevice) {
    // An argument of 2 returns 0 without even trying to open the device.
    EXPECT_EQ(TestEntry(2), 0);
    EXPECT_EQ(device.Count(TransferKind::Open), 0);
    EXPECT_EQ(TestEntry(1), 1);
    EXPECT_EQ(device.openCount, 1);
    EXPECT_FALSE(device.isOpen);
    device.present = false;
    // The result is 1 with the scanner absent as well, so it says nothing about whether one is
    // there.
    EXPECT_EQ(TestEntry(1), 1);
}

TEST_F(TransportTest, TraceHasOneLinePerOperation) {
    const std::string path = Platform_TempDirectory() + "trqscan_transport_trace.txt";
    std::remove(path.c_str());
    // The trace is switched on before the open, because the open is the first line expected.
    Test_SetEnv("TRQSCAN_TRACE", path);
    ASSERT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
    // The register number is the high byte of the index, so index 0x0B22 reads 0x0B. The reply is
    // the scripted 0xAB followed by the acknowledgement 0x55, traced as ab55.
    device.ScriptRegister8(0x0B, {0xAB});
    std::uint8_t reply[2] = {};
    EXPECT_EQ(Usb_ReadControl(0x8E, 0x0B22, 2, reply), 1);
    const std::uint8_t pairs[6] = {0x25, 0x01, 0x26, 0x02, 0x27, 0x03};
    EXPECT_EQ(Usb_WriteControl(0x83, 0x0000, 6, pairs), 1);
    // The count runs from the device's creation, and the read above was the first. The open must
    // therefore not count as a control read, or this fault would miss the next one.
    device.FailNth(TransferKind::ControlIn, 2);
    EXPECT_EQ(Usb_ReadControl(0x18E, 0x0122, 2, reply), 0);
    const std::uint8_t bulk[3] = {0x00, 0xFF, 0x10};
    EXPECT_EQ(Usb_BulkWrite(bulk, 3), 1);
    std::uint8_t in[5] = {};
    EXPECT_EQ(Usb_BulkRead(in, 5), 1);
    device.bulkReadLimit = 2;
    EXPECT_EQ(Usb_BulkRead(in, 5), 0);
    // Half of 3 rounded down is 1. The trace line still shows all three bytes offered, then the 1
    // that moved.
    device.FailNext(TransferKind::BulkOut, 1, UsbStatus::Short);
    EXPECT_EQ(Usb_BulkWrite(bulk, 3), 0);
    EXPECT_EQ(Usb_WaitDeviceEvent(in, 1), 0);
    device.events.push_back({0x09});
    EXPECT_EQ(Usb_WaitDeviceEvent(in, 1), 1);
    EXPECT_EQ(Usb_DelayMs(2), 1);
    EXPECT_EQ(Usb_CloseDevice(), 1);
    Test_SetEnv("TRQSCAN_TRACE", "");
    Usb_OpenDevice(kScannerVendorId, kScannerProductId);  // not traced any more
    Usb_CloseDevice();

    // Values and indexes are four hex digits, lengths are decimal, and the result follows the
    // length. Data comes as hex, with "-" where a read or wait returned nothing. Bulk reads log
    // the moved count instead of their data.
    const std::vector<std::string> expected = {
        "open 2e5a d041 1",
        "cin 008e 0b22 2 1 ab55",
        "cout 0083 0000 6 1 250126022703",
        "cin 018e 0122 2 0 -",
        "bout 3 1 00ff10 3",
        "bin 5 1 5",
        "bin 5 0 2",
        "bout 3 0 00ff10 1",
        "event 1 0 -",
        "event 1 1 09",
        "delay 2",
        "close",
    };
    EXPECT_EQ(Test_ReadLines(path), expected);
    std::remove(path.c_str());
}

// Without a test device the transport goes to the system's USB stack (or to
// nothing for an unknown device name); no scanner is attached here.
class NoScannerTest : public ::testing::Test {
protected:
    void SetUp() override { Test_ResetLibraryState(); }
    void TearDown() override {
        Test_ResetLibraryState();
        Test_SetEnv("TRQSCAN_DEVICE", "");
    }
};

TEST_F(NoScannerTest, ExportsReportTheMissingScanner) {
    // The system's USB stack without a scanner and an unknown device name must look the same to
    // the caller.
    for (const char* name : {"", "usb", "nonsense"}) {
        SCOPED_TRACE(name);
        Test_SetEnv("TRQSCAN_DEVICE", name);
        EXPECT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 0);
        EXPECT_EQ(g_usbDevice.deviceHandle, -1);
        EXPECT_EQ(TestEntry(1), 1);
        EXPECT_EQ(TestEntry(2), 0);
        std::uint8_t key = 0x5A;
        EXPECT_EQ(GetKeyStatus(&key), 0);
        EXPECT_EQ(key, 0x5A);
        // A failed _Open leaves no handle, and _Close still reports 1 because closing nothing
        // succeeds.
        EXPECT_EQ(_Open(), 0);
        EXPECT_EQ(g_usbDevice.deviceHandle, -1);
        EXPECT_EQ(_Close(), 1);
    }
}

// Without TRQSCAN_DEVICE the first configuration file with a device line
// chooses; the environment overrides every file.
TEST_F(NoScannerTest, ConfigurationFileChoosesTheDeviceUnlessTheEnvironmentDoes) {
    namespace fs = std::filesystem;
    // The platform's configuration directory is redirected here, so the user's own file in that
    // place does not decide the outcome.
    const fs::path dir = fs::temp_directory_path() / "trqscan-config-test";
    fs::remove_all(dir);
#if defined(_WIN32)
    const fs::path file = dir / "TRQScan" / "trqscan.conf";
    Test_SetEnv("APPDATA", dir.string());
#else
    const fs::path file = dir / "trqscan" / "trqscan.conf";
    Test_SetEnv("XDG_CONFIG_HOME", dir.string());
#endif
    fs::create_directories(file.parent_path());
    struct Case {
        const char* text;
        const char* environment;
        int opens;
    };
    // Row two shows what the parser tolerates: comments, blank lines, surrounding spaces and a
    // carriage return. In row three "devices" is another key, so the first real device line is
    // "nonsense"; it wins over the later "sim" and the open fails. The last two rows let the
    // environment override the file, once to a failure and once to a success.
    const Case cases[] = {
        {"device = sim\n", "", 1},
        {"# device = usb\n\n  device=sim  \r\n", "", 1},
        {"devices = sim\ndevice = nonsense\ndevice = sim\n", "", 0},
        {"device = sim\n", "nonsense", 0},
        {"device = nonsense\n", "sim", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.environment);
        // Binary mode keeps "\r\n" exactly as written on every platform. The temporary stream
        // closes at the end of the statement, so the file is complete before the open reads it.
        std::ofstream(file, std::ios::binary) << c.text;
        Test_SetEnv("TRQSCAN_DEVICE", c.environment);
        // The library is not reset between cases, so each open has to consult the file and the
        // environment again.
        EXPECT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), c.opens);
        Usb_CloseDevice();
    }
    Test_SetEnv("XDG_CONFIG_HOME", "");
    Test_SetEnv("APPDATA", "");
    fs::remove_all(dir);
}

}  // namespace
