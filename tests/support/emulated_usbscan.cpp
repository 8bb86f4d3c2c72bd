/*
 * Stands in for the usbscan driver by filling the backend's table of Windows calls with functions
 * that act on simulated devices. EmuOpen turns a node path into an invented handle; the ioctl,
 * read and write functions find the node from it, record the request, apply a planned fault and
 * pass the transfer to the SimDevice. The outcome goes into the caller's OVERLAPPED, where
 * EmuResult reads it. A request left pending stays in a list until it is cancelled, its handle is
 * closed or a driver is installed again. The driver pointer, that list and the completion counter
 * are shared under one mutex.
 */
#include "support/emulated_usbscan.h"

#if defined(_WIN32)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

namespace {

// Handles are this base plus the node number, so node 2 gets 0x7302 and node 0 does not get a null
// handle. They are not kernel handles and mean something only to the functions here.
constexpr std::uintptr_t kNodeBase = 0x7300;
constexpr ULONG_PTR kPending = 0x103;  // STATUS_PENDING in OVERLAPPED::Internal

EmulatedUsbscan* g_driver = nullptr;
// Guards the driver, g_pending and g_issued. The functions in the call table take it; NodeOf,
// Count, Complete and LeavePending expect it to be held already, since it is not recursive.
std::mutex g_mutex;

struct Pending {
    // Owned by the caller, who must keep it alive until the entry leaves the list.
    OVERLAPPED* overlapped;
    HANDLE node;
};
std::vector<Pending> g_pending;  // requests that have not completed
std::uint64_t g_issued = 0;      // requests completed so far, to alternate how

// Checks the range before indexing and the open flag after it, so a handle used after EmuClose
// gives null, as does any handle while no driver is installed.
EmulatedUsbscanNode* NodeOf(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (!g_driver || value < kNodeBase || value >= kNodeBase + g_driver->nodes.size()) {
        return nullptr;
    }
    EmulatedUsbscanNode& node = g_driver->nodes[value - kNodeBase];
    return node.open ? &node : nullptr;
}

// Statuses without a case of their own become ERROR_GEN_FAILURE, the same code a Fail fault
// produces.
DWORD ErrorOf(SimStatus status) {
    switch (status) {
        case SimStatus::Ok:
            return ERROR_SUCCESS;
        case SimStatus::Timeout:
            return ERROR_SEM_TIMEOUT;
        case SimStatus::Gone:
            return ERROR_DEVICE_NOT_CONNECTED;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Counts a request of an op on the scanner; the fault it meets, if any.
std::optional<UsbscanFaultMode> Count(UsbscanOp op) {
    // Incremented before the comparison, so the first request is number 1. With a fault {BulkRead,
    // 2, Fail} the first bulk read passes, the second fails and the third passes again. The first
    // matching entry in the list wins.
    const std::uint64_t n = ++g_driver->counts[static_cast<std::size_t>(op)];
    for (const UsbscanFault& fault : g_driver->faults) {
        if (fault.op == op && fault.n == n) {
            return fault.mode;
        }
    }
    return std::nullopt;
}

// Ends a request with an error code and the bytes moved. Every other request
// completes later through its event (the caller sees ERROR_IO_PENDING), the
// rest at once, as the driver may do either.
BOOL Complete(OVERLAPPED* overlapped, DWORD error, DWORD moved, DWORD* returned) {
    // The outcome is stored before the event is set, so a thread woken by the event finds it
    // complete.
    overlapped->Internal = error;
    overlapped->InternalHigh = moved;
    SetEvent(overlapped->hEvent);
    // The count starts at 0 on installation, so the first request completes at once and the second
    // reports ERROR_IO_PENDING. On the pending path even a failure is hidden until EmuResult reads
    // it from the OVERLAPPED, and the returned count is left unwritten.
    if (g_issued++ % 2 == 1) {
        ++g_driver->pendingCompletions;
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    ++g_driver->immediateCompletions;
    if (returned) {
        *returned = moved;
    }
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

// Leaves a request pending until it is cancelled.
BOOL LeavePending(HANDLE node, OVERLAPPED* overlapped) {
    overlapped->Internal = kPending;
    overlapped->InternalHigh = 0;
    // A signalled event left from an earlier request would make EmuWait report this one as
    // complete.
    ResetEvent(overlapped->hEvent);
    g_pending.push_back({overlapped, node});
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL CompleteTransfer(OVERLAPPED* overlapped, const SimTransfer& transfer, DWORD* returned) {
    return Complete(overlapped, ErrorOf(transfer.status), static_cast<DWORD>(transfer.moved),
                    returned);
}

HANDLE EmuOpen(const char* path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    unsigned n = 0;
    char tail = 0;
    // The trailing %c catches extra text: "usbscan0" converts one item and is accepted,
    // "usbscan0x" converts two and is refused.
    if (!g_driver || std::sscanf(path, "\\\\.\\usbscan%u%c", &n, &tail) != 1 ||
        n >= g_driver->nodes.size()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    EmulatedUsbscanNode& node = g_driver->nodes[n];
    if (node.open) {  // the driver lets one handle at a time at a device
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    // The simulated device can refuse the open; the node then stays closed and its open count does
    // not change. A node without a device skips this step and opens.
    if (node.device && node.device->UsbOpen(node.vendorId, node.productId) != SimStatus::Ok) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    node.open = true;
    ++node.opens;
    return reinterpret_cast<HANDLE>(kNodeBase + n);
}

BOOL EmuIoctl(HANDLE handle, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
              DWORD* returned, OVERLAPPED* overlapped) {
    std::lock_guard<std::mutex> lock(g_mutex);
    EmulatedUsbscanNode* node = NodeOf(handle);
    if (!node || !overlapped || !overlapped->hEvent) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Answered before the check for a device, so nodes of another make identify themselves too.
    // Descriptor queries are recorded on the node but do not go through Count, so faults do not
    // apply to them.
    if (code == kUsbscanIoctlGetDeviceDescriptor) {
        node->requests.push_back(UsbscanOp::Descriptor);
        if (!out || outSize < sizeof(UsbscanDeviceDescriptor)) {
            return Complete(overlapped, ERROR_INSUFFICIENT_BUFFER, 0, returned);
        }
        const UsbscanDeviceDescriptor descriptor{node->vendorId, node->productId, 0x0100, 0x0409};
        std::memcpy(out, &descriptor, sizeof descriptor);
        return Complete(overlapped, ERROR_SUCCESS, sizeof descriptor, returned);
    }
    const bool read = code == kUsbscanIoctlReadRegisters;
    const bool write = code == kUsbscanIoctlWriteRegisters;
    const bool event = code == kUsbscanIoctlWaitOnDeviceEvent;
    const UsbscanOp op = read ? UsbscanOp::ReadRegisters
                              : write ? UsbscanOp::WriteRegisters : UsbscanOp::Event;
    node->requests.push_back(op);
    // Returns before Count, so requests to a node without a scanner do not use up the numbers that
    // faults refer to.
    if (!node->device || !(read || write || event)) {
        return Complete(overlapped, ERROR_INVALID_FUNCTION, 0, returned);
    }
    // Counted before the parameters are checked, so a malformed request also takes a number.
    const std::optional<UsbscanFaultMode> fault = Count(op);
    if (event) {
        if (!out || outSize == 0) {
            return Complete(overlapped, ERROR_INVALID_PARAMETER, 0, returned);
        }
        if (fault == UsbscanFaultMode::Fail) {
            return Complete(overlapped, ERROR_GEN_FAILURE, 0, returned);
        }
        if (fault == UsbscanFaultMode::NeverComplete) {
            return LeavePending(handle, overlapped);
        }
        const SimTransfer transfer = node->device->UsbWaitEvent(static_cast<std::uint8_t*>(out),
                                                                static_cast<std::int32_t>(outSize));
        // Nothing on the interrupt pipe: the request waits for the device.
        if (transfer.status == SimStatus::Timeout) {
            return LeavePending(handle, overlapped);
        }
        return CompleteTransfer(overlapped, transfer, returned);
    }
    // The register I/O controls: IO_BLOCK names offset (wValue), index and length.
    if (inSize != sizeof(UsbscanIoBlock) || !in) {
        return Complete(overlapped, ERROR_INVALID_PARAMETER, 0, returned);
    }
    UsbscanIoBlock block;
    // Copied out because the input is an untyped pointer with no promise of alignment.
    std::memcpy(&block, in, sizeof block);
    // The setup fields are 16 bits wide: without the range checks an offset of 0x10000 would be
    // cut to 0 and address something else. A write may omit its data pointer only when the length
    // is 0.
    if (block.uOffset > 0xFFFF || block.uIndex > 0xFFFF || block.uLength > 0xFFFF ||
        (read && (!out || outSize < block.uLength)) ||
        (write && !block.pbyData && block.uLength > 0)) {
        return Complete(overlapped, ERROR_INVALID_PARAMETER, 0, returned);
    }
    UsbscanSetup setup;
    setup.requestType = read ? 0xC0 : 0x40;  // vendor, device; in or out
    // The request code depends on length alone: 2 bytes or more use 0x04, 0 or 1 byte uses 0x0C.
    setup.request = block.uLength > 1 ? 0x04 : 0x0C;
    setup.value = static_cast<std::uint16_t>(block.uOffset);
    setup.index = static_cast<std::uint16_t>(block.uIndex);
    setup.length = static_cast<std::uint16_t>(block.uLength);
    if (fault == UsbscanFaultMode::Fail) {
        return Complete(overlapped, ERROR_GEN_FAILURE, 0, returned);
    }
    if (fault == UsbscanFaultMode::NeverComplete) {
        return LeavePending(handle, overlapped);
    }
    // Recorded after the two faults that keep a request from the device, so the list holds just
    // the transfers that were passed on to a scanner.
    g_driver->setups.push_back(setup);
    SimTransfer transfer =
        read ? node->device->UsbControlIn(setup.value, setup.index, setup.length,
                                          static_cast<std::uint8_t*>(out))
             : node->device->UsbControlOut(setup.value, setup.index, setup.length, block.pbyData);
    // Halved after the device has done the transfer, so its state has moved on as for a full read:
    // 8 bytes are reported as 4, 5 as 2.
    if (fault == UsbscanFaultMode::Short && read) {
        transfer.moved /= 2;
    }
    // A register write returns no data.
    return Complete(overlapped, ErrorOf(transfer.status),
                    read ? static_cast<DWORD>(transfer.moved) : 0, returned);
}

// Shared body of EmuRead and EmuWrite. Each passes null for the pointer it does not use, and a
// non-null buffer selects the read direction.
BOOL EmuPipe(HANDLE handle, void* buffer, const void* data, DWORD length, DWORD* moved,
             OVERLAPPED* overlapped) {
    std::lock_guard<std::mutex> lock(g_mutex);
    EmulatedUsbscanNode* node = NodeOf(handle);
    if (!node || !overlapped || !overlapped->hEvent) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const UsbscanOp op = buffer ? UsbscanOp::BulkRead : UsbscanOp::BulkWrite;
    node->requests.push_back(op);
    if (!node->device) {
        return Complete(overlapped, ERROR_INVALID_FUNCTION, 0, moved);
    }
    const std::optional<UsbscanFaultMode> fault = Count(op);
    if (fault == UsbscanFaultMode::Fail) {
        return Complete(overlapped, ERROR_GEN_FAILURE, 0, moved);
    }
    if (fault == UsbscanFaultMode::NeverComplete) {
        return LeavePending(handle, overlapped);
    }
    SimTransfer transfer =
        buffer ? node->device->UsbBulkIn(static_cast<std::uint8_t*>(buffer),
                                         static_cast<std::int32_t>(length))
               : node->device->UsbBulkOut(static_cast<const std::uint8_t*>(data),
                                          static_cast<std::int32_t>(length));
    if (fault == UsbscanFaultMode::Short && buffer) {
        transfer.moved /= 2;
    }
    // A bulk timeout completes the request with ERROR_SEM_TIMEOUT, unlike an event timeout, which
    // leaves it pending.
    return CompleteTransfer(overlapped, transfer, moved);
}

BOOL EmuRead(HANDLE node, void* buffer, DWORD length, DWORD* moved, OVERLAPPED* overlapped) {
    return EmuPipe(node, buffer, nullptr, length, moved, overlapped);
}

BOOL EmuWrite(HANDLE node, const void* data, DWORD length, DWORD* moved, OVERLAPPED* overlapped) {
    return EmuPipe(node, nullptr, data, length, moved, overlapped);
}

// The emulated clock: a request not complete when the backend waits is not
// going to complete within any limit, so the wait times out at once.
DWORD EmuWait(HANDLE event, DWORD milliseconds) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_driver) {
            g_driver->waitLimits.push_back(milliseconds);
        }
    }
    // Polls with a zero limit, outside the lock. The requested limit is only recorded, so tests
    // can check it without spending the time.
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL EmuCancel(HANDLE handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!NodeOf(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Counted even when nothing is pending on the handle.
    ++g_driver->cancels;
    for (const Pending& pending : g_pending) {
        if (pending.node == handle) {
            // Gives the request a final state, so a later EmuResult returns
            // ERROR_OPERATION_ABORTED instead of ERROR_IO_INCOMPLETE.
            pending.overlapped->Internal = ERROR_OPERATION_ABORTED;
            pending.overlapped->InternalHigh = 0;
            SetEvent(pending.overlapped->hEvent);
        }
    }
    std::erase_if(g_pending, [&](const Pending& pending) { return pending.node == handle; });
    return TRUE;
}

BOOL EmuResult(HANDLE, OVERLAPPED* overlapped, DWORD* moved, BOOL wait) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (overlapped->Internal == kPending) {
        // Returns even when asked to wait, so a test sees a raised counter rather than a hang.
        if (wait && g_driver) {
            ++g_driver->blockingWaitsOnPending;  // would block for good
        }
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    *moved = static_cast<DWORD>(overlapped->InternalHigh);
    // The error stored by Complete or EmuCancel comes out here, after the byte count has been
    // handed over, so a failed request still reports its count.
    const auto error = static_cast<DWORD>(overlapped->Internal);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

BOOL EmuClose(HANDLE handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    EmulatedUsbscanNode* node = NodeOf(handle);
    if (!node) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Closing a handle ends what is still pending on it.
    std::erase_if(g_pending, [&](const Pending& pending) { return pending.node == handle; });
    if (node->device) {
        node->device->UsbClose();
    }
    node->open = false;
    ++node->closes;
    return TRUE;
}

// Filled by position, so the order must follow the members of UsbscanCalls.
const UsbscanCalls kEmulatedCalls = {EmuOpen, EmuIoctl,  EmuRead,   EmuWrite,
                                     EmuWait, EmuCancel, EmuResult, EmuClose};

}  // namespace

void EmulatedUsbscan_Install(EmulatedUsbscan* driver) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_driver = driver;
        // Entries of an earlier driver point to OVERLAPPED structures that may be gone. Restarting
        // the counter makes the alternation of completions the same for each installation.
        g_pending.clear();
        g_issued = 0;
    }
    // Called after the lock is released and the state is ready, so the first call through the
    // table already finds the driver.
    Usbscan_InstallCalls(driver ? &kEmulatedCalls : nullptr);
}
#endif
