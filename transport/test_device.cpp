// The in-process test device.
#include "transport/test_device.h"

#include <algorithm>
#include <cstring>

// Simulates the scanner in memory: it answers transfers from scripted or stored registers, logs
// them and can fail chosen ones. A test sets scripts and failures first, the Handle functions then
// act as the device and return 1 or 0, and the query functions read back what was logged. Control
// writes update the register image that later control reads answer from, and an eight-byte header
// write sets the address under which following bulk writes are logged. Transfers other than open
// and close are refused until HandleOpen has succeeded.
void TestDevice::ScriptRegister(std::uint16_t reg, std::vector<std::vector<std::uint8_t>> answers) {
    auto& queue = readScripts_[reg];
    // Replaces an earlier script for the register. HandleControlIn keeps the last answer in the
    // queue, so answers 1, 2 are read as 1, 2, 2 and so on.
    queue.assign(answers.begin(), answers.end());
}

void TestDevice::ScriptRegister8(std::uint16_t reg, std::vector<std::uint8_t> values) {
    std::vector<std::vector<std::uint8_t>> answers;
    for (std::uint8_t v : values) {
        answers.push_back({v});
    }
    ScriptRegister(reg, std::move(answers));
}

// Here n is an absolute position among the counted transfers of this kind, starting at 1, and
// ClearRecord does not restart that count.
void TestDevice::FailNth(TransferKind kind, int n) { failNth_[kind].push_back(n); }

// Relative to now: after 3 counted transfers, k = 1 fails the 4th.
void TestDevice::FailNext(TransferKind kind, int k) { failNth_[kind].push_back(seen_[kind] + k); }

// Fails transfer n and those after it; a later call for the same kind replaces n.
void TestDevice::FailFrom(TransferKind kind, int n) { failFrom_[kind] = n; }

// Call this once per transfer, since the call itself advances the count. Handlers that test isOpen
// first do not count transfers made while the device is closed.
bool TestDevice::ShouldFail(TransferKind kind) {
    const int n = ++seen_[kind];
    const auto& nth = failNth_[kind];
    if (std::find(nth.begin(), nth.end(), n) != nth.end()) {
        return true;
    }
    const auto from = failFrom_.find(kind);
    return from != failFrom_.end() && n >= from->second;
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

// Joins consecutive registers with the highest byte first: 0x12 then 0x34 gives 0x1234. The mask
// wraps at 512 registers, so a two-byte value at 0x1FF takes its low byte from register 0.
std::uint32_t TestDevice::RegisterValue(std::uint16_t reg, int bytes) const {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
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

// Matches the exact start address of a write, not an address inside it, and searches from the
// newest. An empty result can also mean that an empty block was written.
std::vector<std::uint8_t> TestDevice::LastMemoryWrite(std::uint32_t address) const {
    for (auto it = memoryWrites.rbegin(); it != memoryWrites.rend(); ++it) {
        if (it->address == address) {
            return it->data;
        }
    }
    return {};
}

// Clears the logs but keeps device state: register and front-end values, read scripts, planned
// failures and transfer counts carry on.
void TestDevice::ClearRecord() {
    transfers.clear();
    registerWrites.clear();
    registerWriteCount.fill(0);
    afeWrites.clear();
    memoryWrites.clear();
}

int TestDevice::HandleOpen() {
    // ShouldFail comes first so that an attempt is counted even while the device is absent.
    const bool fail = ShouldFail(TransferKind::Open) || !present;
    TransferRecord record{TransferKind::Open, vendorId, productId, 0, fail ? 0 : 1, {}};
    // Here the device is present but its open still fails, so isOpen is not set.
    if (!fail && probeFails) {
        record.result = 0;
    }
    transfers.push_back(record);
    if (record.result) {
        isOpen = true;
        ++openCount;
    }
    return record.result;
}

void TestDevice::HandleClose() {
    transfers.push_back({TransferKind::Close, 0, 0, 0, 1, {}});
    // Closing a device that is not open is logged but leaves closeCount alone.
    if (isOpen) {
        ++closeCount;
    }
    isOpen = false;
}

int TestDevice::HandleControlIn(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                                std::uint8_t* buffer) {
    TransferRecord record{TransferKind::ControlIn, value, index, length, 0, {}};
    if (!isOpen || ShouldFail(TransferKind::ControlIn)) {
        transfers.push_back(record);
        return 0;
    }
    int result = 1;
    if (onControlRead) {
        // The hook replaces the built-in answers completely and must fill the buffer itself;
        // returning 0 fails the transfer.
        result = onControlRead(value, index, length, buffer);
    } else if ((value & 0xFF) == 0x8E && (index & 0xFF) == 0x22 && length >= 1) {
        // Bit 8 of the register number comes from value and the low byte from the high byte of
        // index: value 0x18E with index 0x0122 reads register 0x101.
        const std::uint16_t reg = static_cast<std::uint16_t>(((value & 0x100) | (index >> 8)) & 0x1FF);
        std::vector<std::uint8_t> answer;
        auto script = readScripts_.find(reg);
        if (script != readScripts_.end() && !script->second.empty()) {
            answer = script->second.front();
            // The last scripted answer is never removed, so polling loops keep seeing the final
            // state.
            if (script->second.size() > 1) {
                script->second.pop_front();
            }
        } else if (length == 2) {
            // Two bytes are one register value plus the acknowledge byte. Longer reads without a
            // script return zeros before the acknowledge.
            answer = {reg == 0x101 ? std::uint8_t{0x08} : registers[reg]};
        }
        std::memset(buffer, 0, length);
        if (!answer.empty()) {
            // The copy stops at length - 1 to leave the last byte for the acknowledge; a shorter
            // answer is padded by the zeros set above.
            std::memcpy(buffer, answer.data(), std::min<std::size_t>(answer.size(), length - 1u));
        }
        buffer[length - 1] = acknowledge;
    } else {
        std::memset(buffer, 0, length);
    }
    record.result = result ? 1 : 0;
    if (record.result) {
        record.data.assign(buffer, buffer + length);
    }
    transfers.push_back(record);
    return record.result;
}

int TestDevice::HandleControlOut(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                                 const std::uint8_t* data) {
    TransferRecord record{TransferKind::ControlOut, value, index, length, 0,
                          std::vector<std::uint8_t>(data, data + length)};
    // A refused write is still logged with its data and result 0, but changes no registers.
    if (!isOpen || ShouldFail(TransferKind::ControlOut)) {
        transfers.push_back(record);
        return 0;
    }
    record.result = 1;
    transfers.push_back(record);
    if ((value & 0xFF) == 0x83) {
        const std::uint16_t bank = value & 0x100;
        // The data is pairs of register low byte and value, with the bank taken from bit 8 of the
        // request value: value 0x183 with bytes 01 08 sets register 0x101 to 8. An unpaired last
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
                // Writing 0x5E commits the value, so 0x51 and 0x5D must be written before it: 0x51
                // = 2, 0x5D = 0x01, 0x5E = 0x2C stores 0x012C in entry 2.
                const std::uint16_t afeValue = static_cast<std::uint16_t>((afeHigh_ << 8) | data[i + 1]);
                afe[afeRegister_] = afeValue;
                afeWrites.emplace_back(afeRegister_, afeValue);
            }
        }
    } else if (value == 0x82 && length == 8) {
        // Address and length are little-endian: bytes 00 10 00 00 give 0x1000. The top byte is
        // made unsigned before shifting, as a value of 0x80 or more would not fit a signed int.
        headerAddress_ = static_cast<std::uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16)) |
                         (static_cast<std::uint32_t>(data[3]) << 24);
        headerLength_ = static_cast<std::uint32_t>(data[4] | (data[5] << 8) | (data[6] << 16)) |
                        (static_cast<std::uint32_t>(data[7]) << 24);
        headerForWrite_ = index == 0x01;
    } else if (value == 0x8C && length >= 1) {
        aux[index & 0xFF] = data[0];
    }
    return 1;
}

