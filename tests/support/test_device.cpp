// The in-process test device.
#include "support/test_device.h"

#include <algorithm>
#include <atomic>
#include <cstring>

// Replaces any earlier script for the register. HandleControlIn takes answers from the front but
// keeps the last one, so the answers 0, 0, 1 read as 0, 0, 1, 1 and so on. An empty list returns
// the register to its unscripted behaviour.
void TestDevice::ScriptRegister(std::uint16_t reg, std::vector<std::vector<std::uint8_t>> answers) {
    auto& queue = readScripts_[reg];
    queue.assign(answers.begin(), answers.end());
}

// Wraps each value as a one-byte answer; the acknowledge byte is added when the register is read.
void TestDevice::ScriptRegister8(std::uint16_t reg, std::vector<std::uint8_t> values) {
    std::vector<std::vector<std::uint8_t>> answers;
    for (std::uint8_t v : values) {
        answers.push_back({v});
    }
    ScriptRegister(reg, std::move(answers));
}

// n counts from the first transfer of that kind the device saw, not from this call, so a number
// already passed has no effect. Several entries can be active for one kind.
void TestDevice::FailNth(TransferKind kind, int n, UsbStatus status) {
    failNth_[kind].emplace_back(n, status);
}

// Turns a relative position into an absolute one: with 5 transfers seen, k = 1 fails the sixth.
void TestDevice::FailNext(TransferKind kind, int k, UsbStatus status) {
    failNth_[kind].emplace_back(seen_[kind] + k, status);
}

void TestDevice::FailFrom(TransferKind kind, int n, UsbStatus status) {
    // One open-ended fault is kept per kind, so a second call replaces the first.
    failFrom_[kind] = {n, status};
}

