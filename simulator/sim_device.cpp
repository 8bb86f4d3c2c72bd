// The simulated controller's USB protocol: register reads and writes in two
// banks, the status registers, auxiliary settings, the front end reached
// through registers 0x51/0x5D/0x5E, transfer headers with memory writes and
// image reads, and the button's interrupt endpoint.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "simulator/sim_device.h"

namespace {

// Answers the host's control, bulk and event transfers out of a register array, gamma tables and
// controller memory. Control writes drive the rest: some registers start a run, end a scan or
// latch a front-end value, and a header request describes the one bulk transfer that follows it.
// Bulk reads hand out scan lines made on demand, while status reads report the run and the bytes
// that are ready. The methods called from outside take the recursive mutex themselves; private
// helpers count on their caller holding it.
constexpr std::uint16_t kVendorId = 0x2E5A;
constexpr std::uint16_t kProductId = 0xD041;
constexpr std::uint8_t kAcknowledge = 0x55;
constexpr std::uint32_t kGammaBase = 0x01000000;
// Three channels of 256 entries, two bytes each.
constexpr std::uint32_t kGammaBytes = 3 * 512;
constexpr std::uint32_t kDramBase = 0x10000000;
constexpr std::uint32_t kDramBytes = 0x200000;
constexpr double kBulkBytesPerUs = 40.0;  // USB 2.0 high-speed bulk, about 40 MB/s
// One minute in microseconds, the longest a bulk read waits for lines.
constexpr double kTransferLimitUs = 60.0e6;

double SteadyUs() {
    using namespace std::chrono;
    return static_cast<double>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

SimDevice::SimDevice(std::shared_ptr<const SimPage> page, const SimOptions& options)
    : page_(std::move(page)),
      options_(options),
      rng_(options.seed ^ 0x9E3779B97F4A7C15ull),
      clockOriginUs_(SteadyUs()),
      dram_(kDramBytes, 0) {
    // Runs before the start position is set; with no run active yet it leaves position_ alone.
    PowerUp();
    faults_ = options_.faults;
    // Fractions below 1/16 step are cut off: 100.55 steps become 1608 units. The clamp then keeps
    // the carriage between home and 163200 units (10200 steps).
    position_ = static_cast<std::int64_t>(options.startSteps * kSimSubsteps);
    position_ = std::clamp<std::int64_t>(position_, 0,
                                         static_cast<std::int64_t>(kSimTravelSteps) * kSimSubsteps);
}

// Clears registers, front end, memory, queued events, the scan and the transfer header, and leaves
// the device closed. The fault list, transfer counts, violations and last scan geometry survive.
void SimDevice::PowerUp() {
    // The carriage stops where it is: at the end of a run in fast timing (runs
    // have no pace there), part of the way in real timing.
    if (run_.active) {
        // A run from 0 to 1600 units lasting 4 s and cut off after 1 s gives 0.25, so the carriage
        // stops at 400. This must happen before run_ is reset below.
        const double done = options_.realTiming && run_.durationUs > 0.0
                                ? std::clamp((NowUs() - run_.startUs) / run_.durationUs, 0.0, 1.0)
                                : 1.0;
        position_ = run_.startPosition +
                    static_cast<std::int64_t>(done * static_cast<double>(run_.endPosition - run_.startPosition));
    }
    run_ = Run{};
    scan_ = Scan{};
    open_ = false;
    registers_.fill(0);
    afe_.fill(0);
    aux_.fill(0);
    // Power-on gamma tables pass samples through unchanged.
    for (auto& table : gamma_) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            // Entry 0 is 256 and entry 254 is 65280; entry 255 would be 65536, which does not fit
            // in 16 bits, hence the special case.
            table[i] = i == 255 ? 0xFFFF : static_cast<std::uint16_t>((i + 1) * 256);
        }
    }
    std::fill(dram_.begin(), dram_.end(), std::uint8_t{0});
    events_.clear();
    headerValid_ = false;
    headerForWrite_ = false;
    headerAddress_ = 0;
    headerLength_ = 0;
}

double SimDevice::NowUs() const { return SteadyUs() - clockOriginUs_; }

std::uint32_t SimDevice::Reg(std::uint16_t reg, int bytes) const {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        // The lowest register holds the most significant byte: 0x12 followed by 0x34 reads as
        // 0x1234. Register numbers wrap within the 512 entries.
        value = (value << 8) | registers_[(reg + i) & 0x1FF];
    }
    return value;
}

