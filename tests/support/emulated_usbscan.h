// An emulated still-image driver behind the usbscan backend's call table:
// device nodes "\\.\usbscan0"..., the descriptor query, the register I/O
// controls turned into vendor control transfers, the bulk pipes and the
// interrupt pipe, with overlapped completion through the request's event.
// The scanner behind its node is a simulated device; other nodes are devices
// of another make that answer only the descriptor query. Windows only.
#pragma once

#if defined(_WIN32)
#include <windows.h>

#include <array>
#include <cstdint>
#include <vector>

#include "simulator/sim_device.h"
#include "transport/usbscan_calls.h"

// Requests the driver counts (for faults) and records per node.
enum class UsbscanOp { Descriptor, ReadRegisters, WriteRegisters, BulkRead, BulkWrite, Event };
constexpr std::size_t kUsbscanOpCount = 6;

enum class UsbscanFaultMode {
    Fail,           // completes with ERROR_GEN_FAILURE; the device never sees it
    NeverComplete,  // stays pending until cancelled; the device never sees it
    Short,          // reaches the device, but only half the bytes are reported moved
};
struct UsbscanFault {
    UsbscanOp op = UsbscanOp::BulkRead;
    std::uint64_t n = 1;  // 1-based count of requests of the op since the faults were set
    UsbscanFaultMode mode = UsbscanFaultMode::Fail;
};

// A vendor control transfer as the driver puts it on the bus.
struct UsbscanSetup {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
};

struct EmulatedUsbscanNode {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    SimDevice* device = nullptr;  // the scanner behind the node; null for another make
    std::vector<UsbscanOp> requests;  // every request received, in order
    int opens = 0;
    int closes = 0;
    bool open = false;
};

struct EmulatedUsbscan {
    std::vector<EmulatedUsbscanNode> nodes;  // node n is "\\.\usbscanN"
    std::vector<UsbscanFault> faults;
    std::array<std::uint64_t, kUsbscanOpCount> counts{};  // per op since the faults were set
    std::vector<UsbscanSetup> setups;  // control transfers sent to scanners
    std::vector<DWORD> waitLimits;     // time limits the backend asked of wait
    int cancels = 0;
    int pendingCompletions = 0;  // requests that completed through their event
    int immediateCompletions = 0;
    int blockingWaitsOnPending = 0;  // waits for a request nothing will complete (a defect)

    void SetFaults(std::vector<UsbscanFault> list) {
        faults = std::move(list);
        counts = {};
    }
};

// Puts the driver behind the backend's call table; nullptr restores the
// real calls. The driver must outlive its installation.
void EmulatedUsbscan_Install(EmulatedUsbscan* driver);
#endif
