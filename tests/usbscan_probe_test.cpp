// The still-image backend over fake device nodes: only a node whose
// descriptor names the scanner gets the probe, and the bulk transfers report
// short reads, time-outs and a vanished device.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/env.h"
#include "transport/usb.h"
#include "transport/usbscan_calls.h"

namespace {

// Replaces the Windows device calls with fakes over three in-memory nodes, so that the search for
// the scanner and its transfers run without hardware. The fixture installs the call table before a
// test opens the device; from then on each fake maps its handle back to a node, records what was
// asked and answers according to that node's read mode. Byte counts take a detour: a call stores
// its count in the node and FakeResult hands it out later, as overlapped I/O does. The nodes and
// the cancel counter are globals shared by the fakes and the tests, so SetUp resets them.
enum class ReadMode { Complete, Short, Pending, Gone };

struct FakeNode {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::vector<DWORD> requests;  // I/O control codes, in order
    std::vector<UsbscanIoBlock> registerReads;
    int closes = 0;
    // Holds the count of the latest transfer only, so a result must be fetched before the next
    // call on the same node overwrites it.
    DWORD lastMoved = 0;
    ReadMode readMode = ReadMode::Complete;
};

// Nodes 0 and 1 are other still-image devices, node 2 the scanner.
std::array<FakeNode, 3> g_nodes;
int g_cancels = 0;

// A handle is this base plus the node's index, so node 2 is 0x5102. The base keeps node 0 from
// having a null handle.
constexpr std::uintptr_t kNodeBase = 0x5100;

FakeNode* NodeOf(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    // INVALID_HANDLE_VALUE has all bits set and lies far above the range, so it gives nullptr like
    // any other foreign handle.
    return value >= kNodeBase && value < kNodeBase + g_nodes.size() ? &g_nodes[value - kNodeBase]
                                                                    : nullptr;
}

HANDLE FakeOpen(const char* path) {
    int n = -1;
    // The match count is checked as well as the range, and a number past the last node fails just
    // as a missing device does.
    if (std::sscanf(path, "\\\\.\\usbscan%d", &n) == 1 && n >= 0 && n < static_cast<int>(g_nodes.size())) {
        return reinterpret_cast<HANDLE>(kNodeBase + static_cast<std::uintptr_t>(n));
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL FakeIoctl(HANDLE handle, DWORD code, void* in, DWORD, void* out, DWORD outSize, DWORD*,
               OVERLAPPED*) {
    FakeNode* node = NodeOf(handle);
    if (!node) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Recorded before the code is examined, so requests that end up pending are listed too.
    node->requests.push_back(code);
    node->lastMoved = 0;
    if (code == kUsbscanIoctlGetDeviceDescriptor) {
        // The descriptor carries the node's own ids, which is what lets the backend tell the
        // scanner from its neighbours.
        UsbscanDeviceDescriptor descriptor{node->vendorId, node->productId, 0x0100, 0x0409};
        std::memcpy(out, &descriptor, sizeof descriptor);
        node->lastMoved = sizeof descriptor;
    } else if (code == kUsbscanIoctlReadRegisters) {
        const auto* block = static_cast<const UsbscanIoBlock*>(in);
        node->registerReads.push_back(*block);
        std::memset(out, 0x55, outSize);
        // The whole buffer is filled even in Short mode; only the reported count is halved, so 5
        // bytes asked for become 2. The caller has to go by the count, not by the data.
        node->lastMoved = node->readMode == ReadMode::Short ? outSize / 2 : outSize;
    } else if (code == kUsbscanIoctlWaitOnDeviceEvent) {
        // The event never arrives: the call is left pending, and FakeWait then times out.
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    // Any other control code succeeds with zero bytes moved.
    return TRUE;
}

BOOL FakeRead(HANDLE handle, void* buffer, DWORD length, DWORD*, OVERLAPPED*) {
    FakeNode* node = NodeOf(handle);
    // Pending and Gone leave lastMoved as it was, so a test that expects zero must clear it first.
    switch (node->readMode) {
        case ReadMode::Pending:
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        case ReadMode::Gone:
            SetLastError(ERROR_DEVICE_NOT_CONNECTED);
            return FALSE;
        default:
            std::memset(buffer, 0xAB, length);
            node->lastMoved = node->readMode == ReadMode::Short ? length / 2 : length;
            return TRUE;
    }
}

BOOL FakeWrite(HANDLE handle, const void*, DWORD length, DWORD*, OVERLAPPED*) {
    NodeOf(handle)->lastMoved = length;
    return TRUE;
}

DWORD FakeWait(HANDLE, DWORD) { return WAIT_TIMEOUT; }  // nothing pending ever completes

BOOL FakeCancel(HANDLE) {
    // Nothing is really in flight, so counting is enough to show that a timed-out request was
    // cancelled.
    ++g_cancels;
    return TRUE;
}

// Succeeds even after a cancel and reports whatever count the node holds.
BOOL FakeResult(HANDLE handle, OVERLAPPED*, DWORD* moved, BOOL) {
    *moved = NodeOf(handle)->lastMoved;
    return TRUE;
}

BOOL FakeClose(HANDLE handle) {
    ++NodeOf(handle)->closes;
    return TRUE;
}

// The entries are positional and must follow the member order of UsbscanCalls.
const UsbscanCalls kFakeCalls = {FakeOpen, FakeIoctl,  FakeRead,   FakeWrite,
                                 FakeWait, FakeCancel, FakeResult, FakeClose};

class UsbscanProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_nodes = {};
        g_nodes[0].vendorId = 0x1A2B;  // a stranger
        g_nodes[0].productId = 0x0001;
        g_nodes[1].vendorId = kScannerVendorId;  // the same maker, another product
        g_nodes[1].productId = 0xD042;
        g_nodes[2].vendorId = kScannerVendorId;
        g_nodes[2].productId = kScannerProductId;
        g_cancels = 0;
        Test_SetEnv("TRQSCAN_DEVICE", "usb");
        Usbscan_InstallCalls(&kFakeCalls);
    }
    void TearDown() override {
        // The device is closed while the fakes are still installed, since its handle is only a
        // made-up number that the real calls could not close.
        Usb_CloseDevice();
        Usbscan_InstallCalls(nullptr);
        Test_SetEnv("TRQSCAN_DEVICE", "");
    }
};

TEST_F(UsbscanProbeTest, OnlyTheScannerIsProbed) {
    ASSERT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
    for (int n : {0, 1}) {
        SCOPED_TRACE(n);
        // Node 1 shares the scanner's vendor id and still gets just the descriptor query, so both
        // ids have to match before a register is read.
        EXPECT_EQ(g_nodes[n].requests, std::vector<DWORD>{kUsbscanIoctlGetDeviceDescriptor});
        EXPECT_EQ(g_nodes[n].closes, 1);
    }
    EXPECT_EQ(g_nodes[2].requests,
              (std::vector<DWORD>{kUsbscanIoctlGetDeviceDescriptor, kUsbscanIoctlReadRegisters}));
    ASSERT_EQ(g_nodes[2].registerReads.size(), 1u);
    EXPECT_EQ(g_nodes[2].registerReads[0].uOffset, 0x8Eu);
    EXPECT_EQ(g_nodes[2].registerReads[0].uIndex, 0u);
    EXPECT_EQ(g_nodes[2].registerReads[0].uLength, 1u);
    // The scanner's handle stays open for later transfers, unlike those of the rejected nodes.
    EXPECT_EQ(g_nodes[2].closes, 0);
    EXPECT_EQ(g_usbDevice.vendorId, kScannerVendorId);
    EXPECT_EQ(g_usbDevice.productId, kScannerProductId);
    Usb_CloseDevice();
    EXPECT_EQ(g_nodes[2].closes, 1);

    // Without the scanner no node gets more than the descriptor query.
    g_nodes = {};
    // Nodes 0 and 1 now have zero ids and node 2 a foreign vendor, so the search runs through all
    // three and returns 0.
    g_nodes[2].vendorId = 0x1A2B;
    EXPECT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 0);
    for (const FakeNode& node : g_nodes) {
        EXPECT_EQ(node.requests, std::vector<DWORD>{kUsbscanIoctlGetDeviceDescriptor});
        EXPECT_EQ(node.closes, 1);
    }
}

TEST_F(UsbscanProbeTest, TransfersReportShortReadsTimeOutsAndAVanishedDevice) {
    ASSERT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
    FakeNode& scanner = g_nodes[2];
    std::uint8_t buffer[64] = {};
    EXPECT_EQ(Usb_BulkRead(buffer, 64), 1);
    EXPECT_EQ(Usb_LastMoved(), 64);
    std::uint8_t answer[5] = {};
    EXPECT_EQ(Usb_ReadControl(0x8E, 0x0122, 5, answer), 1);
    // This control code is neither of the two that move data in the fake, so success here does not
    // depend on a byte count.
    EXPECT_EQ(Usb_WriteControl(0x83, 0, 2, answer), 1);

    struct Case {
        ReadMode mode;
        UsbStatus status;
        std::int32_t moved;
        int cancels;
    };
    // Of 64 bytes asked for, Short delivers 32. Only Pending leaves a request outstanding, so only
    // that row expects a cancel; a vanished device fails at once.
    const Case cases[] = {
        {ReadMode::Short, UsbStatus::Short, 32, 0},
        {ReadMode::Pending, UsbStatus::Timeout, 0, 1},
        {ReadMode::Gone, UsbStatus::NoDevice, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        scanner.readMode = c.mode;
        // The full read above left 64 here, which Pending would otherwise report as its count.
        scanner.lastMoved = 0;
        g_cancels = 0;
        EXPECT_EQ(Usb_BulkRead(buffer, 64), 0);
        EXPECT_EQ(Usb_LastStatus(), c.status);
        EXPECT_EQ(Usb_LastMoved(), c.moved);
        EXPECT_EQ(g_cancels, c.cancels);
    }
    scanner.readMode = ReadMode::Short;
    // A control read has its own length check: 2 of 5 bytes arrive, and that counts as failure,
    // not as a partial success.
    EXPECT_EQ(Usb_ReadControl(0x8E, 0x0122, 5, answer), 0);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::Short);
    // No button press within 50 ms: the wait is cancelled and times out.
    g_cancels = 0;
    // The node is still in Short mode, which has no bearing on the event request.
    EXPECT_EQ(Usb_WaitDeviceEvent(answer, 1), 0);
    EXPECT_EQ(Usb_LastStatus(), UsbStatus::Timeout);
    EXPECT_EQ(g_cancels, 1);
}

}  // namespace
#else
// A plain TEST, because the fixture class exists only in the Windows branch; elsewhere the suite
// shows up as skipped instead of disappearing.
TEST(UsbscanProbeTest, WindowsOnly) { GTEST_SKIP() << "the still-image backend is built for Windows only"; }
#endif
