// The simulated motor and carriage: runs made of an acceleration through a
// slope table, constant-speed microsteps and the deceleration back through the
// table; step modes, prescaler, direction, the home stop and the end of travel.
#include <algorithm>
#include <cmath>

#include "simulator/sim_device.h"

namespace {

constexpr std::uint32_t kDramBase = 0x10000000;
constexpr std::uint32_t kMaxSlopeEntries = 8192;

// Microsteps per full step of a step-mode code (register 0xA0 fields).
std::uint32_t MicrostepsOf(std::uint32_t code, bool sixteen) {
    switch (code) {
        case 0: return 1;
        case 1: return 2;
        case 2: return 4;
        case 3: return sixteen ? 16 : 8;
        default: return 16;
    }
}

}  // namespace

double SimDevice::TickUs() const {
    static constexpr std::array<double, 8> kClockMHz = {24, 30, 40, 48, 60, 80, 80, 80};
    return 12.0 / kClockMHz[(registers_[0x0B] >> 5) & 0x07];
}

std::uint32_t SimDevice::Prescaler() const {
    const std::uint32_t code = registers_[0x1C] & 0x07;
    return 1u << std::min<std::uint32_t>(code, 5);
}

SimDevice::Slope SimDevice::ReadSlope(bool feed, bool checkLength) {
    static constexpr std::array<std::uint16_t, 3> kScanLengths = {0xA4, 0xAA, 0xAC};
    static constexpr std::array<std::uint16_t, 2> kFeedLengths = {0xAE, 0xB0};
    Slope slope;
    const std::uint32_t code = feed ? (registers_[0xA0] >> 3) & 0x07 : registers_[0xA0] & 0x07;
    slope.microstepsPerStep = MicrostepsOf(code, (registers_[0x37] & 0x20) != 0);
    if (checkLength) {
        bool bad = false;
        const std::uint16_t* first = feed ? kFeedLengths.data() : kScanLengths.data();
        const std::size_t count = feed ? kFeedLengths.size() : kScanLengths.size();
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t length = Reg(first[i], 2);
            bad = bad || length == 0 || length % 4 != 0 || length > kMaxSlopeEntries;
        }
        if (bad) {
            ++violations_.slopeLength;
        }
    }
    std::uint32_t length = Reg(feed ? 0xAE : 0xA4, 2);
    length = std::clamp<std::uint32_t>(length, 1, kMaxSlopeEntries);
    const std::uint32_t address = feed ? 0x1000C000 : 0x10000000;
    slope.entries.resize(length);
    for (std::uint32_t i = 0; i < length; ++i) {
        const std::size_t at = address - kDramBase + 2 * i;
        const std::uint16_t entry = static_cast<std::uint16_t>(dram_[at] | (dram_[at + 1] << 8));
        slope.entries[i] = std::max<std::uint16_t>(entry, 1);
    }
    return slope;
}

double SimDevice::SlopeTicks(const Slope& slope) const {
    double sum = 0.0;
    for (const std::uint16_t entry : slope.entries) {
        sum += entry;
    }
    return sum * Prescaler();
}

std::int64_t SimDevice::ClampTravel(std::int64_t from, std::int64_t to, bool homeStop) {
    const std::int64_t end = static_cast<std::int64_t>(kSimTravelSteps) * kSimSubsteps;
    if (to < 0) {
        // The home stop ends the run at the sensor; without it the carriage
        // runs into the frame at home.
        if (!homeStop) {
            ++violations_.endOfTravel;
        }
        return 0;
    }
    if (to > end) {
        ++violations_.endOfTravel;
        return end;
    }
    (void)from;
    return to;
}

void SimDevice::UpdateRun() {
    if (!run_.active) {
        return;
    }
    // Fast timing: a move ends after its polls; a moving scan's run ends with
    // its last line handed out (or the scan's end), the deceleration taking
    // no longer than the host's own work in between.
    const bool scanDone = run_.scan && (!scan_.active ||
                                        scan_.bytesHanded >= static_cast<std::uint64_t>(scan_.geometry.lines) *
                                                                 scan_.geometry.rawLineBytes);
    const bool done = options_.realTiming ? NowUs() >= run_.startUs + run_.durationUs
                                          : run_.pollsLeft <= 0 || scanDone;
    if (done) {
        position_ = run_.endPosition;
        run_.active = false;
    }
}

void SimDevice::Start() {
    UpdateRun();
    if (run_.active) {
        ++violations_.startWhileRunning;
        return;
    }
    if (registers_[0x01] & 0x01) {
        StartScan();
    } else {
        StartMove();
    }
}

void SimDevice::StartMove() {
    if (!(registers_[0x02] & 0x10)) {
        return;  // motor not enabled: nothing runs
    }
    const bool feedPhase = (registers_[0x02] & 0x08) != 0;
    const Slope slope = ReadSlope(feedPhase, true);
    const std::uint64_t constant = Reg(0x3D, 3) & 0xFFFFF;
    const std::uint64_t length = slope.entries.size();
    const std::uint64_t microsteps = 2 * length + constant;
    const std::int64_t distance =
        static_cast<std::int64_t>(microsteps * kSimSubsteps / slope.microstepsPerStep);
    const bool towardsHome = (registers_[0x02] & 0x04) != 0;
    const bool homeStop = towardsHome && (registers_[0x3A] & 0x04) != 0;
    const std::int64_t target = towardsHome ? position_ - distance : position_ + distance;
    const std::int64_t end = ClampTravel(position_, target, homeStop);

    double ticks = 2.0 * SlopeTicks(slope) +
                   static_cast<double>(constant) * slope.entries.back() * Prescaler();
    if (distance > 0 && end != target) {
        ticks *= static_cast<double>(std::llabs(end - position_)) / static_cast<double>(distance);
    }
    run_.active = true;
    run_.scan = false;
    run_.startPosition = position_;
    run_.endPosition = end;
    run_.startUs = NowUs();
    run_.durationUs = ticks * TickUs();
    run_.pollsLeft = kSimFastPolls;
}
