// The simulated scan engine: raw line layout against the delivery's
// reordering, colour planes, sample formats, exposure, front-end offsets and
// gains, clipping, shading correction with its table layout, gamma and seeded
// noise, programmed register by register on small windows.
#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "acquisition/readout.h"
#include "api/scan_params.h"
#include "calibration/builders.h"
#include "calibration/calibration.h"
#include "controller/asic.h"
#include "simulator/sim_device.h"
#include "support/env.h"
#include "support/library_state.h"
#include "transport/usb.h"

namespace {

using Pairs = std::vector<std::pair<std::uint16_t, std::uint8_t>>;

// Order of raw samples in a delivered line: de-interleave (T pixel i takes
// sample N - 1 - s - 3k, s = i div c, k = i mod c), then the segment rotation
// (first two thirds from T's last two thirds, last third from T's first third
// moved along by d bytes). Entry p is the raw sample of delivered pixel p.
std::vector<std::uint32_t> DeliveredOrder(std::uint32_t n, std::uint32_t bytesPerSample,
                                          std::uint32_t channels) {
    const std::uint32_t c = n / 3;
    std::vector<std::uint32_t> t(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        t[i] = n - 1 - i / c - 3 * (i % c);
    }
    const std::uint32_t shift = (channels == 3 ? 6 : 2) / (bytesPerSample * channels);
    std::vector<std::uint32_t> delivered(n);
    for (std::uint32_t p = 0; p < n; ++p) {
        delivered[p] = p < 2 * c ? t[p + c] : t[p - 2 * c + shift];
    }
    return delivered;
}

struct TinyScan {
    bool colour = false;
    bool sixteen = false;
    std::uint32_t segment = 4;  // samples per segment
    std::uint32_t lines = 1;
    std::array<std::uint32_t, 3> exposure = {90, 180, 300};  // ticks; cumulative in grey
    bool lamp = true;
    bool shading = false;
    std::uint8_t reg06 = 0x08;  // gain unity 0x4000, gaps in the shading table
    std::array<std::uint16_t, 3> offsetCodes = {0, 0, 0};
    std::array<std::uint16_t, 3> gainCodes = {41, 41, 41};
};

class SimScanTest : public ::testing::Test {
protected:
    // A 75 dpi page whose column x has reflectance levels[x] in all channels
    // (or the colour given), under a window that sees column x at sample x.
    void MakeDevice(const std::vector<double>& levels, SimOptions options = FlatOptions(),
                    std::array<double, 3> colour = {1.0, 1.0, 1.0}) {
        auto page = std::make_shared<SimPage>();
        page->dpi = 75.0;
        page->width = static_cast<std::int32_t>(levels.size());
        page->height = 8;
        for (std::int32_t row = 0; row < page->height; ++row) {
            for (const double level : levels) {
                for (const double part : colour) {
                    page->rgb.push_back(static_cast<std::uint16_t>(level * part * 65535.0 + 0.5));
                }
            }
        }
        device = std::make_unique<SimDevice>(page, options);
        ASSERT_EQ(device->Open(0x2E5A, 0xD041), 1);
        device->SetCarriageSteps(kSimPageTopSteps + 20.0);
    }
    static SimOptions FlatOptions() {
        SimOptions options;
        options.flatSensor = true;
        return options;
    }

