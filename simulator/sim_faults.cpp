// The simulated scanner as the host's USB stack sees it: every transfer is
// counted per kind and may meet an injected fault (fail, stall, short or
// unplug); an unplugged device answers nothing until it is plugged back in.
#include <cstdlib>

#include "simulator/sim_device.h"

namespace {

// The match is exact and case-sensitive, so "Bulk" is refused; kind is written only on success.
bool ParseKind(const std::string& text, SimFaultKind& kind) {
    static constexpr struct {
        const char* name;
        SimFaultKind kind;
    } kKinds[] = {
        {"controlin", SimFaultKind::ControlIn}, {"controlout", SimFaultKind::ControlOut},
        {"control", SimFaultKind::Control},     {"bulkin", SimFaultKind::BulkIn},
        {"bulkout", SimFaultKind::BulkOut},     {"bulk", SimFaultKind::Bulk},
        {"event", SimFaultKind::Event},         {"any", SimFaultKind::Any},
    };
    for (const auto& entry : kKinds) {
        if (text == entry.name) {
            kind = entry.kind;
            return true;
        }
    }
    return false;
}

bool ParseMode(const std::string& text, SimFaultMode& mode) {
    static constexpr struct {
        const char* name;
        SimFaultMode mode;
    } kModes[] = {
        {"fail", SimFaultMode::Fail},
        {"stall", SimFaultMode::Stall},
        {"short", SimFaultMode::Short},
        {"unplug", SimFaultMode::Unplug},
    };
    for (const auto& entry : kModes) {
        if (text == entry.name) {
            mode = entry.mode;
            return true;
        }
    }
    return false;
}

// Accepts plain decimal digits only, so a sign or a space fails. n is already overwritten when a
// later character turns out to be bad, so use it only after a true result.
bool ParseCount(const std::string& text, std::uint64_t& n) {
    // Eighteen digits stay below 10^18, which fits in 64 bits, so the multiplication below needs
    // no overflow check.
    if (text.empty() || text.size() > 18) {
        return false;
    }
    n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    // Zero is refused because counters are raised before they are compared, so a fault for
    // transfer 0 could not fire.
    return n >= 1;
}

// Whether a fault of `kind` counts a transfer of `transfer` (one of the five
// single kinds).
bool Counts(SimFaultKind kind, SimFaultKind transfer) {
    switch (kind) {
        case SimFaultKind::Any:
            return true;
        case SimFaultKind::Control:
            return transfer == SimFaultKind::ControlIn || transfer == SimFaultKind::ControlOut;
        case SimFaultKind::Bulk:
            return transfer == SimFaultKind::BulkIn || transfer == SimFaultKind::BulkOut;
        default:
            return kind == transfer;
    }
}

// Group kinds sum their members: with 2 bulk reads and 3 bulk writes counted, Bulk gives 5, while
// BulkIn gives 2.
std::uint64_t CountOf(const SimTransferCounts& counts, SimFaultKind kind) {
    switch (kind) {
        case SimFaultKind::ControlIn:
            return counts.controlIn;
        case SimFaultKind::ControlOut:
            return counts.controlOut;
        case SimFaultKind::Control:
            return counts.controlIn + counts.controlOut;
        case SimFaultKind::BulkIn:
            return counts.bulkIn;
        case SimFaultKind::BulkOut:
            return counts.bulkOut;
        case SimFaultKind::Bulk:
            return counts.bulkIn + counts.bulkOut;
        case SimFaultKind::Event:
            return counts.event;
        case SimFaultKind::Any:
            return counts.Total();
    }
    return 0;
}

}  // namespace

