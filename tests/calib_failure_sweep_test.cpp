// Failure sweeps: every transfer that initialisation, calibration, parking,
// the gamma upload and the image scan set-up make is failed in turn; the
// operation must end there and report the failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/TRQScanSDK.h"
#include "api/scan_params.h"
#include "calibration/builders.h"
#include "calibration/calibration.h"
#include "controller/asic.h"
#include "support/test_device.h"
#include "transport/usb.h"

namespace {

constexpr TransferKind kKinds[] = {TransferKind::ControlIn, TransferKind::ControlOut, TransferKind::BulkOut,
                                   TransferKind::BulkIn};

const char* KindName(TransferKind kind) {
    switch (kind) {
        case TransferKind::ControlIn: return "control in";
        case TransferKind::ControlOut: return "control out";
        case TransferKind::BulkOut: return "bulk out";
        case TransferKind::BulkIn: return "bulk in";
        default: return "other";
    }
}

// The scanner as the test device plays it. Status register 0x101: image data
// always waiting; the motor busy for the first busyReads status reads, then
// idle; at home when the carriage started there, once a run under way has
// ended there, or once a run has been started (a started run is the park's,
// which ends at the home stop); the lamp lit while register 0x03 selects
// lamp 0 and has bit 4 set. Other 1-byte reads return the last value written.
// Image data: 6 with the lamp off (the black level the offset search wants),
// 175 with it on (the peak the exposure search wants), so each search ends
// after one pass when nothing fails.
struct ScannerModel {
    bool atHome = true;
    int busyReads = 0;
    bool runEndsAtHome = true;
};

void PlayScanner(TestDevice& device, ScannerModel& model) {
    const auto lampOn = [&device] { return (device.registers[0x03] & 0x30) == 0x10; };
    device.onControlRead = [&device, &model, lampOn](std::uint16_t value, std::uint16_t index,
                                                     std::uint16_t length, std::uint8_t* buffer) {
        const std::uint16_t reg = static_cast<std::uint16_t>(((value & 0x100) | (index >> 8)) & 0x1FF);
        std::memset(buffer, 0, length);
        if (reg == 0x101) {
            std::uint8_t status = 0x10;
            if (model.busyReads > 0) {
                status |= 0x01;
                if (--model.busyReads == 0) {
                    model.atHome = model.runEndsAtHome;
                }
            } else if (model.atHome || device.registerWriteCount[0x0F] > 0) {
                status |= 0x08;
            }
            if (lampOn()) {
                status |= 0x04;
            }
            buffer[0] = status;
        } else if (length == 2) {
            buffer[0] = device.registers[reg];
        }
        buffer[length - 1] = device.acknowledge;
        return 1;
    };
    device.onBulkRead = [lampOn](std::uint8_t* buffer, std::int32_t length) {
        std::memset(buffer, lampOn() ? 175 : 6, static_cast<std::size_t>(length));
        return 1;
    };
}

struct SweepCase {
    const char* name;
    ScannerModel model;
    std::function<int()> prepare;    // runs unfailed before the operation
    std::function<int()> operation;
};

// The host's 300 dpi colour scan and the controller state StartScan starts from.
void ResetLibraryState() {
    for (auto& slot : g_registerShadow) {
        slot.value = 0;
    }
    Calib_ReleaseReferences();
    g_scanParams = ScanParams{};
    CalibParams = ScanParams{};
    g_stepTimeMultiplier = 1;
    g_motorStepMode = 8;
    g_sensorDpi = 1200;
}

class FailureSweep : public ::testing::Test {
protected:
    void TearDown() override {
        Usb_CloseDevice();
        Usb_InstallTestDevice(nullptr);
        ResetLibraryState();
    }

    struct Outcome {
        int result = 0;
        int reached[4] = {0, 0, 0, 0};  // transfers of each kind the operation made
        bool endedAtFailure = false;     // the failed transfer was the last one made
    };

