// The "sim" transport backend: one simulated scanner per process, created at
// the first open and kept across closes, so that the carriage and the
// registers stay where the last operation left them, as on a real scanner.
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "simulator/sim_device.h"
#include "transport/backend.h"
#include "transport/usb.h"

namespace {

std::mutex g_simMutex;
std::unique_ptr<SimDevice> g_simDevice;
std::string g_simSelector;  // selector of the page the device shows
bool g_simPageFixed = false;  // a device made by a test keeps its page
std::string g_pendingSelector;  // selector of the open being prepared

// Numbers as decimal or 0x-prefixed hexadecimal; fallback when unreadable.
std::uint64_t ParseNumber(const std::string& text, std::uint64_t fallback) {
    if (text.empty()) {
        return fallback;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    return (end && *end == '\0') ? value : fallback;
}

double ParseReal(const std::string& text, double fallback) {
    if (text.empty()) {
        return fallback;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    return (end && *end == '\0') ? value : fallback;
}

SimDevice* Device() {
    std::lock_guard<std::mutex> lock(g_simMutex);
    return g_simDevice.get();
}

int SimOpen(std::uint16_t vendorId, std::uint16_t productId) {
    std::unique_lock<std::mutex> lock(g_simMutex);
    if (!g_simDevice || (!g_simPageFixed && g_simSelector != g_pendingSelector)) {
        std::shared_ptr<const SimPage> page = Sim_PageForSelector(g_pendingSelector);
        if (!page) {
            return 0;
        }
        if (g_simDevice) {
            g_simDevice->SetPage(std::move(page));
        } else {
            g_simDevice = std::make_unique<SimDevice>(std::move(page), Sim_OptionsFromEnvironment());
        }
        g_simSelector = g_pendingSelector;
    }
    SimDevice* device = g_simDevice.get();
    lock.unlock();
    g_usbDevice.vendorId = vendorId;
    g_usbDevice.productId = productId;
    if (!device->Open(vendorId, productId)) {
        return 0;
    }
    // The discovery probe, as every node that opens receives it.
    std::uint8_t probe = 0;
    if (!device->ControlIn(0x8E, 0x00, 1, &probe)) {
        device->Close();
        return 0;
    }
    g_usbDevice.deviceHandle = 1;
    return 1;
}

void SimClose() {
    if (SimDevice* device = Device()) {
        device->Close();
    }
}

int SimReadControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                   std::uint8_t* buffer) {
    SimDevice* device = Device();
    return device ? device->ControlIn(value, index, length, buffer) : 0;
}

int SimWriteControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                    const std::uint8_t* data) {
    SimDevice* device = Device();
    return device ? device->ControlOut(value, index, length, data) : 0;
}

int SimBulkWrite(const std::uint8_t* data, std::int32_t length) {
    SimDevice* device = Device();
    return device ? device->BulkOut(data, length) : 0;
}

int SimBulkRead(std::uint8_t* buffer, std::int32_t length) {
    SimDevice* device = Device();
    return device ? device->BulkIn(buffer, length) : 0;
}

int SimWaitEvent(std::uint8_t* buffer, std::int32_t size) {
    SimDevice* device = Device();
    return device ? device->WaitEvent(buffer, size) : 0;
}

const UsbBackend kSimBackend = {"sim",           SimOpen,     SimClose,    SimReadControl,
                                SimWriteControl, SimBulkWrite, SimBulkRead, SimWaitEvent};

}  // namespace

SimOptions Sim_OptionsFromEnvironment() {
    SimOptions options;
    options.realTiming = Platform_GetEnv("TRQSCAN_SIM_TIMING") == "real";
    options.seed = ParseNumber(Platform_GetEnv("TRQSCAN_SIM_SEED"), options.seed);
    options.startSteps = ParseReal(Platform_GetEnv("TRQSCAN_SIM_START"), options.startSteps);
    return options;
}

const UsbBackend* Usb_SimulatorBackend(const char* selector) {
    std::lock_guard<std::mutex> lock(g_simMutex);
    g_pendingSelector = selector ? selector : "";
    return &kSimBackend;
}

SimDevice* Sim_ActiveDevice() { return Device(); }

SimDevice* Sim_CreateDevice(std::shared_ptr<const SimPage> page, const SimOptions& options) {
    std::lock_guard<std::mutex> lock(g_simMutex);
    g_simDevice = std::make_unique<SimDevice>(std::move(page), options);
    g_simPageFixed = true;
    return g_simDevice.get();
}

void Sim_ResetDevice() {
    std::lock_guard<std::mutex> lock(g_simMutex);
    g_simDevice.reset();
    g_simPageFixed = false;
}