// Parses a comma-separated list of kind:count:mode items. The result is built in a local list, so
// faults keeps its old content if even one item is bad.
bool Sim_ParseFaults(const std::string& text, std::vector<SimFault>& faults) {
    std::vector<SimFault> parsed;
    std::size_t at = 0;
    // The test is <= so that empty text or a trailing comma yields one empty item, which fails for
    // lack of colons. After the last item comma equals the text size, so at becomes size + 1 and
    // the loop ends.
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        const std::size_t first = item.find(':');
        const std::size_t second = first == std::string::npos ? first : item.find(':', first + 1);
        // Exactly two colons are required. In "any:3:fail" they sit at 3 and 5, which gives "any",
        // "3" and "fail".
        if (second == std::string::npos || item.find(':', second + 1) != std::string::npos) {
            return false;
        }
        SimFault fault;
        if (!ParseKind(item.substr(0, first), fault.kind) ||
            !ParseCount(item.substr(first + 1, second - first - 1), fault.n) ||
            !ParseMode(item.substr(second + 1), fault.mode)) {
            return false;
        }
        parsed.push_back(fault);
        at = comma + 1;
    }
    faults = std::move(parsed);
    return true;
}

// Counts one transfer and returns the fault it meets, or nothing if it may proceed. Callers pass
// one of the five single kinds and hold mutex_, so that counting and the decision form one step.
std::optional<SimFaultMode> SimDevice::CountTransfer(SimFaultKind kind) {
    switch (kind) {
        case SimFaultKind::ControlIn:
            ++counts_.controlIn;
            break;
        case SimFaultKind::ControlOut:
            ++counts_.controlOut;
            break;
        case SimFaultKind::BulkIn:
            ++counts_.bulkIn;
            break;
        case SimFaultKind::BulkOut:
            ++counts_.bulkOut;
            break;
        default:
            ++counts_.event;
            break;
    }
    // Checked after counting, so attempts on an unplugged device still raise the counters. A fault
    // whose count is reached during that time is passed over, because the list is not consulted.
    if (!Plugged()) {
        return SimFaultMode::Unplug;
    }
    // The first fault of the list whose count this transfer reaches.
    for (const SimFault& fault : faults_) {
        // Both tests are needed: after the second bulk read the count stays at 2, and without
        // Counts a "bulkin:2" fault would also hit the control transfers that follow. Equality
        // makes a fault fire once per counting run. If two faults fall due on the same transfer,
        // the earlier one in the list wins and the other is skipped.
        if (Counts(fault.kind, kind) && CountOf(counts_, fault.kind) == fault.n) {
            if (fault.mode == SimFaultMode::Unplug) {
                unpluggedByFault_ = true;
            }
            return fault.mode;
        }
    }
    return std::nullopt;
}

// Turns a fault into the result the host sees, with no bytes moved. Callers handle Short
// themselves, so the default branch serves Fail.
SimTransfer SimDevice::Injected(SimFaultMode mode) {
    switch (mode) {
        case SimFaultMode::Stall:
            return {SimStatus::Timeout, 0};
        case SimFaultMode::Unplug:
            return {SimStatus::Gone, 0};
        default:
            return {SimStatus::Failed, 0};
    }
}

// Opening is not counted as a transfer, so no injected fault can fire here.
SimStatus SimDevice::UsbOpen(std::uint16_t vendorId, std::uint16_t productId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!Plugged()) {
        return SimStatus::Gone;
    }
    return Open(vendorId, productId) ? SimStatus::Ok : SimStatus::Failed;
}

void SimDevice::UsbClose() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Close();
    // An unplug caused by a fault lasts until the host closes the device, which then powers up
    // afresh for the next open. If it was also unplugged by hand, it stays gone until Plug.
    if (unpluggedByFault_) {
        unpluggedByFault_ = false;
        if (!unpluggedByHand_) {
            PowerUp();
        }
    }
}

SimTransfer SimDevice::UsbControlIn(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                                    std::uint8_t* buffer) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::optional<SimFaultMode> fault = CountTransfer(SimFaultKind::ControlIn);
    if (fault && *fault != SimFaultMode::Short) {
        return Injected(*fault);
    }
    // Even for a short read the full length is requested; only the reported count is halved, so 9
    // bytes are reported as 4.
    if (!ControlIn(value, index, length, buffer)) {
        return {SimStatus::Failed, 0};
    }
    // A short read: the device answered, half of the answer arrived.
    return {SimStatus::Ok, fault ? length / 2 : length};
}

