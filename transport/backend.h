// One table of operations per USB stack. Usb_OpenDevice picks a backend and
// the transfer operations forward to it while the device is open.
#pragma once

#include <cstdint>

struct UsbBackend {
    const char* name;
    // Finds and opens the device with these identifiers. 1 on success; the
    // backend fills g_usbDevice (deviceHandle, vendorId, productId).
    int (*open)(std::uint16_t vendorId, std::uint16_t productId);
    void (*close)();
    int (*readControl)(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                       std::uint8_t* buffer);
    int (*writeControl)(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                        const std::uint8_t* data);
    int (*bulkWrite)(const std::uint8_t* data, std::int32_t length);
    int (*bulkRead)(std::uint8_t* buffer, std::int32_t length);
    // Waits at most 50 ms; 1 when an event arrived and its data is in buffer.
    int (*waitEvent)(std::uint8_t* buffer, std::int32_t size);
};

// The platform's USB stack: the still-image driver on Windows, libusb elsewhere;
// nullptr when the build has none.
const UsbBackend* Usb_SystemBackend();
// The simulated scanner; selector is what follows "sim" in TRQSCAN_DEVICE
// ("" or ":PAGE"). nullptr when it cannot be set up.
const UsbBackend* Usb_SimulatorBackend(const char* selector);
