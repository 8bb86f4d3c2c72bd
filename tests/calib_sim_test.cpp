// The calibration sequence against the simulated scanner: on its non-uniform
// sensor the offset search must leave every black level at 6 or 7 and the
// exposure search every peak at 170 to 180, with no protocol violation.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "acquisition/readout.h"
#include "calibration/builders.h"

#include "api/scan_params.h"
#include "calibration/calibration.h"
#include "controller/asic.h"
#include "simulator/sim_device.h"
#include "support/env.h"
#include "support/library_state.h"
#include "transport/usb.h"

namespace {

struct Case {
    std::int32_t pixelType;
    std::int32_t resolution;
};

class CalibOnSimulator : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        Test_ResetLibraryState();
        Test_SetEnv("TRQSCAN_DEVICE", "sim");
        sim_ = Sim_CreateDevice(Sim_TestPage(), Sim_OptionsFromEnvironment());
        ASSERT_NE(sim_, nullptr);
        const Case c = GetParam();
        ASSERT_EQ(Scanner_SetParameter(c.pixelType, c.resolution, 0, 0, 200, 10, 10), 1);
        // The device as StartScan leaves it before calibrating.
        g_motorStepMode = 8;
        g_sensorDpi = c.resolution <= 300 ? 1200 : 2400;
        ASSERT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
        ASSERT_EQ(Asic_Initialize(), 1);
        Asic_WriteRegisterBits(0x3A, 2, 1, 1);
    }
    void TearDown() override {
        Test_ResetLibraryState();
        Test_SetEnv("TRQSCAN_DEVICE", "");
    }

    // Largest deviation from the channel's mean over the measured span, as a
    // fraction of that mean: a 16-bit stationary scan with the lamp on at the
    // references' geometry, averaged over 8 lines, with or without shading.
    double WhiteDeviation(std::uint8_t shadingCorrection) {
        ScanParams p = CalibParams;
        p.lines = 8;
        const std::int32_t channels = p.isGray ? 1 : 3;
        EXPECT_EQ(Asic_SetLamp(0, 1), 1);
        EXPECT_EQ(Calib_SetupStationaryScan(1, 0, shadingCorrection, &p), 1);
        std::vector<std::uint8_t> data(static_cast<std::size_t>(p.fullLineBytes) * 8u);
        EXPECT_EQ(Asic_BeginReadout(), 1);
        EXPECT_EQ(Asic_ReadLinesPostProcessed(data.data(), 8), 1);
        EXPECT_EQ(Asic_EndReadout(), 1);
        double worst = 0.0;
        for (std::int32_t c = 0; c < channels; ++c) {
            std::vector<double> level(static_cast<std::size_t>(p.width), 0.0);
            for (std::int32_t x = 0; x < p.width; ++x) {
                for (std::size_t j = 0; j < 8; ++j) {
                    const std::uint8_t* at = data.data() + j * p.fullLineBytes +
                                             2 * (static_cast<std::size_t>(p.startX + x) * channels + c);
                    level[x] += (at[0] | (at[1] << 8)) / 8.0;
                }
            }
            double mean = 0.0;
            for (double v : level) {
                mean += v / p.width;
            }
            for (double v : level) {
                worst = std::max(worst, std::abs(v - mean) / mean);
            }
        }
        return worst;
    }

    SimDevice* sim_ = nullptr;
};

TEST_P(CalibOnSimulator, SearchesReachTheirTargets) {
    ASSERT_EQ(Calib_RunCalibration(), 1);
    EXPECT_EQ(sim_->Violations().Total(), 0);

    const CalibSearchOutcome& black = g_offsetSearch;
    const CalibSearchOutcome& peak = g_exposureSearch;
    std::printf("[ calib    ] type %d at %d dpi: black %d %d %d after %d passes, peaks %d %d %d after %d passes,"
                " offsets %d %d %d, exposures %.4f %.4f %.4f ms\n",
                GetParam().pixelType, GetParam().resolution, black.level[0], black.level[1], black.level[2],
                black.passes, peak.level[0], peak.level[1], peak.level[2], peak.passes, g_scanParams.afeOffset[0],
                g_scanParams.afeOffset[1], g_scanParams.afeOffset[2], static_cast<double>(g_scanParams.exposureMs[0]),
                static_cast<double>(g_scanParams.exposureMs[1]), static_cast<double>(g_scanParams.exposureMs[2]));
    for (int k = 0; k < 3; ++k) {
        EXPECT_GE(black.level[k], 6) << "channel " << k;
        EXPECT_LE(black.level[k], 7) << "channel " << k;
        EXPECT_GE(peak.level[k], 170) << "channel " << k;
        EXPECT_LE(peak.level[k], 180) << "channel " << k;
    }
    // The references of the host's pixel type went into the scan.
    if (GetParam().pixelType == 1 || GetParam().pixelType == 4) {
        EXPECT_NE(g_scanParams.whiteRefGray, nullptr);
        EXPECT_EQ(g_scanParams.whiteRefPlane0, nullptr);
    } else {
        EXPECT_NE(g_scanParams.whiteRefPlane0, nullptr);
        EXPECT_EQ(g_scanParams.whiteRefGray, nullptr);
    }
}

// The tables of the run make the white strip flat across the measured span,
// well inside the sensor's own non-uniformity, with the carriage back over the
// strip.
TEST_P(CalibOnSimulator, ShadingFlattensTheWhiteStrip) {
    if (GetParam().resolution > 1200) {
        // The 120-line white scan at the fixed motor speed runs about 680 full
        // steps on the simulator, past the top of the page, so its reference
        // holds page content.
        GTEST_SKIP() << "white reference at 2400 dpi reaches the page on the simulator";
    }
    ASSERT_EQ(Calib_RunCalibration(), 1);
    sim_->SetCarriageSteps(200.0);
    const double raw = WhiteDeviation(0);
    const double corrected = WhiteDeviation(1);
    std::printf("[ calib    ] type %d at %d dpi: white strip deviation %.2f %% raw, %.2f %% corrected\n",
                GetParam().pixelType, GetParam().resolution, 100.0 * raw, 100.0 * corrected);
    EXPECT_LT(corrected, 0.01);
    EXPECT_LT(corrected, raw / 4);
    EXPECT_EQ(sim_->Violations().Total(), 0);
}

INSTANTIATE_TEST_SUITE_P(Resolutions, CalibOnSimulator,
                         ::testing::Values(Case{0, 200}, Case{1, 600}, Case{0, 1200}, Case{4, 1200},
                                           Case{3, 2400}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return "type" + std::to_string(info.param.pixelType) + "_" +
                                    std::to_string(info.param.resolution) + "dpi";
                         });

}  // namespace