SimTransfer SimDevice::UsbControlOut(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                                     const std::uint8_t* data) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::optional<SimFaultMode> fault = CountTransfer(SimFaultKind::ControlOut);
    if (fault && *fault != SimFaultMode::Short) {
        return Injected(*fault);
    }
    if (fault) {
        // A short write of register pairs sets the pairs that arrived; any
        // other request arrives incomplete and is not acted on.
        const std::uint16_t part = static_cast<std::uint16_t>((length / 2) & ~1u);
        if ((value & 0xFF) == 0x83 && index == 0 && part > 0 && data) {
            ControlOut(value, index, part, data);
        }
        return {SimStatus::Ok, length / 2};
    }
    return ControlOut(value, index, length, data) ? SimTransfer{SimStatus::Ok, length}
                                                  : SimTransfer{SimStatus::Failed, 0};
}

SimTransfer SimDevice::UsbBulkOut(const std::uint8_t* data, std::int32_t length) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::optional<SimFaultMode> fault = CountTransfer(SimFaultKind::BulkOut);
    if (fault && *fault != SimFaultMode::Short) {
        return Injected(*fault);
    }
    const std::int32_t part = fault ? length / 2 : length;
    // BulkOutPart gets both the requested length and the part that arrives; a negative result
    // means failure, while zero is a valid count.
    const std::int32_t moved = BulkOutPart(data, length, part);
    return moved < 0 ? SimTransfer{SimStatus::Failed, 0} : SimTransfer{SimStatus::Ok, moved};
}

SimTransfer SimDevice::UsbBulkIn(std::uint8_t* buffer, std::int32_t length) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    const std::optional<SimFaultMode> fault = CountTransfer(SimFaultKind::BulkIn);
    if (fault && *fault != SimFaultMode::Short) {
        return Injected(*fault);
    }
    const std::int32_t part = fault ? length / 2 : length;
    const std::int32_t moved = BulkInPart(lock, buffer, length, part);
    return moved < 0 ? SimTransfer{SimStatus::Failed, 0} : SimTransfer{SimStatus::Ok, moved};
}

SimTransfer SimDevice::UsbWaitEvent(std::uint8_t* buffer, std::int32_t size) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    const std::optional<SimFaultMode> fault = CountTransfer(SimFaultKind::Event);
    if (fault && *fault != SimFaultMode::Short) {
        return Injected(*fault);
    }
    if (fault) {
        return {SimStatus::Ok, 0};  // an empty report
    }
    // The fault decision above needed the lock; releasing it here lets other threads use the
    // device meanwhile.
    lock.unlock();  // the wait may last 50 ms
    return WaitEvent(buffer, size) ? SimTransfer{SimStatus::Ok, size} : SimTransfer{SimStatus::Timeout, 0};
}

// Counters restart together with the new list, so each n is counted from this call on.
void SimDevice::SetFaults(std::vector<SimFault> faults) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    faults_ = std::move(faults);
    counts_ = SimTransferCounts{};
}

// Leaves the counters alone and does not plug back a device that a fault has already unplugged.
void SimDevice::ClearFaults() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    faults_.clear();
}

// The fault list stays, so a fault that has already fired can fire again once its count is reached
// anew.
void SimDevice::ResetTransferCounts() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    counts_ = SimTransferCounts{};
}

SimTransferCounts SimDevice::TransferCounts() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return counts_;
}

void SimDevice::Unplug() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    unpluggedByHand_ = true;
}

void SimDevice::Plug() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Plugging in a device that is already present must not run PowerUp again.
    if (Plugged()) {
        return;
    }
    unpluggedByHand_ = false;
    unpluggedByFault_ = false;
    PowerUp();
}

// Takes the lock even though callers here already hold it, which works because mutex_ is
// recursive. Either flag alone is enough to make the device absent.
bool SimDevice::Plugged() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return !unpluggedByHand_ && !unpluggedByFault_;
}
