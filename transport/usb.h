// USB transport: the one open scanner and the six transfer operations.
// The layers above reach the device only through these functions.
#pragma once

#include <cstdint>

// The one open device. The handle belongs to the backend that opened it.
struct UsbDevice {
    std::intptr_t deviceHandle = -1;  // -1 (invalid) when no device is open
    std::intptr_t buttonEvent = -1;   // Windows button event; -1 when absent
    std::uint16_t vendorId = 0;       // identifiers of the device probed last
    std::uint16_t productId = 0;
};

extern UsbDevice g_usbDevice;

enum class UsbStatus : int { Ok = 0, Failed, Short, Timeout, NoDevice };
// Status of the last transfer issued through the front end (any thread's: the
// transport is used by one thread at a time).
UsbStatus Usb_LastStatus();
// Bytes the last transfer actually moved (0..length); 0 after a failed
// control transfer.
std::int32_t Usb_LastMoved();

// Scanner identity passed by every flow that opens the device.
constexpr std::uint16_t kScannerVendorId = 0x2E5A;
constexpr std::uint16_t kScannerProductId = 0xD041;

// Every function below takes the transport's one lock for its whole operation,
// so calls from different threads are serialised, never interleaved.
// Transfers return 1 only when the whole length moved; Usb_LastStatus tells
// a short transfer (Short) from a failed, timed-out or vanished one. An open
// sets the status too (Ok, Failed or NoDevice); a close and a delay leave it.

// Backend chosen at open from TRQSCAN_DEVICE, or when that is unset from the
// first "device = ..." line of the configuration files (Platform_Setting):
// none or "usb" (the system's USB stack), "sim" or "sim:PAGE" (the simulated
// scanner); a backend installed with Usb_InstallBackend comes before both.
int Usb_OpenDevice(std::uint16_t vendorId, std::uint16_t productId);
int Usb_CloseDevice();
int Usb_ReadControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                    std::uint8_t* buffer);
int Usb_WriteControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                     const std::uint8_t* data);
int Usb_BulkWrite(const std::uint8_t* data, std::int32_t length);
int Usb_BulkRead(std::uint8_t* buffer, std::int32_t length);
// Waits up to 50 ms for a device event; on time-out sets buffer[0] to 0, returns 0
// (status Timeout).
int Usb_WaitDeviceEvent(std::uint8_t* buffer, std::int32_t size);
// Closes the device and the trace file and lets go of what the transport
// holds (the library's unload); the next open starts afresh, and the last
// status and count are as at load.
void Usb_ReleaseTransport();
// Busy-waits at least the given number of milliseconds on the process clock.
int Usb_DelayMs(std::uint32_t milliseconds);
