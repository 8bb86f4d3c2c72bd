// The "sim" transport backend: one simulated scanner per process, created at
// the first open and kept across closes, so that the carriage and the
// registers stay where the last operation left them, as on a real scanner.
// Its state is built on first use and never destroyed, so the library's
// unload hook can still close the device after the static destructors.
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/immortal.h"
#include "platform/platform.h"
#include "simulator/sim_device.h"
#include "transport/backend.h"
#include "transport/usb.h"

namespace {

struct SimState {
    std::mutex mutex;
    std::unique_ptr<SimDevice> device;
    std::string selector;         // selector of the page the device shows
    bool pageFixed = false;       // a device made by a test keeps its page
    std::string pendingSelector;  // selector of the open being prepared
};

SimState& State() {
    static Immortal<SimState> state;
    return state.get();
}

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
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().device.get();
}

UsbStatus StatusOf(SimStatus status) {
    switch (status) {
        case SimStatus::Ok:
            return UsbStatus::Ok;
        case SimStatus::Timeout:
            return UsbStatus::Timeout;
        case SimStatus::Gone:
            return UsbStatus::NoDevice;
        default:
            return UsbStatus::Failed;
    }
}

UsbOutcome OutcomeOf(const SimTransfer& transfer) { return {StatusOf(transfer.status), transfer.moved}; }

UsbStatus SimOpen(std::uint16_t vendorId, std::uint16_t productId) {
    SimState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!state.device || (!state.pageFixed && state.selector != state.pendingSelector)) {
        std::shared_ptr<const SimPage> page = Sim_PageForSelector(state.pendingSelector);
        if (!page) {
            return UsbStatus::Failed;
        }
        if (state.device) {
            state.device->SetPage(std::move(page));
        } else {
            state.device = std::make_unique<SimDevice>(std::move(page), Sim_OptionsFromEnvironment());
        }
        state.selector = state.pendingSelector;
    }
    SimDevice* device = state.device.get();
    lock.unlock();
    g_usbDevice.vendorId = vendorId;
    g_usbDevice.productId = productId;
    const SimStatus opened = device->UsbOpen(vendorId, productId);
    if (opened != SimStatus::Ok) {
        return StatusOf(opened);
    }
    // The discovery probe, as every node that opens receives it. A failed
    // open closes the node again (which ends an unplug by fault).
    std::uint8_t probe = 0;
    const SimTransfer answer = device->UsbControlIn(0x8E, 0x00, 1, &probe);
    if (answer.status != SimStatus::Ok || answer.moved != 1) {
        device->UsbClose();
        return answer.status == SimStatus::Ok ? UsbStatus::Failed : StatusOf(answer.status);
    }
    g_usbDevice.deviceHandle = 1;
    return UsbStatus::Ok;
}

void SimClose() {
    if (SimDevice* device = Device()) {
        device->UsbClose();
    }
}

UsbOutcome SimReadControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                          std::uint8_t* buffer) {
    SimDevice* device = Device();
    return device ? OutcomeOf(device->UsbControlIn(value, index, length, buffer)) : UsbOutcome{};
}

UsbOutcome SimWriteControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                           const std::uint8_t* data) {
    SimDevice* device = Device();
    return device ? OutcomeOf(device->UsbControlOut(value, index, length, data)) : UsbOutcome{};
}

UsbOutcome SimBulkWrite(const std::uint8_t* data, std::int32_t length) {
    SimDevice* device = Device();
    return device ? OutcomeOf(device->UsbBulkOut(data, length)) : UsbOutcome{};
}

UsbOutcome SimBulkRead(std::uint8_t* buffer, std::int32_t length) {
    SimDevice* device = Device();
    return device ? OutcomeOf(device->UsbBulkIn(buffer, length)) : UsbOutcome{};
}

UsbOutcome SimWaitEvent(std::uint8_t* buffer, std::int32_t size) {
    SimDevice* device = Device();
    return device ? OutcomeOf(device->UsbWaitEvent(buffer, size)) : UsbOutcome{};
}

const UsbBackend kSimBackend = {"sim",           SimOpen,     SimClose,    SimReadControl,
                                SimWriteControl, SimBulkWrite, SimBulkRead, SimWaitEvent};

}  // namespace

SimOptions Sim_OptionsFromEnvironment() {
    SimOptions options;
    options.realTiming = Platform_GetEnv("TRQSCAN_SIM_TIMING") == "real";
    options.seed = ParseNumber(Platform_GetEnv("TRQSCAN_SIM_SEED"), options.seed);
    options.startSteps = ParseReal(Platform_GetEnv("TRQSCAN_SIM_START"), options.startSteps);
    options.buttonFile = Platform_GetEnv("TRQSCAN_SIM_BUTTON");
    const std::string faults = Platform_GetEnv("TRQSCAN_SIM_FAULT");
    if (!faults.empty()) {
        Sim_ParseFaults(faults, options.faults);
    }
    return options;
}

const UsbBackend* Usb_SimulatorBackend(const char* selector) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().pendingSelector = selector ? selector : "";
    return &kSimBackend;
}

SimDevice* Sim_ActiveDevice() { return Device(); }

SimDevice* Sim_CreateDevice(std::shared_ptr<const SimPage> page, const SimOptions& options) {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().device = std::make_unique<SimDevice>(std::move(page), options);
    State().pageFixed = true;
    return State().device.get();
}

void Sim_ResetDevice() {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().device.reset();
    State().pageFixed = false;
}
