// USB stack backend over libusb-1.0 (Linux and other POSIX systems).
// Devices are identified by their descriptor before any request is sent, so
// no vendor request ever reaches a device that is not the scanner.
#include <libusb.h>

#include "transport/backend.h"
#include "transport/usb.h"

namespace {

// Carries register I/O, bulk transfers and event polls to one USB scanner through libusb.
// LibusbOpen walks the bus and passes a device with matching identifiers to TryDevice, which opens
// it, sends a one-byte probe, claims interface 0 and has FindEndpoints look up the pipes. The
// context, handle and endpoint addresses left in g_state serve the transfer functions until
// Release clears them. A transfer made without an open handle returns a default outcome, which is
// Failed with nothing moved. Nothing here locks g_state; the transport's front serialises the
// calls.
constexpr unsigned kTransferTimeoutMs = 60000;
constexpr unsigned kEventTimeoutMs = 50;

// A null pointer or zero address means "not acquired". Release, FindEndpoints and the transfer
// guards depend on that, so a failed step must put its fields back.
struct LibusbState {
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    std::uint8_t bulkIn = 0;
    std::uint8_t bulkOut = 0;
    std::uint8_t interruptIn = 0;
};
LibusbState g_state;

// Status of a libusb result code: time-outs and a vanished device are told
// apart from other failures.
UsbStatus StatusOf(int code) {
    if (code >= 0) {
        return UsbStatus::Ok;
    }
    if (code == LIBUSB_ERROR_TIMEOUT) {
        return UsbStatus::Timeout;
    }
    if (code == LIBUSB_ERROR_NO_DEVICE) {
        return UsbStatus::NoDevice;
    }
    return UsbStatus::Failed;
}

// A control transfer returns the bytes moved or an error code.
UsbOutcome ControlOutcome(int code) {
    // Code 0 is Ok with nothing moved; the front end turns that into Short when bytes were asked
    // for.
    return code >= 0 ? UsbOutcome{UsbStatus::Ok, code} : UsbOutcome{StatusOf(code), 0};
}

// Bulk and interrupt transfers report the bytes moved even when they fail.
UsbOutcome TransferOutcome(int code, int moved) { return {StatusOf(code), moved}; }

// Request code used for the register I/O: 0x04 for data stages longer than
// one byte, 0x0C otherwise.
std::uint8_t RequestFor(std::uint16_t length) { return length > 1 ? 0x04 : 0x0C; }

// Fills the endpoint addresses in g_state from interface 0, alternate setting 0, of the active
// configuration. Both bulk directions are required. The interrupt endpoint is optional, and
// without it LibusbWaitEvent reports Failed.
bool FindEndpoints(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 || !config) {
        return false;
    }
    bool found = false;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
        const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
        for (int i = 0; i < alt.bNumEndpoints; ++i) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[i];
            const int type = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
            // Bit 7 of the address gives the direction: 0x81 is an IN endpoint, 0x02 an OUT
            // endpoint.
            const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
            // The first endpoint of a kind wins. Zero can stand for "none yet" because endpoint 0
            // is the control pipe and has no endpoint descriptor.
            if (type == LIBUSB_TRANSFER_TYPE_BULK && in && !g_state.bulkIn) {
                g_state.bulkIn = ep.bEndpointAddress;
            } else if (type == LIBUSB_TRANSFER_TYPE_BULK && !in && !g_state.bulkOut) {
                g_state.bulkOut = ep.bEndpointAddress;
            } else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in && !g_state.interruptIn) {
                g_state.interruptIn = ep.bEndpointAddress;
            }
        }
        found = g_state.bulkIn && g_state.bulkOut;
    }
    libusb_free_config_descriptor(config);
    return found;
}

// Also cleans up after a failed open, so it accepts a partly filled state. The handle must be
// closed before its context is torn down, and the final reset makes a second call do nothing.
void Release() {
    if (g_state.handle) {
        libusb_release_interface(g_state.handle, 0);
        libusb_close(g_state.handle);
    }
    if (g_state.context) {
        libusb_exit(g_state.context);
    }
    g_state = LibusbState{};
}

