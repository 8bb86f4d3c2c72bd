// Direct delivery of the host's window from raw lines: per scan, the window
// is split into runs in which the source sample steps back by three, and each
// run is gathered from the raw line straight into the host's buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct LineFormat;

// The gather code a plan uses. Auto takes the fastest one this CPU runs;
// Reference is the reordering in place followed by the window copy.
enum class GatherPath : std::int32_t { Auto, Reference, Scalar, Ssse3, Avx2, Avx512Vbmi };

// Window pixels outPixel .. outPixel + pixels - 1 take source samples
// topSample, topSample - 3, ... of each plane.
struct GatherRun {
    std::uint32_t outPixel;
    std::uint32_t pixels;
    std::uint32_t topSample;
};

struct GatherPlan {
    // 0: the line's layout has no runs (a segment or the rotation does not
    // fall on whole pixels); such lines take the reference path.
    std::int32_t direct = 0;
    std::uint32_t planes = 0;
    std::uint32_t sampleBytes = 0;
    std::uint32_t samples = 0;  // per plane
    // Byte offset in the raw line of the plane each delivered channel takes.
    std::array<std::uint32_t, 3> planeOffset{};
    // The pixels of the three segments that one source block serves at once:
    // pixel k0 + m of segment s (window pixel tripleOut[s] + m) takes sample
    // N-1-s-3(k0+m); tripleCount 0 when too few. The runs hold the rest.
    std::uint32_t tripleTop = 0;  // N-1-3 k0
    std::uint32_t tripleCount = 0;
    std::array<std::uint32_t, 3> tripleOut{};
    std::uint32_t runCount = 0;
    std::array<GatherRun, 16> runs{};
};

// Plans the delivery of pixels startX .. startX + width - 1 of lines of
// fullLineBytes bytes in the channel order asked for. The window must lie
// inside the line. A plan that is not direct is still valid.
GatherPlan Scanner_PlanGather(const LineFormat& format, std::uint32_t fullLineBytes,
                              std::uint32_t startX, std::uint32_t width, std::uint8_t order);

// Gathers one raw line's window to out with the given path (Auto: the
// fastest available); the plan must be direct and the path available.
void Scanner_GatherLine(const GatherPlan& plan, const std::uint8_t* raw, std::uint8_t* out,
                        GatherPath path);

// 1 when this build and CPU can run the path.
int Scanner_GatherPathAvailable(GatherPath path);
// The path Auto stands for on this machine.
GatherPath Scanner_BestGatherPath();
// The path deliveries use: Auto unless a test forces another one (which
// must be available).
void Scanner_SetGatherPath(GatherPath path);
GatherPath Scanner_GatherPath();