int TestDevice::HandleBulkOut(const std::uint8_t* data, std::int32_t length) {
    TransferRecord record{TransferKind::BulkOut, 0, 0, static_cast<std::uint32_t>(length), 0,
                          std::vector<std::uint8_t>(data, data + length)};
    if (!isOpen || ShouldFail(TransferKind::BulkOut)) {
        transfers.push_back(record);
        return 0;
    }
    record.result = 1;
    if (headerForWrite_) {
        // The header stays in force until another replaces it and its address does not advance, so
        // two bulk writes after one header are logged at the same address.
        memoryWrites.push_back({headerAddress_, record.data});
    }
    transfers.push_back(std::move(record));
    return 1;
}

int TestDevice::HandleBulkIn(std::uint8_t* buffer, std::int32_t length) {
    TransferRecord record{TransferKind::BulkIn, 0, 0, static_cast<std::uint32_t>(length), 0, {}};
    if (!isOpen || ShouldFail(TransferKind::BulkIn)) {
        transfers.push_back(record);
        return 0;
    }
    int result = 1;
    if (onBulkRead) {
        result = onBulkRead(buffer, length);
    } else {
        // A limit of 0 or more caps the bytes filled while the call still succeeds: length 512
        // with limit 100 leaves the last 412 bytes untouched. A negative limit means no cap.
        const std::size_t wanted = bulkReadLimit >= 0 ? std::min(length, bulkReadLimit) : length;
        for (std::size_t i = 0; i < wanted; ++i) {
            // The read position carries over between calls, and reading past the end of the image
            // yields zeros.
            buffer[i] = imageReadPosition < imageData.size() ? imageData[imageReadPosition++] : 0;
        }
    }
    record.result = result ? 1 : 0;
    transfers.push_back(record);
    return record.result;
}

int TestDevice::HandleEvent(std::uint8_t* buffer, std::int32_t size) {
    TransferRecord record{TransferKind::Event, 0, 0, static_cast<std::uint32_t>(size), 0, {}};
    // An injected failure is decided before the queue is touched, so the pending event remains for
    // the next call.
    if (!isOpen || ShouldFail(TransferKind::Event) || events.empty()) {
        transfers.push_back(record);
        return 0;
    }
    const auto event = events.front();
    events.pop_front();
    // A small buffer receives a truncated event, while the log keeps the whole one.
    std::memcpy(buffer, event.data(), std::min<std::size_t>(event.size(), static_cast<std::size_t>(size)));
    record.result = 1;
    record.data = event;
    transfers.push_back(record);
    return 1;
}