    void Write(const Pairs& pairs) {
        for (std::size_t i = 0; i < pairs.size(); i += 32) {
            std::vector<std::uint8_t> bytes;
            for (std::size_t j = i; j < std::min(pairs.size(), i + 32); ++j) {
                bytes.push_back(static_cast<std::uint8_t>(pairs[j].first));
                bytes.push_back(pairs[j].second);
            }
            ASSERT_EQ(device->ControlOut(0x83, 0, static_cast<std::uint16_t>(bytes.size()), bytes.data()), 1);
        }
    }
    static void Put(Pairs& pairs, std::uint16_t reg, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            pairs.emplace_back(static_cast<std::uint16_t>(reg + i),
                               static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i))));
        }
    }
    void WriteAfe(std::uint8_t reg, std::uint16_t value) {
        Write({{0x51, reg}, {0x5D, static_cast<std::uint8_t>(value >> 8)},
               {0x5E, static_cast<std::uint8_t>(value)}});
    }
    void WriteMemory(std::uint32_t address, const std::vector<std::uint8_t>& data) {
        std::array<std::uint8_t, 8> header{};
        for (int i = 0; i < 4; ++i) {
            header[i] = static_cast<std::uint8_t>(address >> (8 * i));
            header[4 + i] = static_cast<std::uint8_t>(data.size() >> (8 * i));
        }
        ASSERT_EQ(device->ControlOut(0x82, 1, 8, header.data()), 1);
        ASSERT_EQ(device->BulkOut(data.data(), static_cast<std::int32_t>(data.size())), 1);
    }

    // Programs and starts a stationary scan at base 600 dpi with pixel
    // divisor 8: `segment` samples per segment at 75 dpi.
    void Start(const TinyScan& scan) {
        const std::uint32_t periods = scan.colour ? 3 : 1;
        Pairs pairs = {{0x0B, 0x6C}, {0x05, 0x00}, {0x0C, static_cast<std::uint8_t>(periods - 1)},
                       {0x1D, 0x00}, {0x02, 0x00}, {0x06, scan.reg06},
                       {0x04, static_cast<std::uint8_t>(((scan.sixteen ? 4 : 0) | (scan.colour ? 0 : 2)) << 4)},
                       {0x60, static_cast<std::uint8_t>(scan.colour ? 0 : 4)},
                       {0x03, static_cast<std::uint8_t>(scan.lamp ? 0x10 : 0x00)}};
        Put(pairs, 0x80, 0, 2);
        Put(pairs, 0x82, 64, 3);
        Put(pairs, 0x85, 64 + scan.segment, 3);
        Put(pairs, 0x2C, 600, 2);
        Put(pairs, 0x7D, 4000, 3);
        Put(pairs, 0x8A, scan.exposure[0], 3);
        Put(pairs, 0x8D, scan.exposure[1], 3);
        Put(pairs, 0x90, scan.exposure[2], 3);
        Put(pairs, 0x25, scan.lines * periods, 3);
        Write(pairs);
        for (int ch = 0; ch < 3; ++ch) {
            WriteAfe(static_cast<std::uint8_t>(2 + ch), scan.gainCodes[ch]);
            WriteAfe(static_cast<std::uint8_t>(5 + ch), scan.offsetCodes[ch]);
        }
        Write({{0x01, static_cast<std::uint8_t>(scan.shading ? 0x21 : 0x01)}, {0x0F, 0xFF}});
        geometry = device->LastScan();
    }
    std::vector<std::uint8_t> Read(std::uint32_t bytes) {
        std::array<std::uint8_t, 8> header{0x00, 0x00, 0x00, 0x10};
        for (int i = 0; i < 4; ++i) {
            header[4 + i] = static_cast<std::uint8_t>(bytes >> (8 * i));
        }
        std::vector<std::uint8_t> data(bytes, 0);
        EXPECT_EQ(device->ControlOut(0x82, 0, 8, header.data()), 1);
        EXPECT_EQ(device->BulkIn(data.data(), static_cast<std::int32_t>(bytes)), 1);
        return data;
    }
    std::vector<std::uint8_t> Scan(const TinyScan& scan) {
        Start(scan);
        const auto data = Read(geometry.rawLineBytes * scan.lines);
        Write({{0x01, 0x00}});
        return data;
    }
    // Sample j of plane k of a one-line scan.
    std::uint32_t Sample(const std::vector<std::uint8_t>& line, std::uint32_t plane, std::uint32_t j) const {
        const std::uint32_t n = 3 * geometry.samplesPerSegment;
        if (geometry.sixteenBit) {
            const std::size_t at = 2 * (static_cast<std::size_t>(plane) * n + j);
            return line[at] | (line[at + 1] << 8);
        }
        return line[static_cast<std::size_t>(plane) * n + j];
    }

    std::unique_ptr<SimDevice> device;
    SimScanGeometry geometry;
};

std::vector<double> Ramp(std::size_t count) {
    std::vector<double> levels;
    for (std::size_t x = 0; x < count; ++x) {
        levels.push_back(0.1 + 0.08 * static_cast<double>(x));
    }
    return levels;
}

TEST(SimDeliveredOrder, MatchesTheWorkedExample) {
    EXPECT_EQ(DeliveredOrder(12, 1, 1),
              (std::vector<std::uint32_t>{10, 7, 4, 1, 9, 6, 3, 0, 5, 2, 10, 7}));
}

