// USB stack backend over the Windows still-image driver: device nodes
// "\\.\usbscan0" to "\\.\usbscan127", register I/O controls, overlapped
// bulk reads and writes. A node's device descriptor is read first, so no
// vendor request ever reaches a device that is not the scanner.
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"
#include "transport/backend.h"
#include "transport/usb.h"
#include "transport/usbscan_calls.h"

namespace {

// Drives the scanner through Windows device nodes, issuing overlapped requests by way of a
// replaceable table of system calls. UsbscanOpen searches the numbered nodes, checks identifiers
// with NodeIs, probes with ReadControlOn and leaves the node and a button event in g_usbDevice.
// Register and bulk transfers then go through CompleteOverlapped, which gives them a common
// time-out and error mapping, while UsbscanWaitEvent runs its own shorter wait on the button
// event. The transfer functions do not check for an open node; they rely on the front end
// forwarding calls only while a backend is active.
constexpr DWORD kTransferTimeoutMs = 60000;
constexpr DWORD kEventTimeoutMs = 50;

// These wrappers give the Win32 calls the parameter lists used by UsbscanCalls.
// FILE_FLAG_OVERLAPPED is essential here: without it requests would block inside the call and the
// time-outs could not take effect.
HANDLE SystemOpenNode(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}
BOOL SystemDeviceIoControl(HANDLE node, DWORD code, void* in, DWORD inSize, void* out,
                           DWORD outSize, DWORD* returned, OVERLAPPED* overlapped) {
    return DeviceIoControl(node, code, in, inSize, out, outSize, returned, overlapped);
}
BOOL SystemReadFile(HANDLE node, void* buffer, DWORD length, DWORD* moved, OVERLAPPED* overlapped) {
    return ReadFile(node, buffer, length, moved, overlapped);
}
BOOL SystemWriteFile(HANDLE node, const void* data, DWORD length, DWORD* moved,
                     OVERLAPPED* overlapped) {
    return WriteFile(node, data, length, moved, overlapped);
}
DWORD SystemWait(HANDLE event, DWORD milliseconds) { return WaitForSingleObject(event, milliseconds); }
BOOL SystemCancel(HANDLE node) { return CancelIo(node); }
BOOL SystemGetOverlappedResult(HANDLE node, OVERLAPPED* overlapped, DWORD* moved, BOOL wait) {
    return GetOverlappedResult(node, overlapped, moved, wait);
}
BOOL SystemCloseNode(HANDLE node) { return CloseHandle(node); }

constexpr UsbscanCalls kSystemCalls = {SystemOpenNode, SystemDeviceIoControl,   SystemReadFile,
                                       SystemWriteFile, SystemWait,             SystemCancel,
                                       SystemGetOverlappedResult, SystemCloseNode};

// The table is referenced, not copied, so an installed one must outlive its use. A node opened
// through one table is later used and closed through whichever is installed then, so swap tables
// while no device is open.
const UsbscanCalls* g_calls = &kSystemCalls;

const UsbscanCalls& Calls() { return *g_calls; }

HANDLE DeviceHandle() { return reinterpret_cast<HANDLE>(g_usbDevice.deviceHandle); }

// Status of a failed request's error code. A node whose device has gone
// reports one of the first group; a stalled pipe reports ERROR_GEN_FAILURE,
// which stays a plain failure.
UsbStatus StatusOfError(DWORD error) {
    switch (error) {
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_DEVICE_REMOVED:
            return UsbStatus::NoDevice;
        case ERROR_SEM_TIMEOUT:
        case ERROR_TIMEOUT:
            return UsbStatus::Timeout;
        default:
            return UsbStatus::Failed;
    }
}

// Issues one overlapped request on the node and waits at most 60 s for it;
// a time-out cancels the request and lets the cancellation finish.
template <typename Issue>
UsbOutcome CompleteOverlapped(HANDLE node, Issue issue) {
    // Manual-reset and initially unsignalled, so the completion stays visible until the event is
    // closed.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!event) {
        return {};
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD moved = 0;
    UsbOutcome outcome;
    // Used once the request has ended, either at once or after the wait, hence FALSE for not
    // waiting. The byte count is taken from the OVERLAPPED here, which is why the issuing lambdas
    // ignore their own count.
    const auto finish = [&] {
        const BOOL done = Calls().getOverlappedResult(node, &overlapped, &moved, FALSE);
        outcome.status = done ? UsbStatus::Ok : StatusOfError(GetLastError());
        outcome.moved = static_cast<std::int32_t>(moved);
    };
    // A nonzero return means the request finished immediately. Otherwise GetLastError must be read
    // before another system call can change it; ERROR_IO_PENDING means it is still running.
    if (issue(&overlapped)) {
        finish();
    } else if (GetLastError() == ERROR_IO_PENDING) {
        if (Calls().wait(event, kTransferTimeoutMs) == WAIT_OBJECT_0) {
            finish();
        } else {
            // Cancelling only asks for the request to stop. The blocking call after it is needed
            // because the system may still write to the OVERLAPPED on this stack and to the
            // caller's buffer until the request has ended.
            Calls().cancel(node);
            Calls().getOverlappedResult(node, &overlapped, &moved, TRUE);
            // The outcome is Timeout even if the request completed just before the cancellation;
            // moved then holds what was transferred.
            outcome = {UsbStatus::Timeout, static_cast<std::int32_t>(moved)};
        }
    } else {
        outcome.status = StatusOfError(GetLastError());
    }
    CloseHandle(event);
    return outcome;
}

// Takes the node as a parameter because UsbscanOpen probes before g_usbDevice.deviceHandle is set.
// The block is captured by reference and stays valid, since CompleteOverlapped returns after the
// request has ended.
UsbOutcome ReadControlOn(HANDLE node, std::uint16_t value, std::uint16_t index,
                         std::uint16_t length, std::uint8_t* buffer) {
    UsbscanIoBlock block{value, length, nullptr, index};
    return CompleteOverlapped(node, [&](OVERLAPPED* overlapped) {
        DWORD returned = 0;
        return Calls().deviceIoControl(node, kUsbscanIoctlReadRegisters, &block, sizeof block,
                                       buffer, length, &returned, overlapped) != 0;
    });
}

// Whether the node's device has these identifiers (the descriptor query is
// the only request a node gets before this is known).
bool NodeIs(HANDLE node, std::uint16_t vendorId, std::uint16_t productId) {
    UsbscanDeviceDescriptor descriptor{};
    const UsbOutcome described = CompleteOverlapped(node, [&](OVERLAPPED* overlapped) {
        DWORD returned = 0;
        return Calls().deviceIoControl(node, kUsbscanIoctlGetDeviceDescriptor, &descriptor,
                                       sizeof descriptor, &descriptor, sizeof descriptor,
                                       &returned, overlapped) != 0;
    });
    // A short descriptor could leave identifier fields at zero, so a partial answer counts as no
    // match.
    if (described.status != UsbStatus::Ok ||
        described.moved != static_cast<std::int32_t>(sizeof descriptor)) {
        return false;
    }
    g_usbDevice.vendorId = descriptor.usVendorId;
    g_usbDevice.productId = descriptor.usProductId;
    return descriptor.usVendorId == vendorId && descriptor.usProductId == productId;
}

// Returns Ok for the first node that matches and answers the probe. Otherwise the result is the
// status of the last matching node that failed, or Failed if none matched.
UsbStatus UsbscanOpen(std::uint16_t vendorId, std::uint16_t productId) {
    UsbStatus status = UsbStatus::Failed;
    // A node that cannot be opened does not end the search, because the numbers in use may have
    // gaps.
    for (int n = 0; n <= 127; ++n) {
        char name[32];
        // The longest name, with 127, takes 14 characters and the terminator, well within the 32
        // bytes.
        std::snprintf(name, sizeof name, "%s%d", "\\\\.\\usbscan", n);
        HANDLE node = Calls().openNode(name);
        if (node == INVALID_HANDLE_VALUE) {
            continue;
        }
        if (!NodeIs(node, vendorId, productId)) {
            Calls().closeNode(node);
            continue;
        }
        std::uint8_t probe = 0;
        const UsbOutcome answer = ReadControlOn(node, 0x8E, 0x00, 1, &probe);
        // The probe bypasses Usb_ReadControl, so the pause that follows a control read is made
        // here.
        Platform_BusyWaitMicroseconds(50.0);
        if (answer.status != UsbStatus::Ok || answer.moved != 1) {
            // A completed probe that moved 0 bytes has status Ok, which must not be returned for
            // an open that failed.
            status = answer.status == UsbStatus::Ok ? UsbStatus::Failed : answer.status;
            Calls().closeNode(node);
            continue;
        }
        g_usbDevice.deviceHandle = reinterpret_cast<std::intptr_t>(node);
        HANDLE button = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // A missing button event does not fail the open; scanning still works and UsbscanWaitEvent
        // reports Failed.
        g_usbDevice.buttonEvent = button ? reinterpret_cast<std::intptr_t>(button) : -1;
        return UsbStatus::Ok;
    }
    return status;
}

// The -1 markers let this run after a partial open or a second time. The node goes back through
// the call table it came from, while the event was created directly and is closed directly.
void UsbscanClose() {
    if (g_usbDevice.deviceHandle != -1) {
        Calls().closeNode(DeviceHandle());
    }
    if (g_usbDevice.buttonEvent != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(g_usbDevice.buttonEvent));
    }
    g_usbDevice.deviceHandle = -1;
    g_usbDevice.buttonEvent = -1;
}

