// The simulated scanner at the USB protocol level: registers in two banks
// with the acknowledgement byte, status registers, front end and auxiliary
// settings, transfer headers with memory writes, the button, motor runs with
// their step modes and home stop, and the protocol violations it counts.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "simulator/sim_device.h"
#include "support/white_page.h"

namespace {

using Pairs = std::vector<std::pair<std::uint16_t, std::uint8_t>>;

class SimProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        device = std::make_unique<SimDevice>(Test_WhitePixelPage(), SimOptions{});
        ASSERT_EQ(device->Open(0x2E5A, 0xD041), 1);
    }

    // One write batch per bank, as register pairs.
    int Write(const Pairs& pairs) {
        int ok = 1;
        for (std::uint16_t bank : {0x000, 0x100}) {
            std::vector<std::uint8_t> bytes;
            for (const auto& [reg, value] : pairs) {
                if ((reg & 0x100) == bank) {
                    bytes.push_back(static_cast<std::uint8_t>(reg & 0xFF));
                    bytes.push_back(value);
                }
            }
            if (!bytes.empty()) {
                ok &= device->ControlOut(static_cast<std::uint16_t>(0x83 | bank), 0x00,
                                         static_cast<std::uint16_t>(bytes.size()), bytes.data());
            }
        }
        return ok;
    }
    void Write16(std::uint16_t reg, std::uint16_t value) {
        ASSERT_EQ(Write({{reg, static_cast<std::uint8_t>(value >> 8)},
                         {static_cast<std::uint16_t>(reg + 1), static_cast<std::uint8_t>(value)}}),
                  1);
    }
    void Write24(std::uint16_t reg, std::uint32_t value) {
        ASSERT_EQ(Write({{reg, static_cast<std::uint8_t>(value >> 16)},
                         {static_cast<std::uint16_t>(reg + 1), static_cast<std::uint8_t>(value >> 8)},
                         {static_cast<std::uint16_t>(reg + 2), static_cast<std::uint8_t>(value)}}),
                  1);
    }
    // Register read of n data bytes; the answer with its acknowledgement.
    std::vector<std::uint8_t> Read(std::uint16_t reg, int n) {
        std::vector<std::uint8_t> answer(static_cast<std::size_t>(n) + 1, 0);
        const std::uint16_t value = static_cast<std::uint16_t>(0x8E | (reg & 0x100));
        const std::uint16_t index = static_cast<std::uint16_t>(0x22 | ((reg & 0xFF) << 8));
        if (!device->ControlIn(value, index, static_cast<std::uint16_t>(n + 1), answer.data())) {
            answer.clear();
        }
        return answer;
    }
    std::uint8_t Status() {
        const auto answer = Read(0x101, 1);
        return answer.empty() ? 0xFF : answer[0];
    }
    int Header(std::uint16_t index, std::uint32_t address, std::uint32_t length) {
        std::array<std::uint8_t, 8> header{};
        for (int i = 0; i < 4; ++i) {
            header[i] = static_cast<std::uint8_t>(address >> (8 * i));
            header[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
        }
        return device->ControlOut(0x82, index, 8, header.data());
    }
    int WriteMemory(std::uint32_t address, const std::vector<std::uint8_t>& data) {
        if (!Header(0x01, address, static_cast<std::uint32_t>(data.size()))) {
            return 0;
        }
        return device->BulkOut(data.data(), static_cast<std::int32_t>(data.size()));
    }
    // A slope of `count` equal entries at one of the slope addresses.
    void WriteSlope(std::uint32_t address, std::uint16_t lengthRegister, std::uint16_t count,
                    std::uint16_t entry = 1000) {
        std::vector<std::uint8_t> bytes;
        for (std::uint16_t i = 0; i < count; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(entry));
            bytes.push_back(static_cast<std::uint8_t>(entry >> 8));
        }
        ASSERT_EQ(WriteMemory(address, bytes), 1);
        Write16(lengthRegister, count);
    }
    // A feed-phase run of `microsteps` constant microsteps with feed code `code`.
    void ProgramRun(std::uint8_t code, std::uint32_t microsteps, bool towardsHome, bool homeStop) {
        WriteSlope(0x1000C000, 0xAE, 8);
        WriteSlope(0x10010000, 0xB0, 8);
        const std::uint8_t control = static_cast<std::uint8_t>(0x18 | (towardsHome ? 0x04 : 0x00));
        ASSERT_EQ(Write({{0x0B, 0x6C},
                         {0xA0, static_cast<std::uint8_t>(code << 3)},
                         {0x02, control},
                         {0x3A, static_cast<std::uint8_t>(homeStop ? 0x04 : 0x00)}}),
                  1);
        Write24(0x3D, microsteps);
    }
    // Polls the status register until the motor stops; the polls it took.
    int RunToEnd() {
        int polls = 0;
        while ((Status() & 0x01) && polls < 100) {
            ++polls;
        }
        return polls;
    }

    std::unique_ptr<SimDevice> device;
};