TEST_F(SimScanTest, RawLinesComeInPageOrderOutOfTheDelivery) {
    MakeDevice(Ramp(12));
    for (const bool sixteen : {false, true}) {
        for (const bool colour : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "sixteen " << sixteen << " colour " << colour);
            TinyScan scan;
            scan.sixteen = sixteen;
            scan.colour = colour;
            scan.exposure = colour ? std::array<std::uint32_t, 3>{300, 270, 370}
                                   : std::array<std::uint32_t, 3>{90, 180, 300};
            const auto line = Scan(scan);
            const std::uint32_t planes = colour ? 3 : 1;
            ASSERT_EQ(geometry.samplesPerSegment, 4u);
            ASSERT_EQ(line.size(), planes * 12u * (sixteen ? 2u : 1u));
            const auto order = DeliveredOrder(12, sixteen ? 2 : 1, planes);
            // The page columns 0, 1, ... come out one after the other; the
            // last delivered pixels repeat the first ones.
            const std::uint32_t valid = sixteen ? 11 : 10;
            for (std::uint32_t plane = 0; plane < planes; ++plane) {
                for (std::uint32_t p = 1; p < valid; ++p) {
                    EXPECT_GT(Sample(line, plane, order[p]), Sample(line, plane, order[p - 1]))
                        << "plane " << plane << " pixel " << p;
                }
                for (std::uint32_t p = valid; p < 12; ++p) {
                    EXPECT_EQ(Sample(line, plane, order[p]), Sample(line, plane, order[p - valid]));
                }
            }
        }
    }
}

TEST_F(SimScanTest, PlanesCarryBlueRedGreen) {
    const struct {
        std::array<double, 3> colour;
        std::uint32_t brightPlane;
    } cases[] = {{{1, 0, 0}, 1}, {{0, 1, 0}, 2}, {{0, 0, 1}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.brightPlane);
        MakeDevice(std::vector<double>(12, 1.0), FlatOptions(), c.colour);
        TinyScan scan;
        scan.colour = true;
        scan.exposure = {300, 300, 300};
        const auto line = Scan(scan);
        for (std::uint32_t plane = 0; plane < 3; ++plane) {
            const std::uint32_t value = Sample(line, plane, 5);
            if (plane == c.brightPlane) {
                EXPECT_GT(value, 100u);
            } else {
                EXPECT_EQ(value, 6000u >> 8);  // the dark signal alone
            }
        }
    }
}

TEST_F(SimScanTest, SixteenBitSamplesAreLowByteFirstAndEightBitKeepsTheHighByte) {
    MakeDevice(Ramp(12));
    TinyScan scan;
    scan.sixteen = true;
    const auto wide = Scan(scan);
    scan.sixteen = false;
    const auto narrow = Scan(scan);
    // Segments 1 and 2 see the same page columns at both sample sizes (the
    // first segment's samples shift with the delivery's overlap).
    for (std::uint32_t j = 0; j < 12; ++j) {
        if ((11 - j) % 3 == 0) {
            continue;
        }
        const std::uint32_t value = wide[2 * j] | (wide[2 * j + 1] << 8);
        EXPECT_EQ(value >> 8, narrow[j]) << j;
        EXPECT_GT(value, 6000u);
    }
}

TEST_F(SimScanTest, ExposureScalesTheSignalAndTheConverterClips) {
    MakeDevice(std::vector<double>(12, 0.5));
    TinyScan scan;
    scan.sixteen = true;
    scan.lamp = false;
    const double black = Sample(Scan(scan), 0, 5);
    EXPECT_EQ(black, 6000.0);
    scan.lamp = true;
    scan.exposure = {40, 80, 120};
    const double single = Sample(Scan(scan), 0, 5) - black;
    scan.exposure = {80, 160, 240};
    const double twice = Sample(Scan(scan), 0, 5) - black;
    EXPECT_GT(single, 1000.0);
    EXPECT_NEAR(twice, 2.0 * single, 2.0);
    // Exposures beyond the line period end with it; either way the converter clips.
    scan.exposure = {4000, 8000, 12000};
    EXPECT_EQ(Sample(Scan(scan), 0, 5), 65535u);
}

TEST_F(SimScanTest, OffsetCodesAreSignAndMagnitudeAndGainCodesScale) {
    MakeDevice(std::vector<double>(12, 1.0));
    TinyScan scan;
    scan.sixteen = true;
    scan.lamp = false;
    // The search table's order: index i < 256 gives code 255 - i, else i.
    // Going up the index never raises the black level and spans the range.
    std::uint32_t previous = 65536;
    std::uint32_t highest = 0;
    std::uint32_t lowest = 65535;
    for (std::uint32_t index = 0; index < 512; index += 7) {
        const std::uint16_t code = static_cast<std::uint16_t>(index < 256 ? 255 - index : index);
        scan.offsetCodes = {code, code, code};
        const std::uint32_t level = Sample(Scan(scan), 0, 5);
        EXPECT_LE(level, previous) << index;
        previous = level;
        highest = std::max(highest, level);
        lowest = std::min(lowest, level);
    }
    EXPECT_GT(highest, 6000u + 200 * 64);
    EXPECT_EQ(lowest, 0u);
    // Codes 0 and 256 both mean no offset.
    scan.offsetCodes = {256, 256, 256};
    EXPECT_EQ(Sample(Scan(scan), 0, 5), 6000u);

    // Gain code 105 doubles what code 41 gives.
    scan.offsetCodes = {0, 0, 0};
    scan.lamp = true;
    scan.exposure = {30, 60, 100};
    const std::uint32_t unit = Sample(Scan(scan), 0, 5);
    scan.gainCodes = {105, 105, 105};
    EXPECT_NEAR(Sample(Scan(scan), 0, 5), 2.0 * unit, 1.0);
}