// --- USB ---------------------------------------------------------------------

int SimDevice::Open(std::uint16_t vendorId, std::uint16_t productId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (vendorId != kVendorId || productId != kProductId) {
        return 0;
    }
    open_ = true;
    return 1;
}

// Registers, memory, the run and the scan stay as they are; only the header is dropped, so a bulk
// transfer after reopening needs a new one.
void SimDevice::Close() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    open_ = false;
    headerValid_ = false;
}

bool SimDevice::IsOpen() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return open_;
}

int SimDevice::ControlIn(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                         std::uint8_t* buffer) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!open_ || !buffer) {
        return 0;
    }
    // The low byte is the request and the high byte the register bank, 0 or 1.
    if ((value & 0xFF) != 0x8E || (value >> 8) > 1) {
        ++violations_.malformed;
        return 0;
    }
    // Discovery probe.
    if (index == 0 && value == 0x8E && length == 1) {
        buffer[0] = kAcknowledge;
        return 1;
    }
    if ((index & 0xFF) != 0x22 || (length != 2 && length != 5)) {
        ++violations_.malformed;
        return 0;
    }
    // The bank comes from value and the register number from the high byte of index. Value 0x18E
    // with index 0x0222 and length 5 reads registers 0x102 to 0x105, followed by the acknowledge
    // byte.
    const std::uint16_t first = static_cast<std::uint16_t>(((value & 0x100) | (index >> 8)));
    const int count = length - 1;
    for (int i = 0; i < count; ++i) {
        const std::uint16_t reg = static_cast<std::uint16_t>((first + i) & 0x1FF);
        std::uint8_t byte = registers_[reg];
        if (reg == 0x101) {
            // Computed at the moment of reading. In fast timing the read also counts towards the
            // end of a run, so polling is what moves the run on.
            byte = StatusByte(true);
        } else if (reg >= 0x102 && reg <= 0x105) {
            const std::uint32_t available = AvailableBytes();
            // Register 0x102 carries the top byte and 0x105 the lowest: 76800 bytes (0x00012C00)
            // read as 00 01 2C 00.
            byte = static_cast<std::uint8_t>(available >> (8 * (0x105 - reg)));
        }
        buffer[i] = byte;
    }
    buffer[count] = kAcknowledge;
    return 1;
}

int SimDevice::ControlOut(std::uint16_t value, std::uint16_t index, std::uint16_t length,
                          const std::uint8_t* data) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!open_ || (length > 0 && !data)) {
        return 0;
    }
    if ((value & 0xFF) == 0x83 && (value >> 8) <= 1 && index == 0) {
        // A batch is made of register and value pairs, from 1 to 32 of them; a bad length is
        // refused before any register changes.
        if (length == 0 || length % 2 != 0 || length > 64) {
            ++violations_.writeBatch;
            return 0;
        }
        const std::uint16_t bank = value & 0x100;
        for (std::uint16_t i = 0; i < length; i += 2) {
            // Pairs take effect in the order sent, which matters because some registers act on
            // what earlier pairs stored.
            WriteRegister(static_cast<std::uint16_t>(bank | data[i]), data[i + 1]);
        }
        return 1;
    }
    if (value == 0x82 && (index == 0 || index == 1) && length == 8) {
        std::uint32_t address = 0;
        std::uint32_t count = 0;
        // Both numbers arrive with their lowest byte first, so the loop starts at the last byte:
        // 00 00 00 10 gives address 0x10000000.
        for (int i = 3; i >= 0; --i) {
            address = (address << 8) | data[i];
            count = (count << 8) | data[4 + i];
        }
        headerValid_ = true;
        headerForWrite_ = index == 1;
        headerAddress_ = address;
        headerLength_ = count;
        // A read header with another address counts as a violation but is still accepted.
        if (!headerForWrite_ && address != kDramBase) {
            ++violations_.malformed;
        }
        return 1;
    }
    if (value == 0x8C && length == 1) {
        aux_[index & 0xFF] = data[0];
        return 1;
    }
    ++violations_.malformed;
    return 0;
}

