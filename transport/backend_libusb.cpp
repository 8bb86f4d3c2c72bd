// USB stack backend over libusb-1.0 (Linux and other POSIX systems).
// Devices are identified by their descriptor before any request is sent, so
// no vendor request ever reaches a device that is not the scanner.
#include <libusb.h>

#include "transport/backend.h"
#include "transport/usb.h"

namespace {

constexpr unsigned kTransferTimeoutMs = 60000;
constexpr unsigned kEventTimeoutMs = 50;

struct LibusbState {
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
    std::uint8_t bulkIn = 0;
    std::uint8_t bulkOut = 0;
    std::uint8_t interruptIn = 0;
};
LibusbState g_state;

// Request code used for the register I/O: 0x04 for data stages longer than
// one byte, 0x0C otherwise.
std::uint8_t RequestFor(std::uint16_t length) { return length > 1 ? 0x04 : 0x0C; }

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
            const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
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

bool TryDevice(libusb_device* device) {
    if (libusb_open(device, &g_state.handle) != 0) {
        g_state.handle = nullptr;
        return false;
    }
    std::uint8_t probe = 0;
    const bool answered =
        libusb_control_transfer(g_state.handle, 0xC0, RequestFor(1), 0x8E, 0x00, &probe, 1,
                                kTransferTimeoutMs) >= 0;
    if (answered) {
        libusb_set_auto_detach_kernel_driver(g_state.handle, 1);
        if (libusb_claim_interface(g_state.handle, 0) == 0) {
            if (FindEndpoints(device)) {
                return true;
            }
            libusb_release_interface(g_state.handle, 0);
        }
    }
    libusb_close(g_state.handle);
    g_state.handle = nullptr;
    g_state.bulkIn = g_state.bulkOut = g_state.interruptIn = 0;
    return false;
}

int LibusbOpen(std::uint16_t vendorId, std::uint16_t productId) {
    if (libusb_init(&g_state.context) != 0) {
        g_state.context = nullptr;
        return 0;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(g_state.context, &list);
    bool opened = false;
    for (ssize_t i = 0; i < count && !opened; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) {
            continue;
        }
        if (descriptor.idVendor != vendorId || descriptor.idProduct != productId) {
            continue;
        }
        g_usbDevice.vendorId = descriptor.idVendor;
        g_usbDevice.productId = descriptor.idProduct;
        opened = TryDevice(list[i]);
    }
    if (list) {
        libusb_free_device_list(list, 1);
    }
    if (!opened) {
        Release();
        return 0;
    }
    g_usbDevice.deviceHandle = 1;
    return 1;
}

void LibusbClose() { Release(); }

int LibusbReadControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                      std::uint8_t* buffer) {
    if (!g_state.handle) {
        return 0;
    }
    return libusb_control_transfer(g_state.handle, 0xC0, RequestFor(length), value, index, buffer,
                                   length, kTransferTimeoutMs) >= 0;
}

int LibusbWriteControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                       const std::uint8_t* data) {
    if (!g_state.handle) {
        return 0;
    }
    return libusb_control_transfer(g_state.handle, 0x40, RequestFor(length), value, index,
                                   const_cast<std::uint8_t*>(data), length, kTransferTimeoutMs) >= 0;
}

int LibusbBulkWrite(const std::uint8_t* data, std::int32_t length) {
    int moved = 0;
    return g_state.handle &&
           libusb_bulk_transfer(g_state.handle, g_state.bulkOut, const_cast<std::uint8_t*>(data),
                                length, &moved, kTransferTimeoutMs) == 0;
}

int LibusbBulkRead(std::uint8_t* buffer, std::int32_t length) {
    int moved = 0;
    return g_state.handle && libusb_bulk_transfer(g_state.handle, g_state.bulkIn, buffer, length,
                                                  &moved, kTransferTimeoutMs) == 0;
}

int LibusbWaitEvent(std::uint8_t* buffer, std::int32_t size) {
    int moved = 0;
    return g_state.handle && g_state.interruptIn &&
           libusb_interrupt_transfer(g_state.handle, g_state.interruptIn, buffer, size, &moved,
                                     kEventTimeoutMs) == 0;
}

const UsbBackend kLibusbBackend = {"libusb",        LibusbOpen,      LibusbClose,
                                   LibusbReadControl, LibusbWriteControl, LibusbBulkWrite,
                                   LibusbBulkRead,    LibusbWaitEvent};

}  // namespace

const UsbBackend* Usb_SystemBackend() { return &kLibusbBackend; }