TEST_F(SimScanTest, EachSegmentHasItsOwnFrontEndChannel) {
    MakeDevice(std::vector<double>(12, 1.0));
    TinyScan scan;
    scan.sixteen = true;
    scan.lamp = false;
    // Raw sample j belongs to segment (N - 1 - j) mod 3; segment 0 is read
    // through channel 0, segment 1 through channel 2, segment 2 through channel 1.
    const std::array<std::uint32_t, 3> channelOfSegment = {0, 2, 1};
    for (std::uint32_t channel = 0; channel < 3; ++channel) {
        scan.offsetCodes = {0, 0, 0};
        scan.offsetCodes[channel] = 10;
        const auto line = Scan(scan);
        for (std::uint32_t j = 0; j < 12; ++j) {
            const std::uint32_t segment = (11 - j) % 3;
            const std::uint32_t expected = channelOfSegment[segment] == channel ? 6640 : 6000;
            EXPECT_EQ(Sample(line, 0, j), expected) << "channel " << channel << " sample " << j;
        }
    }
}

// Shading table of n entries from `leadIn` entries on, with the 4-word gap
// at the end of every 256-word block unless `packed`.
std::vector<std::uint8_t> ShadingTable(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& entries,
                                       bool packed) {
    std::vector<std::uint16_t> words(12, 0);
    for (const auto& [dark, gain] : entries) {
        words.push_back(dark);
        words.push_back(gain);
        if (!packed && words.size() % 256 >= 252) {
            words.resize((words.size() / 256 + 1) * 256, 0);
        }
    }
    std::vector<std::uint8_t> bytes;
    for (const std::uint16_t word : words) {
        bytes.push_back(static_cast<std::uint8_t>(word));
        bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    return bytes;
}

TEST_F(SimScanTest, ShadingCorrectionReadsItsTablesAcrossTheBlockGaps) {
    MakeDevice(std::vector<double>(200, 0.6));
    TinyScan scan;
    scan.sixteen = true;
    scan.segment = 64;  // 192 samples per plane: the table runs into its second block
    const auto plain = Scan(scan);
    ASSERT_EQ(geometry.samplesPerSegment, 64u);
    const std::vector<std::uint32_t> blanked = {0, 5, 119, 120, 121, 150, 191};
    const struct {
        std::uint8_t reg06;
        bool packed;
        std::uint32_t unity;
    } cases[] = {{0x08, false, 0x4000}, {0x48, true, 0x4000}, {0x00, false, 0x2000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reg06));
        // Dark 1000 everywhere; gain 0 at the blanked positions, 0x4000 elsewhere.
        std::vector<std::pair<std::uint16_t, std::uint16_t>> entries;
        for (std::uint32_t p = 0; p < 192; ++p) {
            const bool blank = std::find(blanked.begin(), blanked.end(), p) != blanked.end();
            entries.emplace_back(1000, blank ? 0 : 0x4000);
        }
        WriteMemory(0x10000000 + 10 * 0x2000, ShadingTable(entries, c.packed));
        Write({{0xD0, 10}});
        scan.shading = true;
        scan.reg06 = c.reg06;
        const auto corrected = Scan(scan);
        for (std::uint32_t j = 0; j < 192; ++j) {
            const bool blank = std::find(blanked.begin(), blanked.end(), j) != blanked.end();
            const std::uint32_t expected =
                blank ? 0 : std::min<std::uint32_t>((Sample(plain, 0, j) - 1000) * 0x4000 / c.unity, 65535);
            ASSERT_EQ(Sample(corrected, 0, j), expected) << j;
        }
        scan.shading = false;
    }
}

TEST_F(SimScanTest, GammaTablesMapTheSamples) {
    MakeDevice(Ramp(12));
    TinyScan scan;
    scan.sixteen = true;
    const auto linear = Scan(scan);
    // A table that maps every input of 256 and more to 0x8000 in the second
    // table, the one a grey scan on channel code 2 uses.
    std::vector<std::uint8_t> table;
    for (int i = 0; i < 256; ++i) {
        table.push_back(0x00);
        table.push_back(0x80);
    }
    WriteMemory(0x01000200, table);
    const auto mapped = Scan(scan);
    for (std::uint32_t j = 0; j < 12; ++j) {
        EXPECT_GT(Sample(linear, 0, j), 256u);
        EXPECT_EQ(Sample(mapped, 0, j), 0x8000u);
    }
}

