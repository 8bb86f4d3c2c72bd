// One table of operations per USB stack. Usb_OpenDevice picks a backend and
// the transfer operations forward to it while the device is open.
#pragma once

#include <cstdint>

#include "transport/usb.h"

// What one backend transfer did. A backend never reports Short: it reports
// the bytes it moved and the front end compares them with the length.
struct UsbOutcome {
    UsbStatus status = UsbStatus::Failed;
    std::int32_t moved = 0;
};

struct UsbBackend {
    const char* name;
    // Finds and opens the device with these identifiers. Ok on success; the
    // backend fills g_usbDevice (deviceHandle, vendorId, productId).
    UsbStatus (*open)(std::uint16_t vendorId, std::uint16_t productId);
    void (*close)();
    UsbOutcome (*readControl)(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                              std::uint8_t* buffer);
    UsbOutcome (*writeControl)(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                               const std::uint8_t* data);
    UsbOutcome (*bulkWrite)(const std::uint8_t* data, std::int32_t length);
    UsbOutcome (*bulkRead)(std::uint8_t* buffer, std::int32_t length);
    // Waits at most 50 ms: Ok with the event's bytes in buffer, or Timeout
    // when none arrived.
    UsbOutcome (*waitEvent)(std::uint8_t* buffer, std::int32_t size);
};

// The platform's USB stack: the still-image driver on Windows, libusb elsewhere;
// nullptr when the build has none.
const UsbBackend* Usb_SystemBackend();
// The simulated scanner; selector is what follows "sim" in TRQSCAN_DEVICE
// ("" or ":PAGE"). nullptr when it cannot be set up.
const UsbBackend* Usb_SimulatorBackend(const char* selector);

// Installs a backend chosen by every open before TRQSCAN_DEVICE is looked at
// (nullptr removes it). A device it has open is forgotten without a close.
// The table must outlive its installation.
void Usb_InstallBackend(const UsbBackend* backend);