// Opens and claims a device whose descriptor matched; Ok when it answered the
// probe and has its endpoints.
UsbStatus TryDevice(libusb_device* device) {
    const int opened = libusb_open(device, &g_state.handle);
    if (opened != 0) {
        // Keeps Release from closing a handle that was never opened.
        g_state.handle = nullptr;
        return StatusOf(opened);
    }
    std::uint8_t probe = 0;
    // A vendor request addressed to the device needs no claimed interface, so the probe runs
    // before a kernel driver is detached.
    const int answer = libusb_control_transfer(g_state.handle, 0xC0, RequestFor(1), 0x8E, 0x00,
                                               &probe, 1, kTransferTimeoutMs);
    // An answer of 0 bytes has to be mapped to Failed by hand, since StatusOf(0) would call it Ok.
    UsbStatus status = answer == 1 ? UsbStatus::Ok : (answer >= 0 ? UsbStatus::Failed : StatusOf(answer));
    if (status == UsbStatus::Ok) {
        // Must come before the claim: libusb then detaches a bound kernel driver when claiming and
        // reattaches it on release. The result is ignored because the claim itself shows whether
        // the interface can be had.
        libusb_set_auto_detach_kernel_driver(g_state.handle, 1);
        const int claimed = libusb_claim_interface(g_state.handle, 0);
        if (claimed == 0) {
            if (FindEndpoints(device)) {
                return UsbStatus::Ok;
            }
            libusb_release_interface(g_state.handle, 0);
            status = UsbStatus::Failed;
        } else {
            status = StatusOf(claimed);
        }
    }
    libusb_close(g_state.handle);
    g_state.handle = nullptr;
    // FindEndpoints may have stored one bulk address and missed the other. A leftover would stop
    // the next candidate's endpoint from being recorded.
    g_state.bulkIn = g_state.bulkOut = g_state.interruptIn = 0;
    return status;
}

// Tries matching devices until one opens. If none does, the result is the status of the last match
// tried, or Failed when nothing matched.
UsbStatus LibusbOpen(std::uint16_t vendorId, std::uint16_t productId) {
    if (libusb_init(&g_state.context) != 0) {
        g_state.context = nullptr;
        return UsbStatus::Failed;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(g_state.context, &list);
    UsbStatus status = UsbStatus::Failed;
    // A negative count, libusb's error return, skips the loop and leaves Failed.
    for (ssize_t i = 0; i < count && status != UsbStatus::Ok; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) {
            continue;
        }
        if (descriptor.idVendor != vendorId || descriptor.idProduct != productId) {
            continue;
        }
        g_usbDevice.vendorId = descriptor.idVendor;
        g_usbDevice.productId = descriptor.idProduct;
        status = TryDevice(list[i]);
    }
    if (list) {
        // Drops the list's device references as well; the open handle holds its own, so the chosen
        // device stays valid.
        libusb_free_device_list(list, 1);
    }
    if (status != UsbStatus::Ok) {
        Release();
        return status;
    }
    // The real handle lives in g_state; this value just differs from -1, which marks a closed
    // device.
    g_usbDevice.deviceHandle = 1;
    return UsbStatus::Ok;
}

void LibusbClose() { Release(); }

UsbOutcome LibusbReadControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                             std::uint8_t* buffer) {
    if (!g_state.handle) {
        return {};
    }
    // 0xC0 is a vendor request to the device with data coming in; the write below uses 0x40 for
    // data going out.
    return ControlOutcome(libusb_control_transfer(g_state.handle, 0xC0, RequestFor(length), value,
                                                  index, buffer, length, kTransferTimeoutMs));
}

UsbOutcome LibusbWriteControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                              const std::uint8_t* data) {
    if (!g_state.handle) {
        return {};
    }
    return ControlOutcome(libusb_control_transfer(g_state.handle, 0x40, RequestFor(length), value,
                                                  index, const_cast<std::uint8_t*>(data), length,
                                                  kTransferTimeoutMs));
}

UsbOutcome LibusbBulkWrite(const std::uint8_t* data, std::int32_t length) {
    if (!g_state.handle) {
        return {};
    }
    int moved = 0;
    // libusb takes one non-const pointer type for both directions; an OUT endpoint just reads the
    // buffer, so the const_cast is sound.
    const int code = libusb_bulk_transfer(g_state.handle, g_state.bulkOut,
                                          const_cast<std::uint8_t*>(data), length, &moved,
                                          kTransferTimeoutMs);
    return TransferOutcome(code, moved);
}

UsbOutcome LibusbBulkRead(std::uint8_t* buffer, std::int32_t length) {
    if (!g_state.handle) {
        return {};
    }
    int moved = 0;
    const int code =
        libusb_bulk_transfer(g_state.handle, g_state.bulkIn, buffer, length, &moved, kTransferTimeoutMs);
    return TransferOutcome(code, moved);
}

// The 50 ms limit matters because the front end holds its lock during the wait, which delays other
// transfers by that long.
UsbOutcome LibusbWaitEvent(std::uint8_t* buffer, std::int32_t size) {
    if (!g_state.handle || !g_state.interruptIn) {
        return {};
    }
    int moved = 0;
    const int code = libusb_interrupt_transfer(g_state.handle, g_state.interruptIn, buffer, size,
                                               &moved, kEventTimeoutMs);
    return TransferOutcome(code, moved);
}

const UsbBackend kLibusbBackend = {"libusb",        LibusbOpen,      LibusbClose,
                                   LibusbReadControl, LibusbWriteControl, LibusbBulkWrite,
                                   LibusbBulkRead,    LibusbWaitEvent};

}  // namespace

const UsbBackend* Usb_SystemBackend() { return &kLibusbBackend; }