void SimDevice::WriteRegister(std::uint16_t reg, std::uint8_t value) {
    if (reg >= 0x101 && reg <= 0x105) {
        return;  // read-only status
    }
    registers_[reg] = value;
    if (reg == 0x5E) {
        // Writing 0x5E is what latches the value, so 0x51 (which entry) and 0x5D (high byte) must
        // be written before it. With 0x51 = 2, 0x5D = 0x01 and 0x5E = 0x80, entry 2 becomes
        // 0x0180.
        afe_[registers_[0x51] & 0x3F] =
            static_cast<std::uint16_t>((registers_[0x5D] << 8) | registers_[0x5E]);
    } else if (reg == 0x0F && value == 0xFF) {
        // The start happens inside this write; pairs later in the same batch are stored only after
        // it.
        Start();
    } else if (reg == 0x01 && !(value & 0x01) && scan_.active) {
        EndScan();
    }
}

int SimDevice::BulkOut(const std::uint8_t* data, std::int32_t length) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return BulkOutPart(data, length, length) >= 0 ? 1 : 0;
}

std::int32_t SimDevice::BulkOutPart(const std::uint8_t* data, std::int32_t length,
                                    std::int32_t part) {
    if (!open_ || length < 0 || (length > 0 && !data)) {
        return -1;
    }
    // The header must announce a write of exactly this length. It is used up whether the transfer
    // is accepted or refused, so each write needs its own.
    if (!headerValid_ || !headerForWrite_ || static_cast<std::uint32_t>(length) != headerLength_) {
        ++violations_.malformed;
        headerValid_ = false;
        return -1;
    }
    headerValid_ = false;
    const std::uint64_t address = headerAddress_;
    const std::uint64_t end = address + static_cast<std::uint64_t>(length);
    // A short write stores only the bytes that arrived.
    const std::uint64_t stored = address + static_cast<std::uint64_t>(part);
    // The range check covers the whole announced length, even when only part of it arrives.
    if (address >= kGammaBase && end <= kGammaBase + kGammaBytes) {
        for (std::uint64_t a = address; a < stored; ++a) {
            const std::uint64_t offset = a - kGammaBase;
            const std::size_t table = static_cast<std::size_t>(offset / 512);
            const std::size_t entry = static_cast<std::size_t>((offset % 512) / 2);
            std::uint16_t& word = gamma_[table][entry];
            const std::uint8_t byte = data[a - address];
            // Even offsets set the low byte and odd ones the high byte, leaving the other half
            // alone. Offset 515 is table 1, entry 1, high byte.
            word = (offset % 2 == 0) ? static_cast<std::uint16_t>((word & 0xFF00) | byte)
                                     : static_cast<std::uint16_t>((word & 0x00FF) | (byte << 8));
        }
    } else if (address >= kDramBase && end <= static_cast<std::uint64_t>(kDramBase) + kDramBytes) {
        std::memcpy(dram_.data() + (address - kDramBase), data, static_cast<std::size_t>(part));
    } else {
        ++violations_.malformed;
        return -1;
    }
    if (options_.realTiming) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(static_cast<std::int64_t>(part / kBulkBytesPerUs)));
    }
    return part;
}

int SimDevice::BulkIn(std::uint8_t* buffer, std::int32_t length) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    return BulkInPart(lock, buffer, length, length) >= 0 ? 1 : 0;
}

