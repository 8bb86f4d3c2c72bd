// The transport's front: picks a backend at open, forwards the transfers to
// it, fails transfers that moved less than asked, adds the pause after control
// reads and writes the transfer trace. One lock serialises every operation.
//
// The front's state is built on first use and never destroyed: the library's
// unload hook runs after the static destructors and may still close the device.
#include "transport/usb.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/immortal.h"
#include "platform/platform.h"
#include "transport/backend.h"

UsbDevice g_usbDevice;

namespace {

struct Trace {
    bool resolved = false;
    std::string path;
    std::FILE* file = nullptr;
};

struct FrontEnd {
    std::recursive_mutex lock;  // recursive: an installed backend's callback may re-enter
    const UsbBackend* backend = nullptr;  // backend of the open device
    const UsbBackend* installed = nullptr;  // Usb_InstallBackend's, chosen before any other
    Trace trace;
};

FrontEnd& Front() {
    static Immortal<FrontEnd> front;
    return front.get();
}

// Readable without the lock (another thread may ask after its transfer).
std::atomic<int> g_lastStatus{static_cast<int>(UsbStatus::Ok)};
std::atomic<std::int32_t> g_lastMoved{0};

using Guard = std::lock_guard<std::recursive_mutex>;

// --- Transfer trace ----------------------------------------------------------

// Looks at TRQSCAN_TRACE again (every open does, so a host can switch it).
void ResolveTrace() {
    Trace& trace = Front().trace;
    std::string path = Platform_GetEnv("TRQSCAN_TRACE");
    if (path != trace.path && trace.file) {
        std::fclose(trace.file);
        trace.file = nullptr;
    }
    trace.path = path;
    trace.resolved = true;
}

bool TraceOn() {
    if (!Front().trace.resolved) {
        ResolveTrace();
    }
    return !Front().trace.path.empty();
}

void TraceLine(const std::string& line) {
    Trace& trace = Front().trace;
    if (!trace.file) {
        trace.file = std::fopen(trace.path.c_str(), "a");
        if (!trace.file) {
            return;
        }
    }
    std::fputs(line.c_str(), trace.file);
    std::fputc('\n', trace.file);
    std::fflush(trace.file);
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

std::string Trim(const std::string& value) {
    const std::size_t first = value.find_first_not_of(" \t\r\n");
    const std::size_t last = value.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

// The value of the first "device = VALUE" line of a configuration file; ""
// when the file cannot be read or has none. '#' starts a comment line.
std::string ConfiguredDevice(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        return std::string();
    }
    std::string device;
    char line[512];
    // A configuration file is a few lines long; a huge one is not read through.
    for (int n = 0; n < 1000 && device.empty() && std::fgets(line, sizeof line, file); ++n) {
        const std::string text = Trim(line);
        const std::size_t equals = text.find('=');
        if (!text.empty() && text[0] != '#' && equals != std::string::npos &&
            Trim(text.substr(0, equals)) == "device") {
            device = Trim(text.substr(equals + 1));
        }
    }
    std::fclose(file);
    return device;
}

// TRQSCAN_DEVICE from the environment, else the device a configuration file
// names. A host loaded into another program (a plug-in) chooses the device
// through the file, never by changing its host's environment.
std::string DeviceSelector() {
    std::string device = Platform_GetEnv("TRQSCAN_DEVICE");
    if (!device.empty()) {
        return device;
    }
    for (const std::string& path : Platform_ConfigFiles()) {
        device = ConfiguredDevice(path);
        if (!device.empty()) {
            break;
        }
    }
    return device;
}

const UsbBackend* ChooseBackend() {
    if (Front().installed) {
        return Front().installed;
    }
    const std::string device = DeviceSelector();
    if (device.empty() || device == "usb") {
        return Usb_SystemBackend();
    }
    if (device == "sim" || device.rfind("sim:", 0) == 0) {
        return Usb_SimulatorBackend(device.c_str() + 3);
    }
    return nullptr;
}

void ForgetDevice() {
    Front().backend = nullptr;
    g_usbDevice.deviceHandle = -1;
    g_usbDevice.buttonEvent = -1;
}

// The status of a transfer that asked for `length` bytes; Short when the
// backend moved fewer. Records it as the last status.
UsbStatus Settle(const UsbOutcome& outcome, std::int32_t length) {
    UsbStatus status = outcome.status;
    if (status == UsbStatus::Ok && outcome.moved < length) {
        status = UsbStatus::Short;
    }
    g_lastStatus.store(static_cast<int>(status));
    return status;
}

// Bytes moved, within 0..length.
std::int32_t Moved(const UsbOutcome& outcome, std::int32_t length) {
    return outcome.moved < 0 ? 0 : (outcome.moved > length ? length : outcome.moved);
}

}  // namespace

UsbStatus Usb_LastStatus() { return static_cast<UsbStatus>(g_lastStatus.load()); }

std::int32_t Usb_LastMoved() { return g_lastMoved.load(); }

void Usb_InstallBackend(const UsbBackend* backend) {
    Guard guard(Front().lock);
    // A device the outgoing backend opened is gone with it.
    if (Front().installed && Front().backend == Front().installed) {
        ForgetDevice();
    }
    Front().installed = backend;
}

int Usb_OpenDevice(std::uint16_t vendorId, std::uint16_t productId) {
    Guard guard(Front().lock);
    ResolveTrace();
    if (Front().backend) {
        // One device at a time: a second open replaces the first.
        Front().backend->close();
        ForgetDevice();
    }
    const UsbBackend* backend = ChooseBackend();
    const UsbStatus status = backend ? backend->open(vendorId, productId) : UsbStatus::Failed;
    const int result = status == UsbStatus::Ok ? 1 : 0;
    if (result) {
        Front().backend = backend;
    } else {
        ForgetDevice();
    }
    g_lastStatus.store(static_cast<int>(status));
    if (TraceOn()) {
        TraceLine(Format("open %04x %04x %d", vendorId, productId, result, 0));
    }
    return result;
}

int Usb_CloseDevice() {
    Guard guard(Front().lock);
    if (Front().backend) {
        Front().backend->close();
    }
    ForgetDevice();
    if (TraceOn()) {
        TraceLine("close");
    }
    return 1;
}

int Usb_ReadControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                    std::uint8_t* buffer) {
    Guard guard(Front().lock);
    const UsbBackend* backend = Front().backend;
    const UsbOutcome outcome =
        backend && buffer ? backend->readControl(value, index, length, buffer) : UsbOutcome{};
    const int result = Settle(outcome, length) == UsbStatus::Ok ? 1 : 0;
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
    Guard guard(Front().lock);
    const UsbBackend* backend = Front().backend;
    const UsbOutcome outcome = backend && (data || length == 0)
                                   ? backend->writeControl(value, index, length, data)
                                   : UsbOutcome{};
    const int result = Settle(outcome, length) == UsbStatus::Ok ? 1 : 0;
    if (TraceOn()) {
        TraceLine(Format("cout %04x %04x %u %d", value, index, length, result) + " " +
                  Hex(data, length));
    }
    return result;
}

