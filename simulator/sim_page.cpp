// What lies under the simulated glass: the built-in test page, pages read
// from PNM files, and the selector that names one of them.
//
// Built-in page: A4 at 300 dpi, 2480 columns x 3508 rows, reflectance
// 0 (black) .. 65535 (white), white background. Rows and columns are page
// pixels; ranges are half-open [first, end).
//
//   Border       dark frame 3 pixels wide: columns [0,3) and [2477,2480) on
//                every row, rows [0,3) and [3505,3508) on every column.
//   Row code     every row, columns [8,60): start cell [8,12) always dark,
//                then 12 cells of 4 columns, cell i at [12+4i, 16+4i), the
//                row number most significant bit first, dark = 1.
//   Content      columns [80,2440) below; everything else is white.
//   Wedge        rows [40,240): 16 grey steps of 145 columns from column 80,
//                step i at [80+145i, 225+145i), value i*4369 (0 .. 65535).
//   Patches      rows [280,520): 8 patches of 280 columns every 295 columns
//                from column 80: red, green, blue, cyan, magenta, yellow
//                (channels 0 or 65535), mid-grey 32768, white.
//   Grey band    rows [560,760), columns [80,2440): uniform 32768.
//   White band   rows [800,1000), columns [80,2440): uniform 65535.
//   Line pairs   rows [1040,1340) vertical lines, rows [1380,1680) horizontal
//                lines; 6 groups of 360 columns every 390 from column 80,
//                line widths 1, 2, 3, 4, 6, 8 pixels; dark lines first (the
//                group's first column, or row 1040 / 1380, is dark).
//   Slanted      rows [1720,2120): left block columns [200,1000), dark right
//   edges        of x = 600 + (y - 1920) * tan 5 deg; right block columns
//                [1400,2200), dark below y = 1920 + (x - 1800) * tan 5 deg
//                (x, y in pixel units, pixel (r, c) covering [c,c+1)x[r,r+1));
//                edge pixels carry their covered fraction.
//   Gradient     rows [2160,2360): grey ramp over columns [80,2440),
//                round(65535 * (c - 80) / 2359).
//   Rows [2400,3505) of the content are white.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>

#include "platform/immortal.h"
#include "simulator/sim_device.h"