// `lock` holds mutex_ once; it is released while the read waits for lines.
std::int32_t SimDevice::BulkInPart(std::unique_lock<std::recursive_mutex>& lock,
                                   std::uint8_t* buffer, std::int32_t length, std::int32_t part) {
    if (!open_ || length < 0 || (length > 0 && !buffer)) {
        return -1;
    }
    if (!headerValid_ || headerForWrite_ || static_cast<std::uint32_t>(length) != headerLength_) {
        ++violations_.malformed;
    }
    headerValid_ = false;
    // A short read hands out only `part` bytes; the rest stay for the next read.
    const std::uint64_t want = static_cast<std::uint64_t>(part);
    // The full length has to fit in what the scan has left, whether or not those lines are made
    // yet. With 10 lines of 300 bytes and 2700 handed out, a read of 300 passes and one of 301 is
    // refused.
    if (!scan_.active ||
        scan_.bytesHanded + static_cast<std::uint64_t>(length) >
            static_cast<std::uint64_t>(scan_.geometry.lines) * scan_.geometry.rawLineBytes) {
        ++violations_.readWithoutData;
        return -1;
    }
    // Real timing: wait until the lines have been made, as a bulk read would.
    const double begin = NowUs();
    while (options_.realTiming &&
           static_cast<std::uint64_t>(LinesReady(scan_)) * scan_.geometry.rawLineBytes <
               scan_.bytesHanded + want) {
        if (NowUs() - begin > kTransferLimitUs) {
            return -1;
        }
        // Released during the sleep so that another thread can still write registers or close the
        // device. The scan may have ended meanwhile, which is why it is checked again after
        // locking.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
        if (!scan_.active) {
            return -1;
        }
    }
    std::uint64_t copied = 0;
    while (copied < want) {
        // pending holds one line at a time and is refilled once used up. With 300-byte lines, a
        // read of 450 takes 300 and then 150, and the next read begins with the 150 left over.
        if (scan_.pendingRead == scan_.pending.size()) {
            scan_.pending.clear();
            scan_.pendingRead = 0;
            MakeLine(scan_);
        }
        const std::uint64_t take =
            std::min<std::uint64_t>(want - copied, scan_.pending.size() - scan_.pendingRead);
        std::memcpy(buffer + copied, scan_.pending.data() + scan_.pendingRead,
                    static_cast<std::size_t>(take));
        scan_.pendingRead += static_cast<std::size_t>(take);
        copied += take;
    }
    scan_.bytesHanded += want;
    if (options_.realTiming) {
        // The transfer time is spent without the lock, since the state is already up to date.
        lock.unlock();
        std::this_thread::sleep_for(
            std::chrono::microseconds(static_cast<std::int64_t>(want / kBulkBytesPerUs)));
    }
    return part;
}

int SimDevice::WaitEvent(std::uint8_t* buffer, std::int32_t size) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    if (!open_ || size <= 0 || !buffer) {
        return 0;
    }
    // Another process presses the button by creating the watched file; its
    // first number is the event code (1 when it holds none). It is removed.
    if (!options_.buttonFile.empty()) {
        if (std::FILE* file = std::fopen(options_.buttonFile.c_str(), "r")) {
            unsigned code = 1;
            // A code of 0 or above 255 also counts as 1, because an event is a single byte.
            if (std::fscanf(file, "%u", &code) != 1 || code == 0 || code > 0xFF) {
                code = 1;
            }
            std::fclose(file);
            std::remove(options_.buttonFile.c_str());
            // Queued behind presses already waiting; each call hands out one event, oldest first.
            events_.push_back(static_cast<std::uint8_t>(code));
        }
    }
    if (events_.empty()) {
        if (options_.realTiming) {
            // Real timing pauses 50 ms without the lock before reporting no event, so a polling
            // host does not spin; fast timing returns at once.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }
    std::memset(buffer, 0, static_cast<std::size_t>(size));
    buffer[0] = events_.front();
    events_.pop_front();
    return 1;
}

// --- Status ------------------------------------------------------------------

std::uint8_t SimDevice::StatusByte(bool countPoll) {
    UpdateRun();
    if (countPoll && run_.active && !options_.realTiming) {
        --run_.pollsLeft;  // fast timing: the run ends at the poll after its last busy one
    }
    std::uint8_t status = 0;
    if (run_.active) {
        status |= 0x01;
    }
    if (LampLit()) {
        status |= 0x04;
    }
    // Home is reported only at rest and at exactly position 0; 1/16 step away already clears it.
    if (!run_.active && position_ == 0) {
        status |= 0x08;
    }
    if (scan_.active) {
        if (AvailableBytes() > 0) {
            // 0x10 means bytes are ready. 0x40 means the scan has neither made nor handed out
            // anything; once reading has begun and caught up, both bits are clear.
            status |= 0x10;
        } else if (scan_.bytesHanded == 0) {
            status |= 0x40;
        }
    }
    return status;
}

std::uint32_t SimDevice::AvailableBytes() {
    if (!scan_.active) {
        return 0;
    }
    const std::uint64_t made =
        static_cast<std::uint64_t>(LinesReady(scan_)) * scan_.geometry.rawLineBytes;
    // With 5 lines of 300 bytes ready and 1000 bytes handed out, 500 are left. The comparison
    // keeps the unsigned subtraction from wrapping when more was handed out than counts as ready.
    const std::uint64_t left = made > scan_.bytesHanded ? made - scan_.bytesHanded : 0;
    // Capped because the count is reported through four 8-bit registers.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 0xFFFFFFFFu));
}

// --- Test hooks ----------------------------------------------------------------

void SimDevice::PressButton(std::uint8_t eventCode) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    events_.push_back(eventCode);
}