UsbOutcome UsbscanReadControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                              std::uint8_t* buffer) {
    return ReadControlOn(DeviceHandle(), value, index, length, buffer);
}

UsbOutcome UsbscanWriteControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                               const std::uint8_t* data) {
    UsbscanIoBlock block{value, length, const_cast<PUCHAR>(data), index};
    HANDLE node = DeviceHandle();
    UsbOutcome outcome = CompleteOverlapped(node, [&](OVERLAPPED* overlapped) {
        DWORD returned = 0;
        return Calls().deviceIoControl(node, kUsbscanIoctlWriteRegisters, &block, sizeof block,
                                       nullptr, 0, &returned, overlapped) != 0;
    });
    // The data travels inside the request: a completed request moved all of it.
    if (outcome.status == UsbStatus::Ok) {
        // Without this, a driver reporting 0 returned bytes for a 2-byte write would make the
        // front end see Short.
        outcome.moved = length;
    }
    return outcome;
}

UsbOutcome UsbscanBulkWrite(const std::uint8_t* data, std::int32_t length) {
    HANDLE node = DeviceHandle();
    return CompleteOverlapped(node, [&](OVERLAPPED* overlapped) {
        // The count pointer is null because an overlapped request reports its count through the
        // OVERLAPPED. The cast to DWORD relies on the front end having refused negative lengths.
        return Calls().writeFile(node, data, static_cast<DWORD>(length), nullptr, overlapped) != 0;
    });
}