namespace {

constexpr std::int32_t kPageWidth = 2480;
constexpr std::int32_t kPageHeight = 3508;
constexpr std::uint16_t kWhite = 65535;
constexpr std::uint16_t kDark = 0;
constexpr std::uint16_t kMidGrey = 32768;

constexpr std::int32_t kBorder = 3;
constexpr std::int32_t kContentLeft = 80;
constexpr std::int32_t kContentEnd = 2440;

constexpr std::int32_t kWedgeTop = 40, kWedgeEnd = 240;
constexpr int kWedgeSteps = 16;
constexpr std::int32_t kWedgeStepWidth = 145;
constexpr std::uint16_t kWedgeIncrement = 4369;  // 15 * 4369 = 65535

constexpr std::int32_t kPatchTop = 280, kPatchEnd = 520;
constexpr std::int32_t kPatchWidth = 280, kPatchPitch = 295;
using Rgb = std::array<std::uint16_t, 3>;
constexpr std::array<Rgb, 8> kPatches = {{
    {kWhite, kDark, kDark},
    {kDark, kWhite, kDark},
    {kDark, kDark, kWhite},
    {kDark, kWhite, kWhite},
    {kWhite, kDark, kWhite},
    {kWhite, kWhite, kDark},
    {kMidGrey, kMidGrey, kMidGrey},
    {kWhite, kWhite, kWhite},
}};

constexpr std::int32_t kGreyBandTop = 560, kGreyBandEnd = 760;
constexpr std::int32_t kVerticalLinesTop = 1040, kVerticalLinesEnd = 1340;
constexpr std::int32_t kHorizontalLinesTop = 1380, kHorizontalLinesEnd = 1680;
constexpr std::int32_t kLineGroupWidth = 360, kLineGroupPitch = 390;
constexpr std::array<std::int32_t, 6> kLineWidths = {1, 2, 3, 4, 6, 8};

constexpr std::int32_t kSlantTop = 1720, kSlantEnd = 2120;
constexpr std::int32_t kSlantCentreRow = 1920;
constexpr std::int32_t kVerticalEdgeLeft = 200, kVerticalEdgeEnd = 1000;
constexpr double kVerticalEdgeColumn = 600.0;
constexpr std::int32_t kHorizontalEdgeLeft = 1400, kHorizontalEdgeEnd = 2200;
constexpr double kHorizontalEdgeCentreColumn = 1800.0;

constexpr std::int32_t kGradientTop = 2160, kGradientEnd = 2360;

// Largest page a file may describe (about A4 at 900 dpi); keeps a bad header
// from asking for gigabytes.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 26;
constexpr std::uint64_t kMaxDimension = 65535;

void SetPixel(SimPage& page, std::int32_t row, std::int32_t col, const Rgb& rgb) {
    const std::size_t at = (static_cast<std::size_t>(row) * static_cast<std::size_t>(page.width) +
                            static_cast<std::size_t>(col)) * 3;
    page.rgb[at] = rgb[0];
    page.rgb[at + 1] = rgb[1];
    page.rgb[at + 2] = rgb[2];
}

void SetGrey(SimPage& page, std::int32_t row, std::int32_t col, std::uint16_t value) {
    SetPixel(page, row, col, Rgb{value, value, value});
}

void FillRect(SimPage& page, std::int32_t top, std::int32_t end, std::int32_t left,
              std::int32_t right, const Rgb& rgb) {
    for (std::int32_t r = top; r < end; ++r) {
        for (std::int32_t c = left; c < right; ++c) SetPixel(page, r, c, rgb);
    }
}

std::uint16_t FromCoverage(double darkFraction) {
    const double v = std::round(65535.0 * (1.0 - darkFraction));
    return static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
}

// Dark fraction of a pixel, 16 x 16 samples; dark(x, y) tells a sample.
template <typename Dark>
double Coverage(std::int32_t row, std::int32_t col, Dark dark) {
    constexpr int kSub = 16;
    int hits = 0;
    for (int i = 0; i < kSub; ++i) {
        const double y = row + (i + 0.5) / kSub;
        for (int j = 0; j < kSub; ++j) {
            if (dark(col + (j + 0.5) / kSub, y)) ++hits;
        }
    }
    return static_cast<double>(hits) / (kSub * kSub);
}

void DrawSlantedEdges(SimPage& page) {
    const double slope = std::tan(5.0 * std::acos(-1.0) / 180.0);
    auto rightOfEdge = [&](double x, double y) {
        return x > kVerticalEdgeColumn + (y - kSlantCentreRow) * slope;
    };
    auto belowEdge = [&](double x, double y) {
        return y > kSlantCentreRow + (x - kHorizontalEdgeCentreColumn) * slope;
    };
    for (std::int32_t r = kSlantTop; r < kSlantEnd; ++r) {
        for (std::int32_t c = kVerticalEdgeLeft; c < kVerticalEdgeEnd; ++c) {
            SetGrey(page, r, c, FromCoverage(Coverage(r, c, rightOfEdge)));
        }
        for (std::int32_t c = kHorizontalEdgeLeft; c < kHorizontalEdgeEnd; ++c) {
            SetGrey(page, r, c, FromCoverage(Coverage(r, c, belowEdge)));
        }
    }
}

void DrawLinePairs(SimPage& page) {
    for (std::size_t g = 0; g < kLineWidths.size(); ++g) {
        const std::int32_t w = kLineWidths[g];
        const std::int32_t left = kContentLeft + static_cast<std::int32_t>(g) * kLineGroupPitch;
        for (std::int32_t c = left; c < left + kLineGroupWidth; ++c) {
            const bool darkColumn = ((c - left) / w) % 2 == 0;
            for (std::int32_t r = kVerticalLinesTop; r < kVerticalLinesEnd; ++r) {
                SetGrey(page, r, c, darkColumn ? kDark : kWhite);
            }
            for (std::int32_t r = kHorizontalLinesTop; r < kHorizontalLinesEnd; ++r) {
                const bool darkRow = ((r - kHorizontalLinesTop) / w) % 2 == 0;
                SetGrey(page, r, c, darkRow ? kDark : kWhite);
            }
        }
    }
}

void DrawRowCode(SimPage& page) {
    for (std::int32_t r = 0; r < page.height; ++r) {
        for (int cell = 0; cell <= kSimCodeBits; ++cell) {
            // Cell 0 is the start cell; cell 1 + i carries bit (11 - i).
            const bool dark =
                cell == 0 || ((static_cast<std::uint32_t>(r) >> (kSimCodeBits - cell)) & 1u) != 0;
            const std::int32_t first = kSimCodeFirstColumn + cell * kSimCodeCellWidth;
            for (std::int32_t c = first; c < first + kSimCodeCellWidth; ++c) {
                SetGrey(page, r, c, dark ? kDark : kWhite);
            }
        }
    }
}

std::shared_ptr<SimPage> DrawTestPageRaster() {
    auto page = std::make_shared<SimPage>();
    page->width = kPageWidth;
    page->height = kPageHeight;
    page->dpi = 300.0;
    page->rgb.assign(static_cast<std::size_t>(kPageWidth) * kPageHeight * 3, kWhite);
    SimPage& p = *page;

    const Rgb dark{kDark, kDark, kDark};
    FillRect(p, 0, kBorder, 0, kPageWidth, dark);
    FillRect(p, kPageHeight - kBorder, kPageHeight, 0, kPageWidth, dark);
    FillRect(p, 0, kPageHeight, 0, kBorder, dark);
    FillRect(p, 0, kPageHeight, kPageWidth - kBorder, kPageWidth, dark);

    for (int i = 0; i < kWedgeSteps; ++i) {
        const std::uint16_t v = static_cast<std::uint16_t>(i * kWedgeIncrement);
        const std::int32_t left = kContentLeft + i * kWedgeStepWidth;
        FillRect(p, kWedgeTop, kWedgeEnd, left, left + kWedgeStepWidth, Rgb{v, v, v});
    }
    for (std::size_t i = 0; i < kPatches.size(); ++i) {
        const std::int32_t left = kContentLeft + static_cast<std::int32_t>(i) * kPatchPitch;
        FillRect(p, kPatchTop, kPatchEnd, left, left + kPatchWidth, kPatches[i]);
    }
    FillRect(p, kGreyBandTop, kGreyBandEnd, kContentLeft, kContentEnd,
             Rgb{kMidGrey, kMidGrey, kMidGrey});
    // The white band is the background itself.
    DrawLinePairs(p);
    DrawSlantedEdges(p);
    const std::int32_t span = kContentEnd - 1 - kContentLeft;
    for (std::int32_t c = kContentLeft; c < kContentEnd; ++c) {
        const auto v = static_cast<std::uint16_t>(
            std::lround(65535.0 * static_cast<double>(c - kContentLeft) / span));
        for (std::int32_t r = kGradientTop; r < kGradientEnd; ++r) SetGrey(p, r, c, v);
    }
    // Last, so that every row carries its number, the border rows included.
    DrawRowCode(p);
    return page;
}

// --- The built-in page row by row ---
// The same layers as DrawTestPageRaster, painted in the same order over a
// span of one row, so a scan holds one row of the page instead of all of it.

// The covered fraction of a slanted-edge pixel as its 16-bit value. A pixel
// more than a pixel away from the edge is all on one side of it and needs
// no sampling.
std::uint16_t SlantValue(std::int32_t row, std::int32_t col, double slope, bool verticalEdge) {
    if (verticalEdge) {
        const double near = kVerticalEdgeColumn + (row - kSlantCentreRow) * slope;
        const double far = kVerticalEdgeColumn + (row + 1 - kSlantCentreRow) * slope;
        if (col + 1 < std::min(near, far) - 1.0) return kWhite;
        if (col > std::max(near, far) + 1.0) return kDark;
        return FromCoverage(Coverage(row, col, [&](double x, double y) {
            return x > kVerticalEdgeColumn + (y - kSlantCentreRow) * slope;
        }));
    }
    const double left = kSlantCentreRow + (col - kHorizontalEdgeCentreColumn) * slope;
    const double right = kSlantCentreRow + (col + 1 - kHorizontalEdgeCentreColumn) * slope;
    if (row + 1 < std::min(left, right) - 1.0) return kWhite;
    if (row > std::max(left, right) + 1.0) return kDark;
    return FromCoverage(Coverage(row, col, [&](double x, double y) {
        return y > kSlantCentreRow + (x - kHorizontalEdgeCentreColumn) * slope;
    }));
}

constexpr std::int32_t kSlantBlockWidth = kVerticalEdgeEnd - kVerticalEdgeLeft;
static_assert(kHorizontalEdgeEnd - kHorizontalEdgeLeft == kSlantBlockWidth);

// What is not a plain rectangle: the slanted edges' pixels (both blocks side
// by side, row after row) and the gradient's columns.
struct TestPageTables {
    std::vector<std::uint16_t> slant;
    std::vector<std::uint16_t> gradient;
};

std::shared_ptr<const TestPageTables> MakeTestPageTables() {
    auto tables = std::make_shared<TestPageTables>();
    const double slope = std::tan(5.0 * std::acos(-1.0) / 180.0);
    tables->slant.resize(static_cast<std::size_t>(kSlantEnd - kSlantTop) * 2 * kSlantBlockWidth);
    std::size_t at = 0;
    for (std::int32_t r = kSlantTop; r < kSlantEnd; ++r) {
        for (std::int32_t c = kVerticalEdgeLeft; c < kVerticalEdgeEnd; ++c) {
            tables->slant[at++] = SlantValue(r, c, slope, true);
        }
        for (std::int32_t c = kHorizontalEdgeLeft; c < kHorizontalEdgeEnd; ++c) {
            tables->slant[at++] = SlantValue(r, c, slope, false);
        }
    }
    const std::int32_t span = kContentEnd - 1 - kContentLeft;
    for (std::int32_t c = kContentLeft; c < kContentEnd; ++c) {
        tables->gradient.push_back(static_cast<std::uint16_t>(
            std::lround(65535.0 * static_cast<double>(c - kContentLeft) / span)));
    }
    return tables;
}

// Pixels [first, end) of a row, written to out from pixel first on.
struct RowSpan {
    std::int32_t first;
    std::int32_t end;
    std::uint16_t* out;
    void Fill(std::int32_t left, std::int32_t right, const Rgb& rgb) const {
        for (std::int32_t c = std::max(left, first); c < std::min(right, end); ++c) {
            std::uint16_t* p = out + static_cast<std::size_t>(c - first) * 3;
            p[0] = rgb[0];
            p[1] = rgb[1];
            p[2] = rgb[2];
        }
    }
    void Grey(std::int32_t col, std::uint16_t v) const { Fill(col, col + 1, Rgb{v, v, v}); }
    bool Touches(std::int32_t left, std::int32_t right) const { return left < end && right > first; }
};

void DrawTestPageRow(const TestPageTables& tables, std::int32_t r, const RowSpan& span) {
    const Rgb white{kWhite, kWhite, kWhite};
    const Rgb dark{kDark, kDark, kDark};
    span.Fill(span.first, span.end, white);
    if (r < 0 || r >= kPageHeight) return;
    if (r < kBorder || r >= kPageHeight - kBorder) {
        span.Fill(0, kPageWidth, dark);
    }
    span.Fill(0, kBorder, dark);
    span.Fill(kPageWidth - kBorder, kPageWidth, dark);

    if (r >= kWedgeTop && r < kWedgeEnd) {
        for (int i = 0; i < kWedgeSteps; ++i) {
            const std::uint16_t v = static_cast<std::uint16_t>(i * kWedgeIncrement);
            const std::int32_t left = kContentLeft + i * kWedgeStepWidth;
            span.Fill(left, left + kWedgeStepWidth, Rgb{v, v, v});
        }
    }
    if (r >= kPatchTop && r < kPatchEnd) {
        for (std::size_t i = 0; i < kPatches.size(); ++i) {
            const std::int32_t left = kContentLeft + static_cast<std::int32_t>(i) * kPatchPitch;
            span.Fill(left, left + kPatchWidth, kPatches[i]);
        }
    }
    if (r >= kGreyBandTop && r < kGreyBandEnd) {
        span.Fill(kContentLeft, kContentEnd, Rgb{kMidGrey, kMidGrey, kMidGrey});
    }
    const bool verticalLines = r >= kVerticalLinesTop && r < kVerticalLinesEnd;
    const bool horizontalLines = r >= kHorizontalLinesTop && r < kHorizontalLinesEnd;
    if (verticalLines || horizontalLines) {
        for (std::size_t g = 0; g < kLineWidths.size(); ++g) {
            const std::int32_t w = kLineWidths[g];
            const std::int32_t left = kContentLeft + static_cast<std::int32_t>(g) * kLineGroupPitch;
            if (horizontalLines) {
                const bool darkRow = ((r - kHorizontalLinesTop) / w) % 2 == 0;
                span.Fill(left, left + kLineGroupWidth, darkRow ? dark : white);
                continue;
            }
            for (std::int32_t c = std::max(left, span.first);
                 c < std::min(left + kLineGroupWidth, span.end); ++c) {
                span.Grey(c, ((c - left) / w) % 2 == 0 ? kDark : kWhite);
            }
        }
    }
    if (r >= kSlantTop && r < kSlantEnd) {
        const std::uint16_t* slant =
            tables.slant.data() + static_cast<std::size_t>(r - kSlantTop) * 2 * kSlantBlockWidth;
        for (std::int32_t c = std::max(kVerticalEdgeLeft, span.first);
             c < std::min(kVerticalEdgeEnd, span.end); ++c) {
            span.Grey(c, slant[c - kVerticalEdgeLeft]);
        }
        for (std::int32_t c = std::max(kHorizontalEdgeLeft, span.first);
             c < std::min(kHorizontalEdgeEnd, span.end); ++c) {
            span.Grey(c, slant[kSlantBlockWidth + c - kHorizontalEdgeLeft]);
        }
    }
    if (r >= kGradientTop && r < kGradientEnd) {
        for (std::int32_t c = std::max(kContentLeft, span.first); c < std::min(kContentEnd, span.end);
             ++c) {
            span.Grey(c, tables.gradient[static_cast<std::size_t>(c - kContentLeft)]);
        }
    }
    // Last, so that every row carries its number, the border rows included.
    const std::int32_t codeEnd = kSimCodeFirstColumn + (kSimCodeBits + 1) * kSimCodeCellWidth;
    if (span.Touches(kSimCodeFirstColumn, codeEnd)) {
        for (int cell = 0; cell <= kSimCodeBits; ++cell) {
            const bool isDark =
                cell == 0 || ((static_cast<std::uint32_t>(r) >> (kSimCodeBits - cell)) & 1u) != 0;
            const std::int32_t first = kSimCodeFirstColumn + cell * kSimCodeCellWidth;
            span.Fill(first, first + kSimCodeCellWidth, isDark ? dark : white);
        }
    }
}

std::shared_ptr<SimPage> MakeTestPage() {
    auto page = std::make_shared<SimPage>();
    page->width = kPageWidth;
    page->height = kPageHeight;
    page->dpi = 300.0;
    page->draw = [tables = MakeTestPageTables()](std::int32_t row, std::int32_t first,
                                                 std::int32_t end, std::uint16_t* out) {
        DrawTestPageRow(*tables, row, RowSpan{first, end, out});
    };
    return page;
}

// --- PNM header parsing over an in-memory file ---
struct Reader {
    const std::vector<char>& bytes;
    std::size_t at = 0;
    bool AtEnd() const { return at >= bytes.size(); }
    unsigned char Peek() const { return static_cast<unsigned char>(bytes[at]); }
};

bool IsSpace(unsigned char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

// Skips whitespace and comments (a '#' up to the end of its line).
void SkipSeparators(Reader& in) {
    while (!in.AtEnd()) {
        const unsigned char ch = in.Peek();
        if (IsSpace(ch)) {
            ++in.at;
        } else if (ch == '#') {
            while (!in.AtEnd() && in.Peek() != '\n' && in.Peek() != '\r') ++in.at;
        } else {
            return;
        }
    }
}

// A decimal header number, at least one separator before it; false on
// anything else or on a value above limit.
bool ReadNumber(Reader& in, std::uint64_t limit, std::uint64_t& value) {
    const std::size_t before = in.at;
    SkipSeparators(in);
    if (in.at == before || in.AtEnd()) return false;
    value = 0;
    std::size_t digits = 0;
    while (!in.AtEnd() && in.Peek() >= '0' && in.Peek() <= '9') {
        value = value * 10 + (in.Peek() - '0');
        if (value > limit) return false;
        ++in.at;
        ++digits;
    }
    return digits > 0;
}

bool ReadFile(const std::string& path, std::vector<char>& bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxPixels * 6 + 65536) return false;
    file.seekg(0, std::ios::beg);
    bytes.resize(static_cast<std::size_t>(size));
    if (size > 0 && !file.read(bytes.data(), size)) return false;
    return true;
}

// The last '@' starts a resolution when only digits and one '.' follow it.
bool SplitResolution(const std::string& pageSelector, std::string& path, double& dpi, bool& ok) {
    ok = true;
    const std::size_t at = pageSelector.rfind('@');
    if (at == std::string::npos || at + 1 == pageSelector.size()) return false;
    const std::string suffix = pageSelector.substr(at + 1);
    if (!std::all_of(suffix.begin(), suffix.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || ch == '.'; }) ||
        std::count(suffix.begin(), suffix.end(), '.') > 1 || suffix == ".") {
        return false;
    }
    double value = 0.0;
    const auto [end, error] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), value);
    ok = error == std::errc() && end == suffix.data() + suffix.size() && std::isfinite(value) &&
         value > 0.0;
    path = pageSelector.substr(0, at);
    dpi = value;
    return true;
}

}  // namespace