TEST_F(SimProtocolTest, IdentityProbeAndClosedDevice) {
    std::uint8_t probe = 0;
    EXPECT_EQ(device->ControlIn(0x8E, 0x00, 1, &probe), 1);
    device->Close();
    EXPECT_EQ(device->ControlIn(0x8E, 0x00, 1, &probe), 0);
    EXPECT_EQ(device->Open(0x2E5A, 0xD042), 0);
    EXPECT_EQ(device->Open(0x2E5B, 0xD041), 0);
    EXPECT_FALSE(device->IsOpen());
    EXPECT_EQ(device->Open(0x2E5A, 0xD041), 1);
}

TEST_F(SimProtocolTest, RegistersOfBothBanksReadBackWithTheAcknowledgement) {
    ASSERT_EQ(Write({{0x25, 0x12}, {0x26, 0x34}, {0x27, 0x56}, {0x28, 0x78}, {0x125, 0x9A}}), 1);
    EXPECT_EQ(Read(0x25, 1), (std::vector<std::uint8_t>{0x12, 0x55}));
    EXPECT_EQ(Read(0x125, 1), (std::vector<std::uint8_t>{0x9A, 0x55}));
    // Four bytes: registers R to R + 3, R first.
    EXPECT_EQ(Read(0x25, 4), (std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0x78, 0x55}));
    EXPECT_EQ(device->Register(0x25), 0x12);
    EXPECT_EQ(device->Register(0x125), 0x9A);
    // A full 64-byte batch is accepted.
    Pairs many;
    for (std::uint16_t r = 0x40; r < 0x60; ++r) {
        many.emplace_back(r, static_cast<std::uint8_t>(r));
    }
    ASSERT_EQ(Write(many), 1);
    EXPECT_EQ(device->Register(0x5F), 0x5F);
    EXPECT_EQ(device->Violations().Total(), 0);
}

TEST_F(SimProtocolTest, StatusRegistersAreReadOnlyAndReportCarriageAndLamp) {
    EXPECT_EQ(Status(), 0x08);  // idle at home, lamp off, no scan
    ASSERT_EQ(Write({{0x03, 0x10}}), 1);
    EXPECT_EQ(Status(), 0x0C);
    ASSERT_EQ(Write({{0x101, 0xFF}, {0x102, 0x11}}), 1);
    EXPECT_EQ(Status(), 0x0C);
    EXPECT_EQ(Read(0x102, 4), (std::vector<std::uint8_t>{0, 0, 0, 0, 0x55}));
    device->SetCarriageSteps(10.0);
    EXPECT_EQ(Status(), 0x04);
}

TEST_F(SimProtocolTest, FrontEndAndAuxiliarySettings) {
    // Front-end register 5 <- 0x0123 through 0x51, 0x5D, 0x5E in one batch.
    ASSERT_EQ(Write({{0x51, 0x05}, {0x5D, 0x01}, {0x5E, 0x23}}), 1);
    EXPECT_EQ(device->AfeRegister(5), 0x0123);
    EXPECT_EQ(device->AfeRegister(6), 0);
    const std::uint8_t value = 0x0D;
    ASSERT_EQ(device->ControlOut(0x8C, 0x13, 1, &value), 1);
    EXPECT_EQ(device->AuxSetting(0x13), 0x0D);
}