    // One run on a fresh device; failKind/failAt select the transfer of the
    // operation that fails (failAt 0: none).
    static Outcome Run(const SweepCase& c, TransferKind failKind, int failAt) {
        Outcome outcome;
        TestDevice device;
        ScannerModel model = c.model;
        ResetLibraryState();
        Usb_InstallTestDevice(&device);
        EXPECT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
        PlayScanner(device, model);
        testing::internal::CaptureStdout();
        int before[4] = {};
        if (c.prepare()) {
            for (int i = 0; i < 4; ++i) {
                before[i] = device.Count(kKinds[i]);
            }
            if (failAt > 0) {
                device.FailNext(failKind, failAt);
            }
            outcome.result = c.operation();
            for (int i = 0; i < 4; ++i) {
                outcome.reached[i] = device.Count(kKinds[i]) - before[i];
            }
            outcome.endedAtFailure = !device.transfers.empty() && device.transfers.back().kind == failKind &&
                                     device.transfers.back().result == 0;
        } else {
            ADD_FAILURE() << c.name << ": the preparation failed";
        }
        testing::internal::GetCapturedStdout();
        Usb_CloseDevice();
        Usb_InstallTestDevice(nullptr);
        return outcome;
    }

    struct SweepResult {
        int positions = 0;
        std::vector<std::string> missed;     // failed transfers reported as success
        std::vector<std::string> continued;  // failed transfers followed by more transfers
    };

    // Fails each transfer of each kind in turn; every run must return 0.
    static SweepResult Sweep(const SweepCase& c) {
        const Outcome clean = Run(c, TransferKind::ControlOut, 0);
        EXPECT_EQ(clean.result, 1) << c.name << ": the operation fails without a fault";
        SweepResult sweep;
        for (int i = 0; i < 4; ++i) {
            sweep.positions += clean.reached[i];
            for (int k = 1; k <= clean.reached[i]; ++k) {
                const Outcome failed = Run(c, kKinds[i], k);
                EXPECT_GE(failed.reached[i], k) << c.name << ": " << KindName(kKinds[i]) << " " << k
                                                << " was never made";
                const std::string position = std::string(KindName(kKinds[i])) + " " + std::to_string(k);
                if (failed.result != 0) {
                    sweep.missed.push_back(position);
                }
                if (!failed.endedAtFailure) {
                    sweep.continued.push_back(position);
                }
            }
        }
        return sweep;
    }

    // The first few items, enough to find the step.
    static std::string FirstOf(const std::vector<std::string>& items) {
        std::string text;
        for (std::size_t i = 0; i < items.size() && i < 12; ++i) {
            text += items[i] + "; ";
        }
        return text;
    }
};

int HostScan() { return Scanner_SetParameter(TRQSCAN_COLOR24, 300, 0, 0, 600, 20, 16); }

// Initialise as StartScan does, with the 0x3A write StartScan makes in between.
int InitialiseForScan() {
    g_motorStepMode = 8;
    g_sensorDpi = 1200;
    return Asic_Initialize();
}

int NoPreparation() { return 1; }

TEST_F(FailureSweep, EveryFailedTransferFailsTheOperation) {
    const SweepCase cases[] = {
        {"initialisation", {}, NoPreparation, InitialiseForScan},
        {"initialisation and calibration", {}, HostScan,
         [] {
             return InitialiseForScan() && Asic_WriteRegisterBits(0x3A, 2, 1, 1) && Calib_RunCalibration();
         }},
        {"gamma upload", {}, [] { return HostScan() && InitialiseForScan(); },
         [] { return Asic_WriteGammaTable(g_scanParams.gammaTenths); }},
        {"image scan set-up", {},
         [] {
             const int ready = HostScan() && InitialiseForScan();
             g_motorStepMode = 4;  // as StartScan sets it for 300 dpi
             return ready;
         },
         [] { return Calib_SetupImageScan(0, 0, 1, &g_scanParams); }},
        {"park from an idle carriage away from home", {false, 0, true}, InitialiseForScan, Asic_ParkCarriage},
        {"park while a run under way ends at home", {false, 2, true}, InitialiseForScan, Asic_ParkCarriage},
    };
    for (const SweepCase& c : cases) {
        const SweepResult sweep = Sweep(c);
        EXPECT_GT(sweep.positions, 0) << c.name;
        EXPECT_TRUE(sweep.missed.empty()) << c.name << ": " << sweep.missed.size() << " of " << sweep.positions
                                          << " failed transfers reported as success, first: "
                                          << FirstOf(sweep.missed);
        EXPECT_TRUE(sweep.continued.empty()) << c.name << ": " << sweep.continued.size()
                                             << " failed transfers not the last one made, first: "
                                             << FirstOf(sweep.continued);
    }
}

}  // namespace