// Counts the transfer whether or not it fails, which keeps the numbers in step. An exact match
// from failNth_ takes precedence over the open-ended fault, so a single transfer in a failing
// range can have its own status.
std::optional<UsbStatus> TestDevice::Fault(TransferKind kind) {
    const int n = ++seen_[kind];
    for (const auto& [at, status] : failNth_[kind]) {
        if (at == n) {
            return status;
        }
    }
    const auto from = failFrom_.find(kind);
    if (from != failFrom_.end() && n >= from->second.first) {
        return from->second.second;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> TestDevice::WritesTo(std::uint16_t reg) const {
    std::vector<std::uint8_t> values;
    for (const auto& [r, v] : registerWrites) {
        if (r == reg) {
            values.push_back(v);
        }
    }
    return values;
}

std::uint32_t TestDevice::RegisterValue(std::uint16_t reg, int bytes) const {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        // The lowest register is the most significant byte: 0x12 followed by 0x34 gives 0x1234.
        // The mask wraps register 0x200 to 0, inside the 512 entries.
        value = (value << 8) | registers[(reg + i) & 0x1FF];
    }
    return value;
}

std::vector<TransferRecord> TestDevice::OfKind(TransferKind kind) const {
    std::vector<TransferRecord> result;
    for (const auto& t : transfers) {
        if (t.kind == kind) {
            result.push_back(t);
        }
    }
    return result;
}

int TestDevice::Count(TransferKind kind) const {
    return static_cast<int>(std::count_if(transfers.begin(), transfers.end(),
                                          [kind](const TransferRecord& t) { return t.kind == kind; }));
}

std::vector<std::uint8_t> TestDevice::LastMemoryWrite(std::uint32_t address) const {
    // Searched from the newest entry, because the same address may be written several times. The
    // empty result also stands for an address with no write.
    for (auto it = memoryWrites.rbegin(); it != memoryWrites.rend(); ++it) {
        if (it->address == address) {
            return it->data;
        }
    }
    return {};
}

// Clears only what was recorded. Register contents, front end values, scripts, planned faults and
// the seen_ counts stay, so fault numbers continue across this call.
void TestDevice::ClearRecord() {
    transfers.clear();
    registerWrites.clear();
    registerWriteCount.fill(0);
    afeWrites.clear();
    memoryWrites.clear();
}

namespace {

// The record and the outcome of a transfer that did not happen.
UsbOutcome Refuse(std::vector<TransferRecord>& transfers, TransferRecord record, UsbStatus status) {
    // Short describes a partial transfer, so one that did not happen is recorded as Failed
    // instead.
    record.status = status == UsbStatus::Short ? UsbStatus::Failed : status;
    record.result = 0;
    record.moved = 0;
    transfers.push_back(std::move(record));
    // The record has been moved from, so the status is read back from the stored entry.
    return {transfers.back().status, 0};
}

// Half the length, for a short transfer.
std::int32_t Half(std::int64_t length) { return static_cast<std::int32_t>(length / 2); }

}  // namespace

UsbStatus TestDevice::HandleOpen() {
    // Asked before the presence checks, so attempts on an absent device count towards fault
    // numbers as well.
    const std::optional<UsbStatus> fault = Fault(TransferKind::Open);
    TransferRecord record{TransferKind::Open, vendorId, productId, 0, 1, {}};
    if (fault || !present || probeFails) {
        record.result = 0;
        // A planned status takes precedence over absence; Short has no meaning for an open and
        // becomes Failed.
        record.status = fault && *fault != UsbStatus::Short ? *fault : UsbStatus::Failed;
    }
    transfers.push_back(record);
    if (record.result) {
        isOpen = true;
        ++openCount;
    }
    return record.status;
}

void TestDevice::HandleClose() {
    transfers.push_back({TransferKind::Close, 0, 0, 0, 1, {}});
    // Each close is recorded, but only one that ends an open state is counted, so openCount and
    // closeCount can be compared.
    if (isOpen) {
        ++closeCount;
    }
    isOpen = false;
}

UsbOutcome TestDevice::HandleControlIn(std::uint16_t value, std::uint16_t index,
                                       std::uint16_t length, std::uint8_t* buffer) {
    TransferRecord record{TransferKind::ControlIn, value, index, length, 0, {}};
    // A closed device fails the transfer without calling Fault, so the attempt does not use up a
    // fault number. The other transfer handlers do the same.
    const std::optional<UsbStatus> fault = isOpen ? Fault(TransferKind::ControlIn) : UsbStatus::Failed;
    if (fault && *fault != UsbStatus::Short) {
        return Refuse(transfers, std::move(record), *fault);
    }
    int result = 1;
    // A hook replaces the register model below completely and must fill the buffer itself;
    // returning 0 refuses the transfer.
    if (onControlRead) {
        result = onControlRead(value, index, length, buffer);
    } else if ((value & 0xFF) == 0x8E && (index & 0xFF) == 0x22 && length >= 1) {
        // Bit 8 comes from value and the low eight bits from the high byte of index: value 0x018E
        // with index 0x0122 reads register 0x101.
        const std::uint16_t reg = static_cast<std::uint16_t>(((value & 0x100) | (index >> 8)) & 0x1FF);
        std::vector<std::uint8_t> answer;
        auto script = readScripts_.find(reg);
        if (script != readScripts_.end() && !script->second.empty()) {
            answer = script->second.front();
            // The last answer is never removed, so polling loops keep getting it.
            if (script->second.size() > 1) {
                script->second.pop_front();
            }
        } else if (length == 2) {
            // Without a script, a two-byte read returns one register byte and the acknowledge.
            // Register 0x101 gives 0x08 here whatever was written to it.
            answer = {reg == 0x101 ? std::uint8_t{0x08} : registers[reg]};
        }
        std::memset(buffer, 0, length);
        if (!answer.empty()) {
            // At most length - 1 bytes are copied, which leaves the last place for the acknowledge
            // byte. A one-byte read returns the acknowledge alone.
            std::memcpy(buffer, answer.data(), std::min<std::size_t>(answer.size(), length - 1u));
        }
        buffer[length - 1] = acknowledge;
    } else {
        std::memset(buffer, 0, length);
    }
    if (!result) {
        return Refuse(transfers, std::move(record), UsbStatus::Failed);
    }
    // A short read returns Ok with half the count, leaving the caller to notice it; the record
    // shows result 0. For length 2 just one byte is reported, so the acknowledge is not covered.
    record.result = fault ? 0 : 1;
    record.moved = fault ? Half(length) : length;
    record.data.assign(buffer, buffer + record.moved);
    transfers.push_back(record);
    return {UsbStatus::Ok, record.moved};
}

UsbOutcome TestDevice::HandleControlOut(std::uint16_t value, std::uint16_t index,
                                        std::uint16_t length, const std::uint8_t* data) {
    TransferRecord record{TransferKind::ControlOut, value, index, length, 0,
                          std::vector<std::uint8_t>(data, data + length)};
    const std::optional<UsbStatus> fault = isOpen ? Fault(TransferKind::ControlOut) : UsbStatus::Failed;
    if (fault && *fault != UsbStatus::Short) {
        return Refuse(transfers, std::move(record), *fault);
    }
    if (fault) {
        // A short control write reaches the device but is not acted on.
        record.moved = Half(length);
        transfers.push_back(record);
        return {UsbStatus::Ok, record.moved};
    }
    record.result = 1;
    record.moved = length;
    transfers.push_back(record);
    if ((value & 0xFF) == 0x83) {
        const std::uint16_t bank = value & 0x100;
        // The data is a run of register and value pairs, and bit 8 of value selects the bank for
        // all of them: with value 0x0183 the bytes 0x51, 0x03 set register 0x151 to 3. An odd last
        // byte is ignored.
        for (std::uint16_t i = 0; i + 1 < length; i += 2) {
            const std::uint16_t reg = static_cast<std::uint16_t>(bank | data[i]);
            registers[reg] = data[i + 1];
            registerWrites.emplace_back(reg, data[i + 1]);
            ++registerWriteCount[reg];
            // The front end is programmed through registers 0x51, 0x5D, 0x5E.
            if (reg == 0x51) {
                afeRegister_ = data[i + 1];
            } else if (reg == 0x5D) {
                afeHigh_ = data[i + 1];
            } else if (reg == 0x5E) {
                // Only the write to 0x5E commits a value, using the register and high byte stored
                // earlier. Writing 0x51 = 2, 0x5D = 1 and then 0x5E = 0x40 sets afe[2] to 0x0140,
                // so the low byte must come last.
                const std::uint16_t afeValue = static_cast<std::uint16_t>((afeHigh_ << 8) | data[i + 1]);
                afe[afeRegister_] = afeValue;
                afeWrites.emplace_back(afeRegister_, afeValue);
            }
        }
    } else if (value == 0x82 && length == 8) {
        // The header holds two little-endian 32-bit numbers, address and then length; the bytes 00
        // 00 10 00 mean 0x00100000. The top byte is widened to unsigned before the shift so that
        // it cannot run into the sign bit.
        headerAddress_ = static_cast<std::uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16)) |
                         (static_cast<std::uint32_t>(data[3]) << 24);
        headerLength_ = static_cast<std::uint32_t>(data[4] | (data[5] << 8) | (data[6] << 16)) |
                        (static_cast<std::uint32_t>(data[7]) << 24);
        // Stays in force until the next header and decides whether HandleBulkOut keeps its data as
        // a memory write.
        headerForWrite_ = index == 0x01;
    } else if (value == 0x8C && length >= 1) {
        aux[index & 0xFF] = data[0];
    }
    return {UsbStatus::Ok, length};
}