TEST_F(SimScanTest, NoiseIsSeededAndReproducible) {
    SimOptions options;
    options.seed = 1234;
    TinyScan scan;
    scan.sixteen = true;
    scan.lines = 2;
    MakeDevice(std::vector<double>(12, 0.5), options);
    const auto first = Scan(scan);
    MakeDevice(std::vector<double>(12, 0.5), options);
    const auto again = Scan(scan);
    options.seed = 1235;
    MakeDevice(std::vector<double>(12, 0.5), options);
    const auto other = Scan(scan);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    // Two lines of the same scene differ by the noise alone.
    const std::size_t half = first.size() / 2;
    EXPECT_FALSE(std::equal(first.begin(), first.begin() + half, first.begin() + half));
    for (std::size_t j = 0; j < half; j += 2) {
        const int a = first[j] | (first[j + 1] << 8);
        const int b = first[half + j] | (first[half + j + 1] << 8);
        EXPECT_NEAR(a, b, 400);
    }
}

TEST_F(SimScanTest, ImageDataIsHandedOutInOrderHoweverTheReadsDivideIt) {
    MakeDevice(Ramp(12));
    TinyScan scan;
    scan.lines = 5;
    const auto whole = Scan(scan);
    Start(scan);
    std::vector<std::uint8_t> pieces;
    for (const std::uint32_t size : {7u, 1u, 30u, 22u}) {
        const auto part = Read(size);
        pieces.insert(pieces.end(), part.begin(), part.end());
    }
    EXPECT_EQ(pieces.size(), whole.size());
    // Same scene, new noise-free lines: identical data.
    EXPECT_EQ(pieces, whole);
    // Nothing is left: one more byte is a read without data.
    std::vector<std::uint8_t> extra(1);
    std::array<std::uint8_t, 8> header{0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00};
    ASSERT_EQ(device->ControlOut(0x82, 0, 8, header.data()), 1);
    EXPECT_EQ(device->BulkIn(extra.data(), 1), 0);
    EXPECT_EQ(device->Violations().readWithoutData, 1);
}

// A read cut short hands out only what arrived: asking again for the missing
// bytes continues where it stopped, and a read that fails or stalls hands
// out nothing.
TEST_F(SimScanTest, ShortAndFailedImageReadsLoseNoBytes) {
    MakeDevice(Ramp(12));
    TinyScan scan;
    scan.lines = 5;
    const auto whole = Scan(scan);
    Start(scan);
    device->SetFaults({{SimFaultKind::BulkIn, 1, SimFaultMode::Short},
                       {SimFaultKind::BulkIn, 2, SimFaultMode::Fail},
                       {SimFaultKind::BulkIn, 3, SimFaultMode::Stall}});
    const auto read = [&](std::uint32_t bytes, std::vector<std::uint8_t>& into) {
        std::array<std::uint8_t, 8> header{0x00, 0x00, 0x00, 0x10};
        for (int i = 0; i < 4; ++i) {
            header[4 + i] = static_cast<std::uint8_t>(bytes >> (8 * i));
        }
        EXPECT_EQ(device->UsbControlOut(0x82, 0, 8, header.data()).status, SimStatus::Ok);
        std::vector<std::uint8_t> data(bytes, 0xEE);
        const SimTransfer transfer = device->UsbBulkIn(data.data(), static_cast<std::int32_t>(bytes));
        if (transfer.status == SimStatus::Ok) {
            into.insert(into.end(), data.begin(), data.begin() + transfer.moved);
        }
        return transfer;
    };
    const auto size = static_cast<std::uint32_t>(whole.size());
    std::vector<std::uint8_t> got;
    const SimTransfer cut = read(size, got);
    EXPECT_EQ(cut.status, SimStatus::Ok);
    EXPECT_EQ(cut.moved, static_cast<std::int32_t>(size / 2));
    const std::uint32_t rest = size - static_cast<std::uint32_t>(got.size());
    EXPECT_EQ(read(rest, got).status, SimStatus::Failed);
    EXPECT_EQ(read(rest, got).status, SimStatus::Timeout);
    EXPECT_EQ(device->PendingImageBytes(), rest);
    const SimTransfer last = read(rest, got);
    EXPECT_EQ(last.status, SimStatus::Ok);
    EXPECT_EQ(last.moved, static_cast<std::int32_t>(rest));
    EXPECT_EQ(got, whole);
    EXPECT_EQ(device->Violations().Total(), 0);
}

}  // namespace

// --- Geometry under the glass, with the scans programmed by the library ---