SimViolations SimDevice::Violations() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return violations_;
}

void SimDevice::ClearViolations() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    violations_ = SimViolations{};
}

double SimDevice::CarriageSteps() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return static_cast<double>(position_) / kSimSubsteps;
}

void SimDevice::SetCarriageSteps(double steps) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The run is dropped first; if it stayed active, PowerUp() would work out the position from
    // the run's own start and end and overwrite this one.
    run_.active = false;
    position_ = std::clamp<std::int64_t>(static_cast<std::int64_t>(steps * kSimSubsteps), 0,
                                         static_cast<std::int64_t>(kSimTravelSteps) * kSimSubsteps);
}

// Unlike a status read, asking here takes nothing from pollsLeft.
bool SimDevice::MotorRunning() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    UpdateRun();
    return run_.active;
}

// StatusByte() calls this with the mutex already held, which works only because the mutex is
// recursive.
bool SimDevice::LampLit() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return (registers_[0x03] & 0x10) != 0;
}

// Gives the stored byte, not the live status and byte counts that ControlIn() computes for 0x101
// to 0x105.
std::uint8_t SimDevice::Register(std::uint16_t reg) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return registers_[reg & 0x1FF];
}

std::uint16_t SimDevice::AfeRegister(int reg) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Out-of-range numbers wrap instead of failing: 64 reads entry 0.
    return afe_[static_cast<std::size_t>(reg) & 0x3F];
}

std::uint8_t SimDevice::AuxSetting(int setting) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return aux_[static_cast<std::size_t>(setting) & 0xFF];
}

std::uint16_t SimDevice::GammaEntry(int table, int index) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return gamma_[static_cast<std::size_t>(table) % 3][static_cast<std::size_t>(index) & 0xFF];
}

std::vector<std::uint8_t> SimDevice::Memory(std::uint32_t address, std::uint32_t length) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<std::uint8_t> bytes(length, 0);
    for (std::uint32_t i = 0; i < length; ++i) {
        // Added in 64 bits so that a range reaching past 0xFFFFFFFF does not wrap round to low
        // addresses.
        const std::uint64_t a = static_cast<std::uint64_t>(address) + i;
        if (a >= kDramBase && a < static_cast<std::uint64_t>(kDramBase) + kDramBytes) {
            bytes[i] = dram_[static_cast<std::size_t>(a - kDramBase)];
        } else if (a >= kGammaBase && a < kGammaBase + kGammaBytes) {
            const std::uint64_t offset = a - kGammaBase;
            const std::uint16_t word = gamma_[offset / 512][(offset % 512) / 2];
            bytes[i] = static_cast<std::uint8_t>(offset % 2 == 0 ? word & 0xFF : word >> 8);
        }
    }
    return bytes;
}

SimScanGeometry SimDevice::LastScan() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return lastScan_;
}

double SimDevice::LinePosition(std::uint32_t line) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const double substeps = static_cast<double>(scan_.firstPosition) +
                            scan_.direction * (line + 0.5) * scan_.substepsPerLine;
    return substeps / kSimSubsteps;
}

std::uint64_t SimDevice::PendingImageBytes() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!scan_.active) {
        return 0;
    }
    // Counts lines not made yet too, unlike AvailableBytes(). BulkInPart() refuses reads beyond
    // the scan's total, which keeps this from going below zero.
    return static_cast<std::uint64_t>(scan_.geometry.lines) * scan_.geometry.rawLineBytes -
           scan_.bytesHanded;
}

// Forgets what was derived from the old page: the drawn row, the key that lets a plan be reused,
// and the inputs of the last line. Without this, later lines could repeat the old page's content.
// Carriage, registers and bytes already waiting in pending stay.
void SimDevice::SetPage(std::shared_ptr<const SimPage> page) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    page_ = std::move(page);
    pageRowDrawn_ = -1;
    planKey_.reset();
    scan_.lineInputs.reset();
}