TEST_F(SimProtocolTest, MemoryWritesFollowTheirHeader) {
    // Gamma entries travel low byte first; the third table starts at 0x400.
    ASSERT_EQ(WriteMemory(0x01000400, {0x34, 0x12, 0xFF, 0xFF}), 1);
    EXPECT_EQ(device->GammaEntry(2, 0), 0x1234);
    EXPECT_EQ(device->GammaEntry(2, 1), 0xFFFF);
    EXPECT_EQ(device->GammaEntry(0, 0), 256);  // the first table keeps its power-on entries
    ASSERT_EQ(WriteMemory(0x10014000, {1, 2, 3}), 1);
    EXPECT_EQ(device->Memory(0x10013FFF, 5), (std::vector<std::uint8_t>{0, 1, 2, 3, 0}));
    EXPECT_EQ(device->Violations().Total(), 0);

    // A bulk write of another length than announced, or without a header, or
    // outside the memory, is refused and leaves the memory alone.
    const std::vector<std::uint8_t> data = {9, 9};
    ASSERT_EQ(Header(0x01, 0x10014000, 3), 1);
    EXPECT_EQ(device->BulkOut(data.data(), 2), 0);
    EXPECT_EQ(device->BulkOut(data.data(), 2), 0);
    EXPECT_EQ(WriteMemory(0x20000000, data), 0);
    EXPECT_EQ(device->Memory(0x10014000, 3), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(device->Violations().malformed, 3);
}

TEST_F(SimProtocolTest, MalformedBatchesAndReadsAreCountedAndRefused) {
    const std::vector<std::uint8_t> odd = {0x25, 0x01, 0x26};
    EXPECT_EQ(device->ControlOut(0x83, 0x00, 3, odd.data()), 0);
    std::vector<std::uint8_t> long_(66, 0x30);
    EXPECT_EQ(device->ControlOut(0x83, 0x00, 66, long_.data()), 0);
    EXPECT_EQ(device->Register(0x25), 0);
    EXPECT_EQ(device->Register(0x30), 0);
    EXPECT_EQ(device->Violations().writeBatch, 2);

    std::array<std::uint8_t, 3> answer{};
    EXPECT_EQ(device->ControlIn(0x8E, 0x2523, 2, answer.data()), 0);  // wrong index low byte
    EXPECT_EQ(device->ControlIn(0x8E, 0x2522, 3, answer.data()), 0);  // neither 1 nor 4 bytes
    EXPECT_EQ(device->Violations().malformed, 2);

    // An image read with no scan running hands out nothing.
    std::vector<std::uint8_t> image(64, 0xAA);
    ASSERT_EQ(Header(0x00, 0x10000000, 64), 1);
    EXPECT_EQ(device->BulkIn(image.data(), 64), 0);
    EXPECT_EQ(device->Violations().readWithoutData, 1);
    EXPECT_EQ(device->Violations().Total(), 5);
    device->ClearViolations();
    EXPECT_EQ(device->Violations().Total(), 0);
}

TEST_F(SimProtocolTest, ButtonEventsArriveOnceWithTheirCode) {
    std::array<std::uint8_t, 4> event{0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(device->WaitEvent(event.data(), 1), 0);
    device->PressButton(0x23);
    device->PressButton(0x07);
    EXPECT_EQ(device->WaitEvent(event.data(), 1), 1);
    EXPECT_EQ(event[0], 0x23);
    EXPECT_EQ(device->WaitEvent(event.data(), 1), 1);
    EXPECT_EQ(event[0], 0x07);
    EXPECT_EQ(device->WaitEvent(event.data(), 1), 0);
}

TEST_F(SimProtocolTest, RunsCoverSlopeTwiceAndTheConstantStepsInTheirStepMode) {
    // 8 entries up, 184 constant, 8 down: 200 microsteps.
    const struct {
        std::uint8_t code;
        bool sixteen;
        double fullSteps;
    } cases[] = {{0, false, 200.0}, {1, false, 100.0}, {2, false, 50.0}, {3, false, 25.0},
                 {3, true, 12.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code) + (c.sixteen ? 16 : 0));
        device->SetCarriageSteps(1000.0);
        ProgramRun(c.code, 184, false, false);
        ASSERT_EQ(Write({{0x37, static_cast<std::uint8_t>(c.sixteen ? 0x20 : 0x00)}}), 1);
        ASSERT_EQ(Write({{0x0F, 0xFF}}), 1);
        EXPECT_TRUE(device->MotorRunning());
        EXPECT_EQ(RunToEnd(), kSimFastPolls);
        EXPECT_DOUBLE_EQ(device->CarriageSteps(), 1000.0 + c.fullSteps);
    }
    EXPECT_EQ(device->Violations().Total(), 0);
}

TEST_F(SimProtocolTest, HomeStopEndsARunTowardsHomeAtTheSensor) {
    device->SetCarriageSteps(30.0);
    ProgramRun(1, 184, true, true);
    ASSERT_EQ(Write({{0x0F, 0xFF}}), 1);
    EXPECT_EQ(Status() & 0x08, 0);  // running: not reported at home
    RunToEnd();
    EXPECT_EQ(device->CarriageSteps(), 0.0);
    EXPECT_EQ(Status() & 0x08, 0x08);
    EXPECT_EQ(device->Violations().Total(), 0);

    // Without the home stop the same run hits the frame.
    device->SetCarriageSteps(30.0);
    ProgramRun(1, 184, true, false);
    ASSERT_EQ(Write({{0x0F, 0xFF}}), 1);
    RunToEnd();
    EXPECT_EQ(device->CarriageSteps(), 0.0);
    EXPECT_EQ(device->Violations().endOfTravel, 1);
}

TEST_F(SimProtocolTest, MotorNotEnabledDoesNotMove) {
    device->SetCarriageSteps(100.0);
    ProgramRun(1, 184, false, false);
    ASSERT_EQ(Write({{0x02, 0x08}}), 1);  // feed phase without the enable bit
    ASSERT_EQ(Write({{0x0F, 0xFF}}), 1);
    EXPECT_FALSE(device->MotorRunning());
    EXPECT_EQ(device->CarriageSteps(), 100.0);
}

TEST_F(SimProtocolTest, SlopeLengthsOutsideTheQuantumAreCounted) {
    for (const std::uint16_t length : {6, 8196}) {
        SCOPED_TRACE(length);
        device->ClearViolations();
        device->SetCarriageSteps(100.0);
        ProgramRun(1, 184, false, false);
        Write16(0xB0, length);  // the second feed copy
        ASSERT_EQ(Write({{0x0F, 0xFF}}), 1);
        EXPECT_EQ(device->Violations().slopeLength, 1);
        RunToEnd();
    }
}

}  // namespace