class SimGeometryTest : public ::testing::Test {
protected:
    void SetUp() override { Test_ResetLibraryState(); }
    void TearDown() override {
        Test_ResetLibraryState();
        Test_SetEnv("TRQSCAN_DEVICE", "");
    }
    void Open(std::shared_ptr<const SimPage> page, std::uint32_t resolution,
              const SimOptions& options = SimOptions{}) {
        Test_SetEnv("TRQSCAN_DEVICE", "sim");
        sim = Sim_CreateDevice(std::move(page), options);
        g_sensorDpi = resolution <= 300 ? 1200 : 2400;
        g_motorStepMode = resolution <= 300 ? 4 : 8;
        ASSERT_EQ(Usb_OpenDevice(kScannerVendorId, kScannerProductId), 1);
        ASSERT_EQ(Asic_Initialize(), 1);
        ASSERT_EQ(Asic_SetLamp(0, 1), 1);
    }
    // Reads the programmed scan's lines and puts each into delivered order.
    std::vector<std::vector<std::uint8_t>> ReadDelivered(std::int32_t lines) {
        EXPECT_EQ(Asic_BeginReadout(), 1);
        std::vector<std::uint8_t> raw(static_cast<std::size_t>(g_rawLineBytes) * lines);
        EXPECT_EQ(Asic_ReadLines(raw.data(), lines), 1);
        EXPECT_EQ(Asic_EndReadout(), 1);
        const std::uint32_t n = g_rawLineBytes;  // 8-bit grey: one sample per byte
        const auto order = DeliveredOrder(n, 1, 1);
        std::vector<std::vector<std::uint8_t>> delivered;
        for (std::int32_t i = 0; i < lines; ++i) {
            std::vector<std::uint8_t> line(n);
            for (std::uint32_t p = 0; p < n; ++p) {
                line[p] = raw[static_cast<std::size_t>(i) * n + order[p]];
            }
            delivered.push_back(std::move(line));
        }
        return delivered;
    }

    SimDevice* sim = nullptr;
};

TEST_F(SimGeometryTest, PageLeftEdgeLiesUnderTheFirstDeliveredPixel) {
    // A 300 dpi page of dark and white columns, the first two dark.
    auto page = std::make_shared<SimPage>();
    page->width = 600;
    page->height = 1200;
    std::vector<bool> dark(static_cast<std::size_t>(page->width));
    std::uint32_t bits = 0x2545F491u;
    for (std::size_t col = 0; col < dark.size(); ++col) {
        bits = bits * 1664525u + 1013904223u;
        dark[col] = col < 2 || (bits >> 31) != 0;
    }
    for (std::int32_t row = 0; row < page->height; ++row) {
        for (std::int32_t col = 0; col < page->width; ++col) {
            page->rgb.insert(page->rgb.end(), 3, dark[static_cast<std::size_t>(col)] ? 3000 : 65535);
        }
    }
    // The page's left edge lies 0.85 inch along the sensor, where the sensor
    // margins of all resolutions end to within one pixel: pixel p of the
    // delivered line sees the page column under its centre (white lid before
    // the page).
    for (const std::uint32_t resolution : {200u, 300u, 600u, 1200u, 2400u}) {
        SCOPED_TRACE(resolution);
        Open(page, resolution);
        sim->SetCarriageSteps(kSimPageTopSteps + 600.0);
        ASSERT_EQ(Scanner_SetParameter(1, static_cast<std::int32_t>(resolution), 0, 0, 100, 1, 16), 1);
        ASSERT_EQ(Calib_SetupStationaryScan(1, 0, 0, &g_scanParams), 1);
        const auto lines = ReadDelivered(1);
        const std::vector<std::uint8_t>& line = lines[0];
        const std::int32_t margin = g_scanParams.sensorMargin;
        EXPECT_NEAR(margin / static_cast<double>(resolution), kSimPageLeftInch,
                    1.0 / resolution + 1e-9);
        for (std::int32_t p = -8; p < 400; ++p) {
            const double inch = (margin + p + 0.5) / resolution;
            const double column = std::floor((inch - kSimPageLeftInch) * 300.0 + 1e-9);
            const bool expectDark = column >= 0 && dark[static_cast<std::size_t>(column)];
            ASSERT_EQ(line[static_cast<std::size_t>(margin + p)] < 150, expectDark) << "pixel " << p;
        }
        EXPECT_EQ(sim->Violations().Total(), 0);
        Usb_CloseDevice();
    }
}

