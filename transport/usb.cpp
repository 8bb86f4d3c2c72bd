// The transport's front: picks a backend at open, forwards the transfers to
// it, adds the pause after control reads and writes the transfer trace.
#include "transport/usb.h"

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "transport/backend.h"
#include "transport/test_device.h"

UsbDevice g_usbDevice;

namespace {

const UsbBackend* g_backend = nullptr;  // backend of the open device
TestDevice* g_testDevice = nullptr;

// --- Test device backend -----------------------------------------------------

int TestOpen(std::uint16_t vendorId, std::uint16_t productId) {
    if (g_testDevice->HandleOpen() == 0) {
        return 0;
    }
    g_usbDevice.vendorId = g_testDevice->vendorId;
    g_usbDevice.productId = g_testDevice->productId;
    if (g_testDevice->vendorId != vendorId || g_testDevice->productId != productId) {
        g_testDevice->HandleClose();
        return 0;
    }
    g_usbDevice.deviceHandle = 1;
    return 1;
}
void TestClose() { g_testDevice->HandleClose(); }
int TestReadControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                    std::uint8_t* buffer) {
    return g_testDevice->HandleControlIn(value, index, length, buffer);
}
int TestWriteControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                     const std::uint8_t* data) {
    return g_testDevice->HandleControlOut(value, index, length, data);
}
int TestBulkWrite(const std::uint8_t* data, std::int32_t length) {
    return g_testDevice->HandleBulkOut(data, length);
}
int TestBulkRead(std::uint8_t* buffer, std::int32_t length) {
    return g_testDevice->HandleBulkIn(buffer, length);
}
int TestWaitEvent(std::uint8_t* buffer, std::int32_t size) {
    return g_testDevice->HandleEvent(buffer, size);
}

const UsbBackend kTestBackend = {"test",          TestOpen,     TestClose,    TestReadControl,
                                 TestWriteControl, TestBulkWrite, TestBulkRead, TestWaitEvent};

// --- Transfer trace ----------------------------------------------------------

struct Trace {
    bool resolved = false;
    std::string path;
    std::FILE* file = nullptr;
};
Trace g_trace;

// Looks at TRQSCAN_TRACE again (every open does, so a host can switch it).
void ResolveTrace() {
    std::string path = Platform_GetEnv("TRQSCAN_TRACE");
    if (path != g_trace.path && g_trace.file) {
        std::fclose(g_trace.file);
        g_trace.file = nullptr;
    }
    g_trace.path = path;
    g_trace.resolved = true;
}

bool TraceOn() {
    if (!g_trace.resolved) {
        ResolveTrace();
    }
    return !g_trace.path.empty();
}

void TraceLine(const std::string& line) {
    if (!g_trace.file) {
        g_trace.file = std::fopen(g_trace.path.c_str(), "a");
        if (!g_trace.file) {
            return;
        }
    }
    std::fputs(line.c_str(), g_trace.file);
    std::fputc('\n', g_trace.file);
    std::fflush(g_trace.file);
}

std::string Hex(const std::uint8_t* data, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    if (!data || length == 0) {
        return "-";
    }
    std::string text(length * 2, '0');
    for (std::size_t i = 0; i < length; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return text;
}

std::string Format(const char* format, unsigned a, unsigned b, unsigned c, int d) {
    char line[96];
    std::snprintf(line, sizeof line, format, a, b, c, d);
    return line;
}

const UsbBackend* ChooseBackend() {
    if (g_testDevice) {
        return &kTestBackend;
    }
    const std::string device = Platform_GetEnv("TRQSCAN_DEVICE");
    if (device.empty() || device == "usb") {
        return Usb_SystemBackend();
    }
    if (device == "sim" || device.rfind("sim:", 0) == 0) {
        return Usb_SimulatorBackend(device.c_str() + 3);
    }
    return nullptr;
}

}  // namespace

void Usb_InstallTestDevice(TestDevice* device) {
    if (g_backend == &kTestBackend) {
        g_backend = nullptr;
        g_usbDevice.deviceHandle = -1;
    }
    g_testDevice = device;
}