int Usb_BulkWrite(const std::uint8_t* data, std::int32_t length) {
    Guard guard(Front().lock);
    const UsbBackend* backend = Front().backend;
    const UsbOutcome outcome = backend && length >= 0 && (data || length == 0)
                                   ? backend->bulkWrite(data, length)
                                   : UsbOutcome{};
    const int result = Settle(outcome, length) == UsbStatus::Ok ? 1 : 0;
    const std::int32_t moved = Moved(outcome, length);
    g_lastMoved.store(moved);
    if (TraceOn()) {
        char head[48];
        std::snprintf(head, sizeof head, "bout %d %d ", static_cast<int>(length), result);
        TraceLine(head + Hex(data, length > 0 ? static_cast<std::size_t>(length) : 0) + " " +
                  std::to_string(moved));
    }
    return result;
}

int Usb_BulkRead(std::uint8_t* buffer, std::int32_t length) {
    Guard guard(Front().lock);
    const UsbBackend* backend = Front().backend;
    const UsbOutcome outcome = backend && length >= 0 && (buffer || length == 0)
                                   ? backend->bulkRead(buffer, length)
                                   : UsbOutcome{};
    const int result = Settle(outcome, length) == UsbStatus::Ok ? 1 : 0;
    const std::int32_t moved = Moved(outcome, length);
    g_lastMoved.store(moved);
    if (TraceOn()) {
        char line[64];
        std::snprintf(line, sizeof line, "bin %d %d %d", static_cast<int>(length), result,
                      static_cast<int>(moved));
        TraceLine(line);
    }
    return result;
}

int Usb_WaitDeviceEvent(std::uint8_t* buffer, std::int32_t size) {
    Guard guard(Front().lock);
    const UsbBackend* backend = Front().backend;
    UsbOutcome outcome;
    if (backend && buffer && size > 0) {
        outcome = backend->waitEvent(buffer, size);
    }
    // An event carries at least one byte; the rest of the buffer may stay unset.
    UsbStatus status = outcome.status;
    if (status == UsbStatus::Ok && outcome.moved < 1) {
        status = UsbStatus::Short;
    }
    g_lastStatus.store(static_cast<int>(status));
    const int result = status == UsbStatus::Ok ? 1 : 0;
    if (!result && buffer && size > 0) {
        buffer[0] = 0;
    }
    if (TraceOn()) {
        char head[48];
        std::snprintf(head, sizeof head, "event %d %d ", static_cast<int>(size), result);
        TraceLine(head + (result ? Hex(buffer, static_cast<std::size_t>(size)) : std::string("-")));
    }
    return result;
}

void Usb_ReleaseTransport() {
    Usb_CloseDevice();
    Guard guard(Front().lock);
    Trace& trace = Front().trace;
    if (trace.file) {
        std::fclose(trace.file);
        trace.file = nullptr;
    }
    std::string().swap(trace.path);
    trace.resolved = false;
}

int Usb_DelayMs(std::uint32_t milliseconds) {
    {
        Guard guard(Front().lock);
        if (TraceOn()) {
            char line[32];
            std::snprintf(line, sizeof line, "delay %u", milliseconds);
            TraceLine(line);
        }
    }
    // Spins on the process clock; it never yields.
    const std::uint64_t start = Platform_ClockMs();
    while (Platform_ClockMs() - start < milliseconds) {
    }
    return 1;
}
