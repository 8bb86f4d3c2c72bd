// The backend's options, their values and the scan they describe.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "backend.h"
#include "scan_area.h"

namespace trqsane {

namespace {

// Keeps the option table and its current values, and works out from them which scan to run.
// ControlOption screens each request and hands it to GetValue or SetValue, which read and write
// the values held in the handle. PlanFor turns those values into a scan window and an output size,
// and ParametersOf restates that plan in SANE's terms. InitOptions has to run first, because the
// request checks and the clamping rely on the descriptors and ranges it fills in.
constexpr std::int32_t kPreviewSourceDpi = 200;
// Together with the source resolution this gives a ratio of 3 to 8: 1600 source pixels become 600
// preview pixels.
constexpr std::int32_t kPreviewDpi = 75;

constexpr const char* kColor = "Color";
constexpr const char* kGray = "Gray";
constexpr const char* kFlatbed = "Flatbed";
// The position in this list is what the mode value stores, and PlanFor takes index 0 as colour, so
// the order must not change.
const SANE_String_Const kModeList[] = {kColor, kGray, nullptr};
const SANE_String_Const kSourceList[] = {kFlatbed, nullptr};
// A word list as well: two entries follow the count. SetValue tests for 8 and 16 by itself, so a
// new depth has to be added in both places.
const SANE_Word kDepthList[] = {2, 8, 16};
// A word list: the count, then the resolutions of the geometry table.
const SANE_Word kResolutionList[] = {static_cast<SANE_Word>(kScanGeometry.size()), kScanGeometry[0].resolution,
                                     kScanGeometry[1].resolution, kScanGeometry[2].resolution,
                                     kScanGeometry[3].resolution, kScanGeometry[4].resolution};
// The count in the list follows the table, but its entries are written out by hand. With a longer
// table the count would promise more words than the list holds, and loops over it would run past
// the end.
static_assert(kScanGeometry.size() == 5);

constexpr SANE_Int kWord = sizeof(SANE_Word);

// Bytes needed for the longest string with its terminator: "Color" and "Gray" give 6. InitOptions
// publishes this as the option's size, the room that GetValue's strcpy counts on.
SANE_Int StringListSize(const SANE_String_Const* list) {
    std::size_t size = 0;
    for (; *list != nullptr; ++list) {
        size = std::max(size, std::strlen(*list) + 1);
    }
    return static_cast<SANE_Int>(size);
}

// One axis of the area: offset and size in pixels, within limit.
bool AxisWindow(SANE_Fixed a, SANE_Fixed b, std::int32_t dpi, std::int32_t limit, std::int32_t& offset,
                std::int32_t& size) {
    // The two corners may come in either order, so a swapped pair describes the same area.
    const double from = SANE_UNFIX(std::min(a, b));
    const double to = SANE_UNFIX(std::max(a, b));
    offset = MmToPixels(from, dpi);
    // The size comes from the distance in millimetres, not from two converted edges, so the same
    // distance gives the same size wherever the area starts, until it is clipped below.
    size = MmToPixels(to - from, dpi);
    if (offset >= limit) {
        return false;
    }
    // Clips at the far edge: with a limit of 1000 and an offset of 900, a size of 200 becomes 100.
    // The check above guarantees that at least one pixel is left.
    size = std::min(size, limit - offset);
    return size >= 1;
}

// Expects an option index and a non-null value already checked by ControlOption. Reading is free
// of side effects except for the scan button, where it uses up the recorded press.
SANE_Status GetValue(Handle* handle, SANE_Int option, void* value) {
    const Values& v = handle->options.values;
    auto word = static_cast<SANE_Word*>(value);
    switch (option) {
    // The total includes this option and the group headings, as it is also the upper bound for
    // valid indices.
    case kOptCount: *word = kOptTotal; break;
    case kOptMode: std::strcpy(static_cast<char*>(value), kModeList[v.mode]); break;
    case kOptDepth: *word = v.depth; break;
    case kOptResolution: *word = v.resolution; break;
    case kOptPreview: *word = v.preview; break;
    case kOptSource: std::strcpy(static_cast<char*>(value), kFlatbed); break;
    case kOptTlX: *word = v.tlX; break;
    case kOptTlY: *word = v.tlY; break;
    case kOptBrX: *word = v.brX; break;
    case kOptBrY: *word = v.brY; break;
    case kOptScanButton:
        // Read between scans only: during one the library answers "claimed".
        if (!handle->active) {
            // A failed probe or a zero key leaves the flag alone, so a press recorded earlier is
            // still reported.
            std::uint8_t key = 0;
            if (trqhost::ProbeScanner(&key) == trqhost::Status::Ok && key != 0) {
                handle->buttonPressed = true;
            }
        }
        *word = handle->buttonPressed ? SANE_TRUE : SANE_FALSE;
        // Each press is reported once; the next read gives false unless a key has been seen again.
        handle->buttonPressed = false;
        break;
    default: return SANE_STATUS_INVAL;
    }
    return SANE_STATUS_GOOD;
}

// Checks the value before storing it, so a refused request changes neither the stored values nor
// info. Numbers that can be adjusted are written back through value, which is why the caller's
// word must be writable.
SANE_Status SetValue(Handle* handle, SANE_Int option, void* value, SANE_Int* info) {
    Values& v = handle->options.values;
    auto word = static_cast<SANE_Word*>(value);
    // The options stored here feed PlanFor, so by default the frontend is told to fetch the
    // parameters again.
    SANE_Int flags = SANE_INFO_RELOAD_PARAMS;
    switch (option) {
    case kOptMode:
    case kOptSource: {
        const SANE_String_Const* list = option == kOptMode ? kModeList : kSourceList;
        const char* text = static_cast<const char*>(value);
        int index = -1;
        for (int i = 0; list[i] != nullptr; ++i) {
            // The whole string has to match, case included: "Gray" gives index 1, "gray" is
            // refused.
            if (std::strcmp(list[i], text) == 0) {
                index = i;
            }
        }
        if (index < 0) {
            return SANE_STATUS_INVAL;
        }
        if (option == kOptMode) {
            v.mode = index;
        } else {
            // With a single source there is nothing to store, and the parameters stay as they
            // were.
            flags = 0;
        }
        break;
    }
    case kOptDepth:
        if (*word != 8 && *word != 16) {
            return SANE_STATUS_INVAL;
        }
        v.depth = *word;
        break;
    case kOptResolution: {
        const SANE_Int dpi = NearestResolution(*word);
        // The caller gets the resolution really used in its own word, and the flag tells it that
        // this differs from the request.
        if (dpi != *word) {
            *word = dpi;
            flags |= SANE_INFO_INEXACT;
        }
        v.resolution = dpi;
        break;
    }
    case kOptPreview:
        if (*word != SANE_FALSE && *word != SANE_TRUE) {
            return SANE_STATUS_INVAL;
        }
        v.preview = *word;
        break;
    case kOptTlX:
    case kOptTlY:
    case kOptBrX:
    case kOptBrY: {
        const SANE_Range& range =
            (option == kOptTlX || option == kOptBrX) ? handle->options.xRange : handle->options.yRange;
        // Each corner is clamped on its own and may end up beyond its opposite one; AxisWindow
        // sorts them out later.
        const SANE_Fixed clamped = std::clamp(*word, range.min, range.max);
        if (clamped != *word) {
            *word = clamped;
            flags |= SANE_INFO_INEXACT;
        }
        (option == kOptTlX   ? v.tlX
         : option == kOptTlY ? v.tlY
         : option == kOptBrX ? v.brX
                             : v.brY) = clamped;
        break;
    }
    default: return SANE_STATUS_INVAL;  // read-only, groups, unknown
    }
    if (info != nullptr) {
        *info = flags;
    }
    return SANE_STATUS_GOOD;
}

}  // namespace

// Returns the listed resolution closest to the request, whatever its size or sign. The comparison
// is strict, so a request exactly halfway between two goes to the one listed first.
SANE_Int NearestResolution(SANE_Int dpi) {
    SANE_Int best = kResolutionList[1];
    // In 64 bits: the distance from INT_MIN does not fit an int.
    const auto distance = [dpi](SANE_Int to) { return std::llabs(static_cast<long long>(to) - dpi); };
    // Entry 0 is the count, so the resolutions run from 1 up to and including it.
    for (SANE_Int i = 1; i <= kResolutionList[0]; ++i) {
        if (distance(kResolutionList[i]) < distance(best)) {
            best = kResolutionList[i];
        }
    }
    return best;
}

// Leaves the values untouched, so the same values give the same plan. A preview ignores the chosen
// resolution and area but keeps mode and depth.
Plan PlanFor(const Values& values) {
    Plan plan;
    const bool color = values.mode == 0;
    plan.channels = color ? 3 : 1;
    plan.depth = values.depth;
    plan.window.type = trqhost::PixelTypeFor(color, values.depth);
    if (values.preview) {
        // The whole bed at the lowest resolution, averaged down to about 75 dpi.
        plan.preview = true;
        plan.window.resolution = kPreviewSourceDpi;
        // The area the geometry options can span, at that resolution.
        plan.window.width = std::min(UsableWidthPixels(kPreviewSourceDpi),
                                     MmToPixels(CommonUsableWidthMm(), kPreviewSourceDpi));
        plan.window.lines = MaxLines(kPreviewSourceDpi);
        // Multiplies before dividing, since 75 / 200 alone is 0 in integers. The result is rounded
        // down: 1700 source pixels give 637, not 637.5.
        plan.outWidth = plan.window.width * kPreviewDpi / kPreviewSourceDpi;
        plan.outLines = plan.window.lines * kPreviewDpi / kPreviewSourceDpi;
        plan.valid = true;
        return plan;
    }
    const std::int32_t dpi = values.resolution;
    plan.window.resolution = dpi;
    plan.valid = AxisWindow(values.tlX, values.brX, dpi, UsableWidthPixels(dpi), plan.window.offsetX,
                            plan.window.width) &&
                 AxisWindow(values.tlY, values.brY, dpi, MaxLines(dpi), plan.window.offsetY, plan.window.lines);
    // If one axis fails, both sizes are cleared, so an unusable area shows up as an empty scan and
    // not as a half-filled window.
    if (!plan.valid) {
        plan.window.width = 0;
        plan.window.lines = 0;
    }
    plan.outWidth = plan.window.width;
    plan.outLines = plan.window.lines;
    return plan;
}

// Takes the sizes from the output side of the plan, so a preview reports its reduced lines and not
// those the scanner delivers.
SANE_Parameters ParametersOf(const Plan& plan) {
    SANE_Parameters params{};
    params.format = plan.channels == 3 ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    // Colour samples travel interleaved in one frame, so the first frame is also the last.
    params.last_frame = SANE_TRUE;
    params.pixels_per_line = plan.outWidth;
    params.lines = plan.outLines;
    params.depth = plan.depth;
    params.bytes_per_line = plan.OutBytesPerLine();
    return params;
}

// The corner descriptors point at the ranges inside this same object. It must therefore stay where
// it is once filled: a copy's descriptors would still refer to the original's ranges.
void InitOptions(Options& options) {
    SANE_Option_Descriptor* d = options.descriptors;
    // The last member is the step; zero means that values within the range are not tied to a grid.
    options.xRange = SANE_Range{0, SANE_FIX(CommonUsableWidthMm()), 0};
    options.yRange = SANE_Range{0, SANE_FIX(kA4LengthMm), 0};

    d[kOptCount] = {"", "Number of options", "Read-only option that gives the number of options.",
                    SANE_TYPE_INT, SANE_UNIT_NONE, kWord, SANE_CAP_SOFT_DETECT,
                    SANE_CONSTRAINT_NONE, {nullptr}};
    d[kOptModeGroup] = {"standard", "Scan Mode", "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0,
                        SANE_CONSTRAINT_NONE, {nullptr}};
    constexpr SANE_Int kSettable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    d[kOptMode] = {"mode", "Scan mode", "Colour (RGB) or grey.", SANE_TYPE_STRING,
                   SANE_UNIT_NONE, StringListSize(kModeList), kSettable,
                   SANE_CONSTRAINT_STRING_LIST, {nullptr}};
    d[kOptMode].constraint.string_list = kModeList;
    d[kOptDepth] = {"depth", "Bit depth", "Bits per sample.", SANE_TYPE_INT, SANE_UNIT_BIT,
                    kWord, kSettable, SANE_CONSTRAINT_WORD_LIST, {nullptr}};
    // The {nullptr} above reaches only the union's first member, string_list, so word lists and
    // ranges are assigned separately.
    d[kOptDepth].constraint.word_list = kDepthList;
    d[kOptResolution] = {"resolution", "Scan resolution", "Resolution of the scan in dpi.",
                         SANE_TYPE_INT, SANE_UNIT_DPI, kWord, kSettable,
                         SANE_CONSTRAINT_WORD_LIST, {nullptr}};
    d[kOptResolution].constraint.word_list = kResolutionList;
    d[kOptPreview] = {"preview", "Preview",
                      "A quick scan of the whole bed at about 75 dpi; the other options stay.",
                      SANE_TYPE_BOOL, SANE_UNIT_NONE, kWord, kSettable,
                      SANE_CONSTRAINT_NONE, {nullptr}};
    d[kOptSource] = {"source", "Scan source", "The flatbed.", SANE_TYPE_STRING, SANE_UNIT_NONE,
                     StringListSize(kSourceList), kSettable, SANE_CONSTRAINT_STRING_LIST,
                     {nullptr}};
    d[kOptSource].constraint.string_list = kSourceList;
    d[kOptGeometryGroup] = {"geometry", "Geometry", "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0,
                            SANE_CONSTRAINT_NONE, {nullptr}};
    const struct {
        Option option;
        const char* name;
        const char* title;
        const char* desc;
        const SANE_Range* range;
    } corners[] = {
        {kOptTlX, "tl-x", "Top-left x", "Left edge of the scan area.", &options.xRange},
        {kOptTlY, "tl-y", "Top-left y", "Top edge of the scan area.", &options.yRange},
        {kOptBrX, "br-x", "Bottom-right x", "Right edge of the scan area.", &options.xRange},
        {kOptBrY, "br-y", "Bottom-right y", "Bottom edge of the scan area.", &options.yRange},
    };
    for (const auto& corner : corners) {
        d[corner.option] = {corner.name, corner.title, corner.desc, SANE_TYPE_FIXED, SANE_UNIT_MM,
                            kWord, kSettable, SANE_CONSTRAINT_RANGE, {nullptr}};
        d[corner.option].constraint.range = corner.range;
    }
    d[kOptSensorGroup] = {"sensors", "Sensors", "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0,
                          SANE_CONSTRAINT_NONE, {nullptr}};
    // Without the soft-select bit ControlOption refuses to set it, although reading it changes its
    // state.
    d[kOptScanButton] = {"scan", "Scan button",
                         "Whether the front-panel button was pressed since it was last read.",
                         SANE_TYPE_BOOL, SANE_UNIT_NONE, kWord,
                         SANE_CAP_SOFT_DETECT | SANE_CAP_ADVANCED, SANE_CONSTRAINT_NONE,
                         {nullptr}};
    // The default area is the whole usable area.
    options.values.brX = options.xRange.max;
    options.values.brY = options.yRange.max;
}

// The index is checked before it is used on the descriptor table, and groups are refused for every
// action because they carry no value.
SANE_Status ControlOption(Handle* handle, SANE_Int option, SANE_Int action, void* value, SANE_Int* info) {
    if (option < 0 || option >= kOptTotal) {
        return SANE_STATUS_INVAL;
    }
    const SANE_Option_Descriptor& d = handle->options.descriptors[option];
    if (d.type == SANE_TYPE_GROUP) {
        return SANE_STATUS_INVAL;
    }
    switch (action) {
    case SANE_ACTION_GET_VALUE:
        return value == nullptr ? SANE_STATUS_INVAL : GetValue(handle, option, value);
    case SANE_ACTION_SET_VALUE:
        if (value == nullptr || !SANE_OPTION_IS_SETTABLE(d.cap)) {
            return SANE_STATUS_INVAL;
        }
        // Options can be read during a scan but not changed. Malformed requests have already been
        // refused, so busy means that the same call may work once the scan has been collected.
        if (handle->active) {
            return SANE_STATUS_DEVICE_BUSY;
        }
        return SetValue(handle, option, value, info);
    default: return SANE_STATUS_INVAL;  // no option has an automatic setting; unknown actions
    }
}

}  // namespace trqsane