int Usb_OpenDevice(std::uint16_t vendorId, std::uint16_t productId) {
    ResolveTrace();
    if (g_backend) {
        // One device at a time: a second open replaces the first.
        g_backend->close();
        g_backend = nullptr;
        g_usbDevice.deviceHandle = -1;
        g_usbDevice.buttonEvent = -1;
    }
    const UsbBackend* backend = ChooseBackend();
    int result = 0;
    if (backend && backend->open(vendorId, productId)) {
        g_backend = backend;
        result = 1;
    } else {
        g_usbDevice.deviceHandle = -1;
        g_usbDevice.buttonEvent = -1;
    }
    if (TraceOn()) {
        TraceLine(Format("open %04x %04x %d", vendorId, productId, result, 0));
    }
    return result;
}

int Usb_CloseDevice() {
    if (g_backend) {
        g_backend->close();
        g_backend = nullptr;
    }
    g_usbDevice.deviceHandle = -1;
    g_usbDevice.buttonEvent = -1;
    if (TraceOn()) {
        TraceLine("close");
    }
    return 1;
}

int Usb_ReadControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                    std::uint8_t* buffer) {
    const int result = g_backend ? (g_backend->readControl(value, index, length, buffer) ? 1 : 0) : 0;
    // Every control read is followed by a 50 microsecond pause.
    Platform_BusyWaitMicroseconds(50.0);
    if (TraceOn()) {
        TraceLine(Format("cin %04x %04x %u %d", value, index, length, result) + " " +
                  (result ? Hex(buffer, length) : std::string("-")));
    }
    return result;
}

int Usb_WriteControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                     const std::uint8_t* data) {
    const int result = g_backend ? (g_backend->writeControl(value, index, length, data) ? 1 : 0) : 0;
    if (TraceOn()) {
        TraceLine(Format("cout %04x %04x %u %d", value, index, length, result) + " " +
                  Hex(data, length));
    }
    return result;
}

int Usb_BulkWrite(const std::uint8_t* data, std::int32_t length) {
    const int result = (g_backend && length >= 0) ? (g_backend->bulkWrite(data, length) ? 1 : 0) : 0;
    if (TraceOn()) {
        char head[48];
        std::snprintf(head, sizeof head, "bout %d %d ", static_cast<int>(length), result);
        TraceLine(head + Hex(data, length > 0 ? static_cast<std::size_t>(length) : 0));
    }
    return result;
}

int Usb_BulkRead(std::uint8_t* buffer, std::int32_t length) {
    const int result = (g_backend && length >= 0) ? (g_backend->bulkRead(buffer, length) ? 1 : 0) : 0;
    if (TraceOn()) {
        char line[48];
        std::snprintf(line, sizeof line, "bin %d %d", static_cast<int>(length), result);
        TraceLine(line);
    }
    return result;
}

int Usb_WaitDeviceEvent(std::uint8_t* buffer, std::int32_t size) {
    int result = 0;
    if (g_backend && size > 0) {
        result = g_backend->waitEvent(buffer, size) ? 1 : 0;
    }
    if (!result && size > 0) {
        buffer[0] = 0;
    }
    if (TraceOn()) {
        char head[48];
        std::snprintf(head, sizeof head, "event %d %d ", static_cast<int>(size), result);
        TraceLine(head + (result ? Hex(buffer, static_cast<std::size_t>(size)) : std::string("-")));
    }
    return result;
}

UsbStatus Usb_LastStatus() { return UsbStatus::Failed; }
std::int32_t Usb_LastMoved() { return 0; }

int Usb_DelayMs(std::uint32_t milliseconds) {
    if (TraceOn()) {
        char line[32];
        std::snprintf(line, sizeof line, "delay %u", milliseconds);
        TraceLine(line);
    }
    // Spins on the process clock; it never yields.
    const std::uint64_t start = Platform_ClockMs();
    while (Platform_ClockMs() - start < milliseconds) {
    }
    return 1;
}
