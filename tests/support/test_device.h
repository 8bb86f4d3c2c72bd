// In-process test device: a scriptable stand-in for the scanner that records
// every transfer and decodes the controller protocol (registers, memory,
// auxiliary settings, front-end writes) so tests can check what the library
// sent. Installed with Usb_InstallTestDevice as the transport's backend; it is
// test code and not part of the library.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "transport/backend.h"

enum class TransferKind { Open, Close, ControlIn, ControlOut, BulkOut, BulkIn, Event };

struct TransferRecord {
    TransferKind kind;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint32_t length = 0;
    int result = 0;
    std::vector<std::uint8_t> data;  // bytes sent, or bytes returned for reads
    UsbStatus status = UsbStatus::Ok;  // as reported to the transport (never Short)
    std::int32_t moved = 0;            // bytes the transfer moved
};

struct MemoryWrite {
    std::uint32_t address;
    std::vector<std::uint8_t> data;
};

class TestDevice {
public:
    // --- What the device answers ---
    bool present = true;                  // Usb_OpenDevice finds it
    bool probeFails = false;              // the discovery probe read fails
    std::uint16_t vendorId = 0x2E5A;
    std::uint16_t productId = 0xD041;
    std::uint8_t acknowledge = 0x55;      // last byte of every register read

    // Scripted register reads: each read of the register takes the next answer
    // (data bytes without the acknowledgement); the last answer repeats.
    // Without a script a 1-byte read returns the last value written (status
    // register 0x101 returns 0x08: idle, at home) and wider reads return zeros.
    void ScriptRegister(std::uint16_t reg, std::vector<std::vector<std::uint8_t>> answers);
    void ScriptRegister8(std::uint16_t reg, std::vector<std::uint8_t> values);
    // Overrides every control read when set; returns the transfer result.
    std::function<int(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                      std::uint8_t* buffer)>
        onControlRead;

    // Image data handed out by bulk reads, in order, however reads divide it.
    // When exhausted, reads return zeros. onBulkRead overrides when set.
    std::vector<std::uint8_t> imageData;
    std::size_t imageReadPosition = 0;
    std::function<int(std::uint8_t* buffer, std::int32_t length)> onBulkRead;
    // Bytes actually moved by a bulk read (short transfers); -1 = all.
    // The front end fails a read that moves fewer bytes than asked.
    std::int32_t bulkReadLimit = -1;

    // Device events (button); each wait takes one. Empty: time-out.
    std::deque<std::vector<std::uint8_t>> events;

    // Fault injection: the nth (1-based) transfer of a kind fails, counted from
    // the device's creation (ClearRecord does not restart the count).
    // The status says how: Failed, Timeout or NoDevice (the transfer does not
    // happen), or Short (it happens but moves half the bytes, rounded down;
    // a short write is not recorded as a memory write; a short event is none).
    void FailNth(TransferKind kind, int n, UsbStatus status = UsbStatus::Failed);
    // The kth (1-based) transfer of a kind from now on fails.
    void FailNext(TransferKind kind, int k, UsbStatus status = UsbStatus::Failed);
    // Every transfer of a kind from the nth on fails.
    void FailFrom(TransferKind kind, int n, UsbStatus status = UsbStatus::Failed);

    // --- What the library sent ---
    std::vector<TransferRecord> transfers;
    std::array<std::uint8_t, 512> registers{};     // last value written per register
    std::vector<std::pair<std::uint16_t, std::uint8_t>> registerWrites;  // in order
    std::array<int, 512> registerWriteCount{};
    std::array<std::uint8_t, 256> aux{};
    std::array<std::uint16_t, 256> afe{};
    std::vector<std::pair<std::uint8_t, std::uint16_t>> afeWrites;  // in order
    std::vector<MemoryWrite> memoryWrites;
    int openCount = 0;
    int closeCount = 0;
    bool isOpen = false;

    // Values written to one register, in order.
    std::vector<std::uint8_t> WritesTo(std::uint16_t reg) const;
    // Multi-byte register value from the written registers, high byte first.
    std::uint32_t RegisterValue(std::uint16_t reg, int bytes) const;
    // Transfers of one kind, in order.
    std::vector<TransferRecord> OfKind(TransferKind kind) const;
    int Count(TransferKind kind) const;
    // The last memory write to an address (empty when none).
    std::vector<std::uint8_t> LastMemoryWrite(std::uint32_t address) const;
    // Forgets the record of transfers and writes (not the scripts).
    void ClearRecord();

    // --- Called by the transport ---
    UsbStatus HandleOpen();
    void HandleClose();
    UsbOutcome HandleControlIn(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                               std::uint8_t* buffer);
    UsbOutcome HandleControlOut(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                                const std::uint8_t* data);
    UsbOutcome HandleBulkOut(const std::uint8_t* data, std::int32_t length);
    UsbOutcome HandleBulkIn(std::uint8_t* buffer, std::int32_t length);
    UsbOutcome HandleEvent(std::uint8_t* buffer, std::int32_t size);

private:
    // The fault injected into this transfer of a kind, if any; counts it.
    std::optional<UsbStatus> Fault(TransferKind kind);
    std::map<std::uint16_t, std::deque<std::vector<std::uint8_t>>> readScripts_;
    std::map<TransferKind, int> seen_;
    std::map<TransferKind, std::vector<std::pair<int, UsbStatus>>> failNth_;
    std::map<TransferKind, std::pair<int, UsbStatus>> failFrom_;
    std::uint32_t headerAddress_ = 0;
    std::uint32_t headerLength_ = 0;
    bool headerForWrite_ = false;
    std::uint8_t afeRegister_ = 0;
    std::uint8_t afeHigh_ = 0;
};

// Installs a test device in place of every backend (nullptr removes it),
// through Usb_InstallBackend. The device must outlive its installation.
void Usb_InstallTestDevice(TestDevice* device);