// The row number that the built-in page codes into a delivered 600 dpi line.
int DecodeRow(const std::vector<std::uint8_t>& line, std::int32_t margin) {
    auto darkCell = [&](int cell) {
        const int column = kSimCodeFirstColumn + cell * kSimCodeCellWidth + kSimCodeCellWidth / 2;
        return line[static_cast<std::size_t>(margin + 2 * column)] < 128;
    };
    if (!darkCell(0)) {
        return -1;
    }
    int row = 0;
    for (int cell = 1; cell <= kSimCodeBits; ++cell) {
        row = row * 2 + (darkCell(cell) ? 1 : 0);
    }
    return row;
}

TEST_F(SimGeometryTest, MovingScansTakeLinesDownThePageAtTheirResolution) {
    std::vector<int> firstRows;
    for (const std::int32_t offsetY : {300, 600}) {
        SCOPED_TRACE(offsetY);
        Open(Sim_TestPage(), 600);
        ASSERT_EQ(Scanner_SetParameter(1, 600, 0, offsetY, 200, 40, 16), 1);
        ASSERT_EQ(Calib_SetupImageScan(0, 0, 0, &g_scanParams), 1);
        const auto lines = ReadDelivered(40);
        std::vector<int> rows;
        for (const auto& line : lines) {
            rows.push_back(DecodeRow(line, g_scanParams.sensorMargin));
        }
        // 600 lines per inch over a 300 dpi page: every page row twice.
        for (std::size_t i = 2; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i], rows[i - 2] + 1) << "line " << i;
        }
        EXPECT_EQ(rows[0], static_cast<int>((sim->LinePosition(0) - kSimPageTopSteps) / 2.0));
        firstRows.push_back(rows[0]);
        ASSERT_EQ(Asic_WaitMotorIdle(), 1);
        ASSERT_EQ(Asic_ParkCarriage(), 1);
        EXPECT_EQ(sim->CarriageSteps(), 0.0);
        EXPECT_EQ(sim->Violations().Total(), 0);
        Usb_CloseDevice();
    }
    // Half an inch further down the page: 150 rows of the 300 dpi page.
    EXPECT_EQ(firstRows[1] - firstRows[0], 150);
}

// A scan's start as the library makes it: calibration, lamp, gamma, the
// image scan; returns the raw lines.
std::vector<std::uint8_t> CalibratedScan(SimDevice* sim, std::int32_t type, std::int32_t resolution,
                                         std::int32_t width, std::int32_t lines,
                                         std::int32_t offsetY = 0) {
    std::vector<std::uint8_t> raw;
    EXPECT_EQ(Scanner_SetParameter(type, resolution, 0, offsetY, width, lines, 16), 1);
    g_motorStepMode = 8;
    EXPECT_EQ(Asic_WriteRegisterBits(0x3A, 2, 1, 1), 1);
    EXPECT_EQ(Calib_RunCalibration(), 1);
    g_motorStepMode = resolution <= 300 ? 4 : 8;
    EXPECT_EQ(Asic_SetLamp(0, 1), 1);
    EXPECT_EQ(Asic_WriteGammaTable(16), 1);
    EXPECT_EQ(Calib_SetupImageScan(0, 0, 1, &g_scanParams), 1);
    EXPECT_EQ(Asic_BeginReadout(), 1);
    raw.resize(static_cast<std::size_t>(g_rawLineBytes) * lines);
    EXPECT_EQ(Asic_ReadLines(raw.data(), lines), 1);
    EXPECT_EQ(Asic_EndReadout(), 1);
    Calib_ReleaseReferences();
    EXPECT_EQ(sim->Violations().Total(), 0);
    return raw;
}

TEST_F(SimGeometryTest, CalibratedColourScanStartsAtThePageTopWithFlatWhites) {
    Open(Sim_TestPage(), 600);
    constexpr std::int32_t kLines = 80;
    const auto raw = CalibratedScan(sim, 0, 600, 5000, kLines);
    const std::uint32_t n = static_cast<std::uint32_t>(g_scanParams.fullLinePixels);
    ASSERT_EQ(g_rawLineBytes, 3 * n);
    // Delivered pixel p of line i, channel k (red, green, blue: planes 1, 2, 0).
    const auto order = DeliveredOrder(n, 1, 3);
    const std::int32_t margin = g_scanParams.sensorMargin;
    auto pixel = [&](std::int32_t i, std::int32_t p, std::uint32_t k) {
        const std::uint32_t plane = (k + 1) % 3;
        return raw[static_cast<std::size_t>(i) * g_rawLineBytes + plane * n +
                   order[static_cast<std::size_t>(margin + p)]];
    };
    // Lines 0 to 5 are page rows 0 to 2: the page's dark top border.
    for (std::int32_t i = 0; i < 6; ++i) {
        for (std::int32_t p = 200; p < 4800; p += 50) {
            ASSERT_LT(pixel(i, p, 1), 60) << "line " << i << " pixel " << p;
        }
    }
    // From line 6 on the row code tells page row i / 2.
    for (std::int32_t i = 6; i < kLines; ++i) {
        std::vector<std::uint8_t> green(static_cast<std::size_t>(margin) + 200);
        for (std::int32_t p = 0; p < 200; ++p) {
            green[static_cast<std::size_t>(margin + p)] = pixel(i, p, 1);
        }
        EXPECT_EQ(DecodeRow(green, margin), i / 2) << "line " << i;
    }
    // Rows 3 to 39 are white paper right of the code: shading flattens the
    // sensor's non-uniformity to within a few levels around 245.
    for (std::uint32_t k = 0; k < 3; ++k) {
        int low = 255;
        int high = 0;
        double sum = 0.0;
        int count = 0;
        for (std::int32_t i = 8; i < 78; ++i) {
            for (std::int32_t p = 160; p < 4860; ++p) {
                const int value = pixel(i, p, k);
                low = std::min(low, value);
                high = std::max(high, value);
                sum += value;
                ++count;
            }
        }
        SCOPED_TRACE(k);
        EXPECT_NEAR(sum / count, 245.0, 3.0);
        EXPECT_LE(high - low, 6);
    }
}

