// The direct gathering of a window against the reordering in place and the
// window copy, for every path this machine runs, pixel type, channel order,
// window and line size.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "acquisition/delivery.h"
#include "acquisition/gather.h"

namespace {

struct PixelType {
    const char* name;
    LineFormat format;
};

const std::vector<PixelType> kTypes = {
    {"Gray8", {1, 1, 1, 2}},
    {"Gray16", {1, 2, 2, 2}},
    {"Color24", {3, 1, 3, 6}},
    {"Color48", {3, 2, 6, 6}},
};

const std::vector<GatherPath> kFastPaths = {GatherPath::Auto, GatherPath::Scalar, GatherPath::Ssse3,
                                            GatherPath::Avx2, GatherPath::Avx512Vbmi};

std::string PathName(GatherPath path) {
    switch (path) {
        case GatherPath::Auto: return "Auto";
        case GatherPath::Reference: return "Reference";
        case GatherPath::Scalar: return "Scalar";
        case GatherPath::Ssse3: return "Ssse3";
        case GatherPath::Avx2: return "Avx2";
        case GatherPath::Avx512Vbmi: return "Avx512Vbmi";
    }
    return "?";
}

struct Window {
    std::uint32_t startX;
    std::uint32_t width;
};

// Every window of short lines; on long ones windows that start and end at
// the line's ends, at the thirds and around them, and narrow ones.
std::vector<Window> WindowsOf(std::uint32_t pixels) {
    std::vector<Window> windows;
    if (pixels <= 24) {
        for (std::uint32_t start = 0; start <= pixels; ++start) {
            for (std::uint32_t width = 0; start + width <= pixels; ++width) {
                windows.push_back({start, width});
            }
        }
        return windows;
    }
    const std::uint32_t third = pixels / 3;
    const std::vector<std::uint32_t> marks = {0,         1,         2,          63,     third - 1, third,
                                              third + 1, 2 * third - 2, 2 * third, 2 * third + 3,
                                              pixels - 65, pixels - 2, pixels - 1};
    for (const std::uint32_t a : marks) {
        for (const std::uint32_t b : marks) {
            if (a < b) {
                windows.push_back({a, b - a});
            }
        }
        windows.push_back({a, pixels - a});
        windows.push_back({a, 1});
    }
    return windows;
}

// Lines: raw bytes in a buffer of exactly their size, so that a read past the
// last line's end shows under AddressSanitizer.
std::vector<std::uint8_t> RawLines(std::uint32_t lineBytes, std::int32_t lines, std::uint32_t seed) {
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(lineBytes) * lines);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : raw) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return raw;
}

// Delivers with the path; the host's lines have 5 bytes to spare after the
// window, which must stay as they were.
std::vector<std::uint8_t> Deliver(GatherPath path, std::vector<std::uint8_t> raw, std::uint32_t lineBytes,
                                  std::int32_t lines, const LineFormat& format, Window w,
                                  std::uint8_t order) {
    const std::size_t hostLine = static_cast<std::size_t>(w.width) * format.bytesPerPixel + 5;
    std::vector<std::uint8_t> out(hostLine * lines, 0xCD);
    std::vector<std::uint8_t> work(lineBytes);
    Scanner_SetGatherPath(path);
    Scanner_DeliverChunk(raw.data(), lines, lineBytes, work.data(), out.data(), hostLine, w.startX,
                         w.width, format, order);
    Scanner_SetGatherPath(GatherPath::Auto);
    return out;
}

// Compares every available path with the reference on one line size; returns
// whether the plan gathered directly.
bool ExpectPathsMatchReference(const PixelType& type, std::uint32_t lineBytes, std::int32_t lines) {
    const std::uint32_t pixels = lineBytes / type.format.bytesPerPixel;
    const auto raw = RawLines(lineBytes, lines, lineBytes);
    bool direct = false;
    for (const Window& w : WindowsOf(pixels)) {
        for (const std::uint8_t order : {std::uint8_t{0}, std::uint8_t{1}}) {
            direct = Scanner_PlanGather(type.format, lineBytes, w.startX, w.width, order).direct != 0;
            const auto expected = Deliver(GatherPath::Reference, raw, lineBytes, lines, type.format, w, order);
            for (const GatherPath path : kFastPaths) {
                if (!Scanner_GatherPathAvailable(path)) {
                    continue;
                }
                const auto got = Deliver(path, raw, lineBytes, lines, type.format, w, order);
                if (got != expected) {
                    ADD_FAILURE() << type.name << " line of " << lineBytes << " bytes, window "
                                  << w.startX << "+" << w.width << ", order " << int(order) << ", path "
                                  << PathName(path);
                    return direct;
                }
            }
        }
    }
    return direct;
}

TEST(GatherTest, EveryPathDeliversTheReferenceBytesOnShortLines) {
    for (const PixelType& type : kTypes) {
        for (std::uint32_t pixels = 3; pixels <= 24; ++pixels) {
            const bool direct = ExpectPathsMatchReference(type, pixels * type.format.bytesPerPixel, 2);
            // Lines of a multiple of three pixels always have runs; Gray8 lines
            // have them at any length.
            if (pixels % 3 == 0 || type.format.bytesPerPixel == 1) {
                EXPECT_TRUE(direct) << type.name << " " << pixels;
            }
        }
    }
}

TEST(GatherTest, EveryPathDeliversTheReferenceBytesOnLongLines) {
    // Long enough for every vector width, with and without whole blocks per
    // run, and the sensor lines at 200 and 600 dpi.
    for (const PixelType& type : kTypes) {
        for (const std::uint32_t pixels : {200u, 389u, 390u, 391u, 577u, 1000u, 2592u, 7776u}) {
            const bool direct = ExpectPathsMatchReference(type, pixels * type.format.bytesPerPixel, 2);
            if (pixels % 3 == 0) {
                EXPECT_TRUE(direct) << type.name << " " << pixels;
            }
        }
    }
}

TEST(GatherTest, LinesOfOddByteCountsTakeTheReference) {
    // A line that is not whole pixels, or whose thirds fall inside a pixel.
    for (const PixelType& type : kTypes) {
        for (const std::uint32_t extra : {1u, 2u}) {
            const std::uint32_t lineBytes = 90 * type.format.bytesPerPixel + (type.format.bytesPerPixel > 1 ? extra : 0);
            if (lineBytes % type.format.bytesPerPixel != 0) {
                EXPECT_EQ(Scanner_PlanGather(type.format, lineBytes, 0, 90, 0).direct, 0) << type.name;
            }
            ExpectPathsMatchReference(type, lineBytes, 2);
        }
    }
    EXPECT_EQ(Scanner_PlanGather(kTypes[1].format, 2 * 92, 0, 92, 0).direct, 0);  // third of 61 bytes
}

TEST(GatherTest, TheBestPathIsAvailableAndAutoStandsForIt) {
    const GatherPath best = Scanner_BestGatherPath();
    EXPECT_NE(best, GatherPath::Auto);
    EXPECT_NE(best, GatherPath::Reference);
    EXPECT_EQ(Scanner_GatherPathAvailable(best), 1);
    for (const GatherPath faster : {GatherPath::Avx512Vbmi, GatherPath::Avx2, GatherPath::Ssse3}) {
        if (faster == best) {
            break;
        }
        EXPECT_EQ(Scanner_GatherPathAvailable(faster), 0) << PathName(faster);
    }
    EXPECT_EQ(Scanner_GatherPath(), GatherPath::Auto);
}

}  // namespace