UsbOutcome TestDevice::HandleBulkOut(const std::uint8_t* data, std::int32_t length) {
    TransferRecord record{TransferKind::BulkOut, 0, 0, static_cast<std::uint32_t>(length), 0,
                          std::vector<std::uint8_t>(data, data + length)};
    const std::optional<UsbStatus> fault = isOpen ? Fault(TransferKind::BulkOut) : UsbStatus::Failed;
    if (fault && *fault != UsbStatus::Short) {
        return Refuse(transfers, std::move(record), *fault);
    }
    // A short write is recorded with half its count but adds no entry to memoryWrites.
    if (fault) {
        record.moved = Half(length);
        transfers.push_back(std::move(record));
        return {UsbStatus::Ok, transfers.back().moved};
    }
    record.result = 1;
    record.moved = length;
    if (headerForWrite_) {
        // The address is not advanced between blocks, so two blocks sent under one header are
        // stored with the same address.
        memoryWrites.push_back({headerAddress_, record.data});
    }
    transfers.push_back(std::move(record));
    return {UsbStatus::Ok, length};
}

UsbOutcome TestDevice::HandleBulkIn(std::uint8_t* buffer, std::int32_t length) {
    TransferRecord record{TransferKind::BulkIn, 0, 0, static_cast<std::uint32_t>(length), 0, {}};
    const std::optional<UsbStatus> fault = isOpen ? Fault(TransferKind::BulkIn) : UsbStatus::Failed;
    if (fault && *fault != UsbStatus::Short) {
        return Refuse(transfers, std::move(record), *fault);
    }
    std::int32_t moved = fault ? Half(length) : length;
    // Applied after the halving, and a negative limit means none: a short read of 100 bytes gives
    // 50, and a limit of 30 cuts that to 30.
    if (bulkReadLimit >= 0) {
        moved = std::min(moved, bulkReadLimit);
    }
    if (onBulkRead) {
        // The hook receives the full requested length, even when fewer bytes will be reported.
        if (!onBulkRead(buffer, length)) {
            return Refuse(transfers, std::move(record), UsbStatus::Failed);
        }
    } else {
        for (std::int32_t i = 0; i < moved; ++i) {
            // The position advances only by the bytes reported, so the next read continues where a
            // shortened one stopped. Past the end of the image data the buffer is filled with
            // zeros.
            buffer[i] = imageReadPosition < imageData.size() ? imageData[imageReadPosition++] : 0;
        }
    }
    record.result = moved == length ? 1 : 0;
    record.moved = moved;
    transfers.push_back(record);
    return {UsbStatus::Ok, moved};
}

