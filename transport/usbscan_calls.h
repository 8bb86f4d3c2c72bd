// The Win32 calls the still-image backend makes, behind one table so that
// tests can stand fake device nodes in for the driver. Internal: not exported
// by the library.
#pragma once

#include <windows.h>

struct UsbscanCalls {
    // Opens a device node ("\\.\usbscanN") for overlapped I/O.
    HANDLE (*openNode)(const char* path);
    BOOL (*deviceIoControl)(HANDLE node, DWORD code, void* in, DWORD inSize, void* out,
                            DWORD outSize, DWORD* returned, OVERLAPPED* overlapped);
    BOOL (*readFile)(HANDLE node, void* buffer, DWORD length, DWORD* moved, OVERLAPPED* overlapped);
    BOOL (*writeFile)(HANDLE node, const void* data, DWORD length, DWORD* moved,
                      OVERLAPPED* overlapped);
    // Waits for a request's event.
    DWORD (*wait)(HANDLE event, DWORD milliseconds);
    BOOL (*cancel)(HANDLE node);
    BOOL (*getOverlappedResult)(HANDLE node, OVERLAPPED* overlapped, DWORD* moved, BOOL wait);
    BOOL (*closeNode)(HANDLE node);
};

// The real calls.
const UsbscanCalls& Usbscan_SystemCalls();
// Makes the backend use these calls (tests); nullptr restores the real ones.
// The table must outlive its installation.
void Usbscan_InstallCalls(const UsbscanCalls* calls);

// The driver's published I/O control codes (device type 0x8000, function
// 0x800 + n, buffered, any access).
constexpr DWORD kUsbscanIoctlWaitOnDeviceEvent = 0x80002008;
constexpr DWORD kUsbscanIoctlReadRegisters = 0x8000200C;
constexpr DWORD kUsbscanIoctlWriteRegisters = 0x80002010;
constexpr DWORD kUsbscanIoctlGetDeviceDescriptor = 0x80002018;

// Input of the register I/O controls: 24 bytes on 64-bit Windows.
struct UsbscanIoBlock {
    ULONG uOffset;
    ULONG uLength;
    PUCHAR pbyData;
    ULONG uIndex;
};
static_assert(sizeof(UsbscanIoBlock) == 24, "IO_BLOCK is 24 bytes on 64-bit Windows");

// Output of the descriptor query.
struct UsbscanDeviceDescriptor {
    USHORT usVendorId;
    USHORT usProductId;
    USHORT usBcdDevice;
    USHORT usLanguageId;
};
static_assert(sizeof(UsbscanDeviceDescriptor) == 8, "DEVICE_DESCRIPTOR is 8 bytes");