UsbOutcome UsbscanBulkRead(std::uint8_t* buffer, std::int32_t length) {
    HANDLE node = DeviceHandle();
    return CompleteOverlapped(node, [&](OVERLAPPED* overlapped) {
        return Calls().readFile(node, buffer, static_cast<DWORD>(length), nullptr, overlapped) != 0;
    });
}

// Reports the buffer size as moved instead of the event's own length; the front end just requires
// at least one byte.
UsbOutcome UsbscanWaitEvent(std::uint8_t* buffer, std::int32_t size) {
    HANDLE node = DeviceHandle();
    HANDLE button = reinterpret_cast<HANDLE>(g_usbDevice.buttonEvent);
    if (g_usbDevice.buttonEvent == -1) {
        return {};
    }
    // The event is manual-reset and shared by successive waits, so an earlier completion is
    // cleared before a new request starts.
    ResetEvent(button);
    OVERLAPPED overlapped{};
    overlapped.hEvent = button;
    DWORD returned = 0;
    if (Calls().deviceIoControl(node, kUsbscanIoctlWaitOnDeviceEvent, nullptr, 0, buffer,
                                static_cast<DWORD>(size), &returned, &overlapped)) {
        return {UsbStatus::Ok, size};
    }
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
        return {StatusOfError(error), 0};
    }
    if (Calls().wait(button, kEventTimeoutMs) == WAIT_OBJECT_0) {
        return {UsbStatus::Ok, size};
    }
    Calls().cancel(node);
    // Waits for the cancelled request to end, as both the local OVERLAPPED and the caller's buffer
    // are in use until then.
    Calls().getOverlappedResult(node, &overlapped, &returned, TRUE);
    buffer[0] = 0;
    return {UsbStatus::Timeout, 0};
}

const UsbBackend kUsbscanBackend = {"usbscan",         UsbscanOpen,       UsbscanClose,
                                    UsbscanReadControl, UsbscanWriteControl, UsbscanBulkWrite,
                                    UsbscanBulkRead,    UsbscanWaitEvent};

}  // namespace

const UsbscanCalls& Usbscan_SystemCalls() { return kSystemCalls; }

// Passing null restores the system's own calls.
void Usbscan_InstallCalls(const UsbscanCalls* calls) { g_calls = calls ? calls : &kSystemCalls; }

const UsbBackend* Usb_SystemBackend() { return &kUsbscanBackend; }