UsbOutcome TestDevice::HandleEvent(std::uint8_t* buffer, std::int32_t size) {
    TransferRecord record{TransferKind::Event, 0, 0, static_cast<std::uint32_t>(size), 0, {}};
    const std::optional<UsbStatus> fault = isOpen ? Fault(TransferKind::Event) : UsbStatus::Failed;
    if (fault && *fault != UsbStatus::Short) {
        return Refuse(transfers, std::move(record), *fault);
    }
    // A Short fault acts as a timeout here and leaves the queued event for the next call.
    if (fault || events.empty()) {
        record.status = UsbStatus::Timeout;
        transfers.push_back(record);
        return {UsbStatus::Timeout, 0};
    }
    const auto event = events.front();
    events.pop_front();
    // An event longer than the buffer is cut and its remainder is not offered again, while the
    // record keeps the whole event.
    const std::size_t moved = std::min<std::size_t>(event.size(), static_cast<std::size_t>(size));
    std::memcpy(buffer, event.data(), moved);
    record.result = 1;
    record.moved = static_cast<std::int32_t>(moved);
    record.data = event;
    transfers.push_back(record);
    return {UsbStatus::Ok, record.moved};
}

// --- The test device as the transport's backend ------------------------------

namespace {

// Read by the backend's functions, which the transport calls under its lock
// from whichever thread transfers.
std::atomic<TestDevice*> g_testDevice{nullptr};

// Needs an installed device. Usb_InstallTestDevice ensures this by installing the backend only for
// a non-null pointer.
TestDevice& Test() { return *g_testDevice.load(); }

UsbStatus TestOpen(std::uint16_t vendorId, std::uint16_t productId) {
    const UsbStatus status = Test().HandleOpen();
    if (status != UsbStatus::Ok) {
        return status;
    }
    g_usbDevice.vendorId = Test().vendorId;
    g_usbDevice.productId = Test().productId;
    // The ids are compared after the open, so a mismatch leaves both an Open and a Close in the
    // record and the two counts balanced.
    if (Test().vendorId != vendorId || Test().productId != productId) {
        Test().HandleClose();
        return UsbStatus::Failed;
    }
    g_usbDevice.deviceHandle = 1;
    return UsbStatus::Ok;
}
void TestClose() { Test().HandleClose(); }
UsbOutcome TestReadControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                           std::uint8_t* buffer) {
    return Test().HandleControlIn(value, index, length, buffer);
}
UsbOutcome TestWriteControl(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                            const std::uint8_t* data) {
    return Test().HandleControlOut(value, index, length, data);
}
UsbOutcome TestBulkWrite(const std::uint8_t* data, std::int32_t length) {
    return Test().HandleBulkOut(data, length);
}
UsbOutcome TestBulkRead(std::uint8_t* buffer, std::int32_t length) {
    return Test().HandleBulkIn(buffer, length);
}
UsbOutcome TestWaitEvent(std::uint8_t* buffer, std::int32_t size) {
    return Test().HandleEvent(buffer, size);
}

// Filled by position, so the order must follow the members of UsbBackend.
const UsbBackend kTestBackend = {"test",          TestOpen,     TestClose,    TestReadControl,
                                 TestWriteControl, TestBulkWrite, TestBulkRead, TestWaitEvent};

}  // namespace

// Keeps only the pointer, so the device must outlive its installation; null removes it and leaves
// no backend installed.
void Usb_InstallTestDevice(TestDevice* device) {
    // Out first, so no transfer reaches a device while the pointer changes.
    Usb_InstallBackend(nullptr);
    g_testDevice.store(device);
    if (device) {
        Usb_InstallBackend(&kTestBackend);
    }
}
