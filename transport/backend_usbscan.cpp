// USB stack backend over the Windows still-image driver: device nodes
// "\\.\usbscan0" to "\\.\usbscan127", register I/O controls, overlapped
// bulk reads and writes.
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"
#include "transport/backend.h"
#include "transport/usb.h"

namespace {

// The driver's published I/O control codes (device type 0x8000, function
// 0x800 + n, buffered, any access).
constexpr DWORD kIoctlWaitOnDeviceEvent = 0x80002008;
constexpr DWORD kIoctlReadRegisters = 0x8000200C;
constexpr DWORD kIoctlWriteRegisters = 0x80002010;
constexpr DWORD kIoctlGetDeviceDescriptor = 0x80002018;

constexpr DWORD kTransferTimeoutMs = 60000;
constexpr DWORD kEventTimeoutMs = 50;

// Input of the register I/O controls: 24 bytes on 64-bit Windows.
struct IoBlock {
    ULONG uOffset;
    ULONG uLength;
    PUCHAR pbyData;
    ULONG uIndex;
};
static_assert(sizeof(IoBlock) == 24, "IO_BLOCK is 24 bytes on 64-bit Windows");

struct DeviceDescriptor {
    USHORT usVendorId;
    USHORT usProductId;
    USHORT usBcdDevice;
    USHORT usLanguageId;
};
static_assert(sizeof(DeviceDescriptor) == 8, "DEVICE_DESCRIPTOR is 8 bytes");

HANDLE DeviceHandle() { return reinterpret_cast<HANDLE>(g_usbDevice.deviceHandle); }

// Issues one overlapped request on the node and waits at most 60 s for it;
// a time-out cancels the request and lets the cancellation finish.
template <typename Issue>
bool CompleteOverlapped(HANDLE node, Issue issue) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!event) {
        return false;
    }
    ResetEvent(event);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD moved = 0;
    bool ok = false;
    if (issue(&overlapped)) {
        ok = GetOverlappedResult(node, &overlapped, &moved, FALSE) != 0;
    } else if (GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(event, kTransferTimeoutMs) == WAIT_OBJECT_0) {
            ok = GetOverlappedResult(node, &overlapped, &moved, FALSE) != 0;
        } else {
            CancelIo(node);
            GetOverlappedResult(node, &overlapped, &moved, TRUE);
        }
    }
    CloseHandle(event);
    return ok;
}

bool ReadControlOn(HANDLE node, std::uint16_t value, std::uint16_t index, std::uint16_t length,
                   std::uint8_t* buffer) {
    IoBlock block{value, length, nullptr, index};
    const bool ok = CompleteOverlapped(node, [&](OVERLAPPED* overlapped) {
        DWORD returned = 0;
        return DeviceIoControl(node, kIoctlReadRegisters, &block, sizeof block, buffer, length,
                               &returned, overlapped) != 0;
    });
    return ok;
}

int UsbscanOpen(std::uint16_t vendorId, std::uint16_t productId) {
    for (int n = 0; n <= 127; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "%s%d", "\\\\.\\usbscan", n);
        HANDLE node = CreateFileA(name, GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        if (node == INVALID_HANDLE_VALUE) {
            continue;
        }
        std::uint8_t probe = 0;
        const bool answered = ReadControlOn(node, 0x8E, 0x00, 1, &probe);
        Platform_BusyWaitMicroseconds(50.0);
        if (!answered) {
            CloseHandle(node);
            continue;
        }
        DeviceDescriptor descriptor{};
        const bool described = CompleteOverlapped(node, [&](OVERLAPPED* overlapped) {
            DWORD returned = 0;
            return DeviceIoControl(node, kIoctlGetDeviceDescriptor, &descriptor, sizeof descriptor,
                                   &descriptor, sizeof descriptor, &returned, overlapped) != 0;
        });
        if (!described) {
            CloseHandle(node);
            continue;
        }
        g_usbDevice.vendorId = descriptor.usVendorId;
        g_usbDevice.productId = descriptor.usProductId;
        if (descriptor.usVendorId == vendorId && descriptor.usProductId == productId) {
            g_usbDevice.deviceHandle = reinterpret_cast<std::intptr_t>(node);
            HANDLE button = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            g_usbDevice.buttonEvent = button ? reinterpret_cast<std::intptr_t>(button) : -1;
            return 1;
        }
        CloseHandle(node);
    }
    return 0;
}

void UsbscanClose() {
    if (g_usbDevice.deviceHandle != -1) {
        CloseHandle(DeviceHandle());
    }
    if (g_usbDevice.buttonEvent != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(g_usbDevice.buttonEvent));
    }
    g_usbDevice.deviceHandle = -1;
    g_usbDevice.buttonEvent = -1;
}

int UsbscanReadControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                       std::uint8_t* buffer) {
    return ReadControlOn(DeviceHandle(), value, index, length, buffer);
}

int UsbscanWriteControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                        const std::uint8_t* data) {
    IoBlock block{value, length, const_cast<PUCHAR>(data), index};
    HANDLE node = DeviceHandle();
    return CompleteOverlapped(node, [&](OVERLAPPED* overlapped) {
        DWORD returned = 0;
        return DeviceIoControl(node, kIoctlWriteRegisters, &block, sizeof block, nullptr, 0,
                               &returned, overlapped) != 0;
    });
}

int UsbscanBulkWrite(const std::uint8_t* data, std::int32_t length) {
    HANDLE node = DeviceHandle();
    return CompleteOverlapped(node, [&](OVERLAPPED* overlapped) {
        return WriteFile(node, data, static_cast<DWORD>(length), nullptr, overlapped) != 0;
    });
}

int UsbscanBulkRead(std::uint8_t* buffer, std::int32_t length) {
    HANDLE node = DeviceHandle();
    return CompleteOverlapped(node, [&](OVERLAPPED* overlapped) {
        return ReadFile(node, buffer, static_cast<DWORD>(length), nullptr, overlapped) != 0;
    });
}

int UsbscanWaitEvent(std::uint8_t* buffer, std::int32_t size) {
    HANDLE node = DeviceHandle();
    HANDLE button = reinterpret_cast<HANDLE>(g_usbDevice.buttonEvent);
    if (g_usbDevice.buttonEvent == -1) {
        return 0;
    }
    ResetEvent(button);
    OVERLAPPED overlapped{};
    overlapped.hEvent = button;
    DWORD returned = 0;
    if (DeviceIoControl(node, kIoctlWaitOnDeviceEvent, nullptr, 0, buffer,
                        static_cast<DWORD>(size), &returned, &overlapped)) {
        return 1;
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        return 0;
    }
    if (WaitForSingleObject(button, kEventTimeoutMs) == WAIT_OBJECT_0) {
        return 1;
    }
    CancelIo(node);
    GetOverlappedResult(node, &overlapped, &returned, TRUE);
    buffer[0] = 0;
    return 0;
}

const UsbBackend kUsbscanBackend = {"usbscan",         UsbscanOpen,       UsbscanClose,
                                    UsbscanReadControl, UsbscanWriteControl, UsbscanBulkWrite,
                                    UsbscanBulkRead,    UsbscanWaitEvent};

}  // namespace

const UsbBackend* Usb_SystemBackend() { return &kUsbscanBackend; }