TEST_F(SimGeometryTest, ScanAt200DpiIsShadedWithTheTablesOf300Dpi) {
    // Calibrated at 300 dpi: 1296 sensor units per segment, which the
    // controller corrects before it scales them to 864 samples.
    Open(Sim_TestPage(), 200);
    constexpr std::int32_t kLines = 25;
    const auto raw = CalibratedScan(sim, 1, 200, 1600, kLines);
    const std::uint32_t n = static_cast<std::uint32_t>(g_scanParams.fullLinePixels);
    ASSERT_EQ(g_rawLineBytes, n);
    ASSERT_EQ(sim->LastScan().unitsPerSegment, 1296u);
    const auto order = DeliveredOrder(n, 1, 1);
    const std::int32_t margin = g_scanParams.sensorMargin;
    // Lines 10 to 24 lie on white paper (page rows 8 to 31), right of the code.
    int low = 255;
    int high = 0;
    for (std::int32_t i = 10; i < kLines; ++i) {
        for (std::int32_t p = 60; p < 1600; ++p) {
            const int value = raw[static_cast<std::size_t>(i) * n + order[static_cast<std::size_t>(margin + p)]];
            low = std::min(low, value);
            high = std::max(high, value);
        }
    }
    EXPECT_GE(low, 240);
    EXPECT_LE(high - low, 6);
}

// Lines made from the line before (its counts, and on a flat sensor its
// bytes) against lines computed whole, sample by sample: calibrated scans
// over rows that change in places (row code, line pairs, slanted edges, the
// patches' colours) and over the page's end, for every pixel type.
TEST_F(SimGeometryTest, ReusedLinesMatchLinesComputedWhole) {
    struct Case {
        const char* name;
        std::int32_t type;
        std::int32_t resolution;
        std::int32_t offsetY;
        std::int32_t lines;
        bool flat;
    };
    const Case cases[] = {
        {"colour24 600 line pairs", TRQSCAN_COLOR24, 600, 2650, 140, false},
        {"colour24 600 line pairs flat", TRQSCAN_COLOR24, 600, 2650, 140, true},
        {"gray8 300 slanted edges flat", TRQSCAN_GRAY8, 300, 1880, 60, true},
        {"colour48 300 patches", TRQSCAN_COLOR48, 300, 250, 50, false},
        {"gray16 200 page end flat", TRQSCAN_GRAY16, 200, 2300, 60, true},
        {"gray8 1200 wedge", TRQSCAN_GRAY8, 1200, 380, 60, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> images[2];
        for (int whole = 0; whole < 2; ++whole) {
            SimOptions options;
            options.flatSensor = c.flat;
            options.wholeLines = whole == 1;
            Open(Sim_TestPage(), static_cast<std::uint32_t>(c.resolution), options);
            images[whole] = CalibratedScan(sim, c.type, c.resolution, c.resolution * 8, c.lines, c.offsetY);
            Usb_CloseDevice();
            Test_ResetLibraryState();
        }
        ASSERT_FALSE(images[0].empty());
        EXPECT_TRUE(images[0] == images[1]);
        // The rows seen do change from line to line.
        const std::size_t lineBytes = images[0].size() / static_cast<std::size_t>(c.lines);
        int changedLines = 0;
        for (std::int32_t i = 1; i < c.lines; ++i) {
            changedLines += !std::equal(images[0].begin() + (i - 1) * lineBytes,
                                        images[0].begin() + i * lineBytes,
                                        images[0].begin() + i * lineBytes);
        }
        EXPECT_GT(changedLines, c.lines / 4);
    }
}