namespace {

// The built-in page, drawn at first use. Never destroyed with the statics:
// the unload hook may still open the device, and releases it last.
struct TestPageCache {
    std::mutex mutex;
    std::shared_ptr<const SimPage> page;
};

TestPageCache& TestPages() {
    static Immortal<TestPageCache> cache;
    return cache.get();
}

}  // namespace

std::shared_ptr<const SimPage> Sim_TestPage() {
    TestPageCache& cache = TestPages();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (!cache.page) {
        cache.page = MakeTestPage();
    }
    return cache.page;
}

void Sim_ReleaseTestPage() {
    TestPageCache& cache = TestPages();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.page.reset();
}

std::shared_ptr<SimPage> Sim_DrawTestPageRaster() { return DrawTestPageRaster(); }

std::shared_ptr<SimPage> Sim_LoadPnm(const std::string& path, double dpi) {
    if (!std::isfinite(dpi) || dpi <= 0.0) return nullptr;
    std::vector<char> bytes;
    if (!ReadFile(path, bytes)) return nullptr;
    if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) return nullptr;
    const int channels = bytes[1] == '6' ? 3 : 1;
    Reader in{bytes, 2};
    std::uint64_t width = 0, height = 0, maxval = 0;
    if (!ReadNumber(in, kMaxDimension, width) || !ReadNumber(in, kMaxDimension, height) ||
        !ReadNumber(in, 65535, maxval)) {
        return nullptr;
    }
    if (width == 0 || height == 0 || maxval == 0 || width * height > kMaxPixels) return nullptr;
    // Exactly one whitespace character ends the header.
    if (in.AtEnd() || !IsSpace(in.Peek())) return nullptr;
    ++in.at;

    const std::uint64_t sampleBytes = maxval > 255 ? 2 : 1;
    const std::uint64_t samples = width * height * static_cast<std::uint64_t>(channels);
    if (bytes.size() - in.at < samples * sampleBytes) return nullptr;

    auto page = std::make_shared<SimPage>();
    page->width = static_cast<std::int32_t>(width);
    page->height = static_cast<std::int32_t>(height);
    page->dpi = dpi;
    page->rgb.resize(static_cast<std::size_t>(width * height * 3));
    const auto* raster = reinterpret_cast<const unsigned char*>(bytes.data() + in.at);
    for (std::uint64_t i = 0; i < samples; ++i) {
        std::uint64_t v = sampleBytes == 2
                              ? (std::uint64_t{raster[2 * i]} << 8) | raster[2 * i + 1]
                              : std::uint64_t{raster[i]};
        if (v > maxval) return nullptr;
        // Full scale maps to 65535; for maxval 255 this is exactly v * 257.
        const auto scaled = static_cast<std::uint16_t>((v * 65535 + maxval / 2) / maxval);
        if (channels == 3) {
            page->rgb[static_cast<std::size_t>(i)] = scaled;
        } else {
            const auto at = static_cast<std::size_t>(i) * 3;
            page->rgb[at] = page->rgb[at + 1] = page->rgb[at + 2] = scaled;
        }
    }
    return page;
}

std::shared_ptr<const SimPage> Sim_PageForSelector(const std::string& selector) {
    if (selector.empty()) return Sim_TestPage();
    if (selector[0] != ':') return nullptr;
    const std::string pageSelector = selector.substr(1);
    std::string path = pageSelector;
    double dpi = 300.0;
    bool ok = true;
    SplitResolution(pageSelector, path, dpi, ok);
    if (!ok || path.empty()) return nullptr;
    return Sim_LoadPnm(path, dpi);
}
