// The trq SANE backend: the scanner (and the simulated scanner) for SANE
// frontends, through the library's twelve exports.
//
// A scan: sane_start claims the scanner, describes the scan and starts it;
// a reader thread then takes the lines from the library and writes them into
// a pipe, from which sane_read hands out any number of bytes (the pipe's read
// end is the select fd). sane_cancel only raises an atomic flag, which the
// progress function answers with 0; whoever calls next collects the reader.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "TRQScanSDK.h"
#include "sane/sane.h"
#include "scan_area.h"

#ifndef TRQ_CONFIG_DIR
// This default applies when the build does not define its own directory; ConfigDirs falls back to
// it.
#define TRQ_CONFIG_DIR "/etc/sane.d"
#endif

// C linkage keeps the exported names unmangled, and default visibility exports them even from a
// build that hides its symbols.
#define TRQ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr SANE_Int kBuild = 1;
// The preview scans at 200 dpi and delivers 75 dpi, so 8 source pixels become 3 output pixels
// along each axis.
constexpr std::int32_t kPreviewSourceDpi = 200;
constexpr std::int32_t kPreviewDpi = 75;
constexpr std::uint8_t kRgbOrder = 0;

// The width every resolution can scan: the geometry options' limit.
double UsableWidthMm() {
    // The start value is wider than a scanner bed, so the first table row replaces it. A row with
    // 2600 usable pixels at 300 dpi, for example, gives 2600 * 25.4 / 300, about 220.1 mm.
    double mm = 1e9;
    for (const ScanGeometry& row : kScanGeometry) {
        mm = std::min(mm, (row.fullLinePixels - row.sensorMargin) * kMmPerInch / row.resolution);
    }
    return mm;
}

// The variable is read again for each message, so a change in the environment takes effect at
// once. Unset or non-numeric text gives level 0, which hides the messages of levels 1 and 2 used
// here.
int DebugLevel() {
    const char* level = std::getenv("SANE_DEBUG_TRQ");
    return level ? std::atoi(level) : 0;
}

// The attribute makes the compiler check the arguments against the format as it does for printf; 2
// and 3 are the positions of the format and of the first variable argument.
void Debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Debug(int level, const char* format, ...) {
    if (DebugLevel() < level) {
        return;
    }
    // Messages go to stderr because a frontend may be writing the image itself to stdout.
    std::fputs("[trq] ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// --- Options -----------------------------------------------------------------

enum Option : SANE_Int {
    // The enumerators are the SANE option numbers and also the indexes into Handle::descriptors.
    // SANE fixes option 0 as the option count, and a group heading must come right before the
    // options it holds.
    kOptCount,
    kOptModeGroup,
    kOptMode,
    kOptDepth,
    kOptResolution,
    kOptPreview,
    kOptSource,
    kOptGeometryGroup,
    kOptTlX,
    kOptTlY,
    kOptBrX,
    kOptBrY,
    kOptSensorGroup,
    kOptScanButton,
    // This must stay last: it sizes the descriptor array, bounds the option number in the entry
    // points and is the value reported for option 0, which is 14 with the present list.
    kOptTotal
};

constexpr const char* kColor = "Color";
constexpr const char* kGray = "Gray";
constexpr const char* kFlatbed = "Flatbed";
// The null ends the list for the loops here and for the frontend. Values::mode is an index into it
// and PlanFor takes index 0 as colour, so kColor has to stay first.
const SANE_String_Const kModeList[] = {kColor, kGray, nullptr};
const SANE_String_Const kSourceList[] = {kFlatbed, nullptr};
// A SANE word list begins with the number of values that follow, so this one holds two depths, 8
// and 16. SetValue tests for the same two by hand and must change along with it.
const SANE_Word kDepthList[] = {2, 8, 16};
// The leading 5 is the count, not a resolution; NearestResolution relies on it and starts at index
// 1.
const SANE_Word kResolutionList[] = {5, 200, 300, 600, 1200, 2400};

// The result is the longest string with its terminating zero: "Color" needs 6 bytes and "Gray" 5,
// so the mode list gives 6. It becomes the option's size, from which a frontend allocates the
// buffer that GetValue copies into.
SANE_Int StringListSize(const SANE_String_Const* list) {
    std::size_t size = 0;
    for (; *list != nullptr; ++list) {
        size = std::max(size, std::strlen(*list) + 1);
    }
    return static_cast<SANE_Int>(size);
}

// These are the current option settings, in the units of the options. The corners may be stored in
// either order because AxisWindow sorts them, and InitDescriptors replaces the zero bottom-right
// corner with the full area.
struct Values {
    int mode = 0;  // index into kModeList
    SANE_Int depth = 8;
    SANE_Int resolution = 300;
    SANE_Bool preview = SANE_FALSE;
    SANE_Fixed tlX = 0;
    SANE_Fixed tlY = 0;
    SANE_Fixed brX = 0;
    SANE_Fixed brY = 0;
};

// What a scan of the current options is: the library's window and the image
// the frontend receives (smaller than the window for a preview).
struct Plan {
    // While this is false the sizes describe an empty image, and Start refuses to scan.
    bool valid = false;
    bool preview = false;
    // This is the library's pixel type; it has to agree with channels and depth below, since the
    // byte counts are worked out from those two.
    std::int32_t type = TRQSCAN_COLOR24;
    std::int32_t dpi = 300;
    std::int32_t offsetX = 0;
    std::int32_t offsetY = 0;
    std::int32_t width = 0;
    std::int32_t lines = 0;
    int channels = 3;
    int depth = 8;
    // The out sizes are what the frontend is told and receives. They equal width and lines except
    // in a preview, where Downsampler reduces one to the other.
    std::int32_t outWidth = 0;
    std::int32_t outLines = 0;

    // Lines carry no padding. A 16-bit colour line of 2550 pixels is 2550 * 3 * 2 = 15300 bytes;
    // ReaderMain refuses to go on if the library reports another figure.
    std::int32_t SourceBytesPerLine() const { return width * channels * (depth / 8); }
    std::int32_t OutBytesPerLine() const { return outWidth * channels * (depth / 8); }
};

// One axis of the area: offset and size in pixels, within limit.
bool AxisWindow(SANE_Fixed a, SANE_Fixed b, std::int32_t dpi, std::int32_t limit,
                std::int32_t& offset, std::int32_t& size) {
    // Sorting the two corners here lets the frontend set them in any order, and lets them cross
    // for a while between two settings.
    const double from = SANE_UNFIX(std::min(a, b));
    const double to = SANE_UNFIX(std::max(a, b));
    offset = MmToPixels(from, dpi);
    // The size comes from the distance between the corners, not from two separately rounded edges,
    // so rounding the offset has no effect on it.
    size = MmToPixels(to - from, dpi);
    // This test comes before the subtraction below, so limit - offset is at least 1 there.
    if (offset >= limit) {
        return false;
    }
    // The window is cut at the edge of the bed: with a limit of 2550, an offset of 2500 and a size
    // of 100, 50 pixels remain.
    size = std::min(size, limit - offset);
    // Corners that coincide, or lie less than a pixel apart after conversion, give size 0 and make
    // the area invalid.
    return size >= 1;
}

// The plan depends on the option values alone and touches no device. GetParameters and Start both
// use it, so the sizes a frontend asks for beforehand are those of the scan it then gets, as long
// as the options stay the same.
Plan PlanFor(const Values& values) {
    Plan plan;
    const bool color = values.mode == 0;
    plan.channels = color ? 3 : 1;
    plan.depth = values.depth;
    plan.type = color ? (values.depth == 16 ? TRQSCAN_COLOR48 : TRQSCAN_COLOR24)
                      : (values.depth == 16 ? TRQSCAN_GRAY16 : TRQSCAN_GRAY8);
    // A preview ignores the corners and the resolution but keeps the mode and depth chosen above.
    if (values.preview) {
        // The whole bed at the lowest resolution, averaged down to about 75 dpi.
        plan.preview = true;
        plan.dpi = kPreviewSourceDpi;
        // The area the geometry options can span, at that resolution.
        plan.width = std::min(UsableWidthPixels(plan.dpi), MmToPixels(UsableWidthMm(), plan.dpi));
        plan.lines = MaxLines(plan.dpi);
        // The multiplication comes first so that the division loses less than one pixel: 1700
        // source pixels give 1700 * 75 / 200 = 637, rounded down from 637.5.
        plan.outWidth = plan.width * kPreviewDpi / plan.dpi;
        plan.outLines = plan.lines * kPreviewDpi / plan.dpi;
        plan.valid = true;
        return plan;
    }
    plan.dpi = values.resolution;
    // If the x axis is unusable, the && skips the y axis and its fields keep their defaults.
    plan.valid = AxisWindow(values.tlX, values.brX, plan.dpi, UsableWidthPixels(plan.dpi), plan.offsetX,
                            plan.width) &&
                 AxisWindow(values.tlY, values.brY, plan.dpi, MaxLines(plan.dpi), plan.offsetY,
                            plan.lines);
    // One axis may have been filled in before the other failed. Clearing both sizes makes
    // GetParameters report an empty image rather than, say, a width without lines.
    if (!plan.valid) {
        plan.width = 0;
        plan.lines = 0;
    }
    plan.outWidth = plan.width;
    plan.outLines = plan.lines;
    return plan;
}

// Colour samples are interleaved in a single RGB frame, so one frame is the whole image in both
// modes and last_frame is true from the start.
SANE_Parameters ParametersOf(const Plan& plan) {
    SANE_Parameters params{};
    params.format = plan.channels == 3 ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    params.last_frame = SANE_TRUE;
    params.pixels_per_line = plan.outWidth;
    params.lines = plan.outLines;
    params.depth = plan.depth;
    params.bytes_per_line = plan.OutBytesPerLine();
    return params;
}

// --- Devices -------------------------------------------------------------------

constexpr const char* kUsbName = "usb";
// The same word is the SANE device name, the value that selects the simulator in TRQSCAN_DEVICE
// and the line looked for in trq.conf.
constexpr const char* kSimName = "sim";

// Points the library at a device for the calls in its scope: TRQSCAN_DEVICE is
// read at every device open. A selection of the simulated scanner that the
// user made (sim, sim:PAGE) stays; the user's value comes back at the end.
class DeviceScope {
public:
    explicit DeviceScope(const std::string& device) {
        const char* current = std::getenv("TRQSCAN_DEVICE");
        had_ = current != nullptr;
        // The value is copied because the setenv below may invalidate the pointer that getenv
        // returned.
        saved_ = current ? current : "";
        // Searching backwards from position 0 is a starts-with test, so both "sim" and "sim:PAGE"
        // match.
        const bool simSelected = saved_.rfind(kSimName, 0) == 0;
        // A null wanted means the variable already fits. For example, device sim with "sim:PAGE"
        // set changes nothing, while device usb with the same value switches the variable to "usb"
        // until the scope ends.
        const char* wanted = device == kSimName ? (simSelected ? nullptr : kSimName)
                                                : (saved_ == kUsbName ? nullptr : kUsbName);
        if (wanted != nullptr) {
            setenv("TRQSCAN_DEVICE", wanted, 1);
            changed_ = true;
        }
    }
    ~DeviceScope() {
        if (!changed_) {
            return;
        }
        // A variable that was unset is removed again, not set to an empty string, so later getenv
        // calls see what they saw before.
        if (had_) {
            setenv("TRQSCAN_DEVICE", saved_.c_str(), 1);
        } else {
            unsetenv("TRQSCAN_DEVICE");
        }
    }
    // A copy would put the old value back a second time, possibly after someone else had changed
    // it, so copying is disabled.
    DeviceScope(const DeviceScope&) = delete;
    DeviceScope& operator=(const DeviceScope&) = delete;

private:
    bool had_ = false;
    bool changed_ = false;
    std::string saved_;
};

// A claimed scanner is present but in use. DiscoverDevices still lists it, while Open answers that
// it is busy.
enum class Probe { Found, Claimed, Missing };

// Opens and closes the device without claiming it; a button event read on the
// way is kept for the sensor option.
Probe ProbeDevice(const std::string& device, bool* pressed) {
    // The scope must exist before GetKeyStatus, which opens whichever device the variable names at
    // that moment.
    DeviceScope scope(device);
    std::uint8_t key = 0;
    if (GetKeyStatus(&key) == 1) {
        // The caller's flag is only raised here, not cleared, so a press noticed by an earlier
        // probe stays until the option is read.
        if (pressed != nullptr && key != 0) {
            *pressed = true;
        }
        return Probe::Found;
    }
    // After a failed call, 0xFF in key marks a scanner that is claimed elsewhere. The variable
    // starts at 0, so a call that leaves it alone counts as missing.
    return key == 0xFF ? Probe::Claimed : Probe::Missing;
}

// Directories to look for trq.conf in: SANE_CONFIG_DIR (a ':' list; a
// trailing ':' appends the default), else the install's config directory.
std::vector<std::string> ConfigDirs() {
    std::vector<std::string> dirs;
    const char* env = std::getenv("SANE_CONFIG_DIR");
    // An empty variable is treated like an unset one and gives the default directory alone.
    if (env == nullptr || *env == '\0') {
        dirs.push_back(TRQ_CONFIG_DIR);
        return dirs;
    }
    const std::string list = env;
    std::size_t start = 0;
    // The condition includes start == size, which happens after a trailing colon; substr then
    // returns an empty piece, which is skipped. "a:b" yields "a" and then "b", where the missing
    // colon ends the loop.
    while (start <= list.size()) {
        const std::size_t colon = list.find(':', start);
        const std::string dir = list.substr(start, colon == std::string::npos ? std::string::npos
                                                                               : colon - start);
        if (!dir.empty()) {
            dirs.push_back(dir);
        }
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    // "a:" therefore gives a and then the default directory, so the user's file takes precedence
    // over the installed one.
    if (!list.empty() && list.back() == ':') {
        dirs.push_back(TRQ_CONFIG_DIR);
    }
    return dirs;
}

// Whether the first trq.conf found has a line "sim".
bool ConfigListsSim() {
    // The order of the directories matters: the first file that opens decides, even when it does
    // not list the simulator, and later directories are not looked at.
    for (const std::string& dir : ConfigDirs()) {
        std::FILE* file = std::fopen((dir + "/trq.conf").c_str(), "r");
        if (file == nullptr) {
            continue;
        }
        bool sim = false;
        char line[256];
        while (std::fgets(line, sizeof line, file) != nullptr) {
            std::string text = line;
            // A '#' starts a comment. When there is none, find returns npos and substr keeps the
            // whole line.
            text = text.substr(0, text.find('#'));
            const auto first = text.find_first_not_of(" \t\r\n");
            // The line was blank or held nothing but a comment.
            if (first == std::string::npos) {
                continue;
            }
            const auto last = text.find_last_not_of(" \t\r\n");
            // The trimmed text must be the whole word, so "  sim  # test" matches and "simulator"
            // does not.
            if (text.substr(first, last - first + 1) == kSimName) {
                sim = true;
            }
        }
        std::fclose(file);
        Debug(2, "config %s/trq.conf: sim %s", dir.c_str(), sim ? "listed" : "not listed");
        return sim;
    }
    return false;
}

// The variable has to be exactly "sim" or begin with "sim:", so "simple" does not count. The
// character at index 3 is read after three characters have matched, which keeps it inside the
// string. The configuration is consulted when the variable does not select the simulator.
bool SimSelected() {
    const char* env = std::getenv("TRQSCAN_DEVICE");
    return (env != nullptr && std::strncmp(env, kSimName, 3) == 0 &&
            (env[3] == '\0' || env[3] == ':')) ||
           ConfigListsSim();
}

// The returned struct keeps the name pointer, so the caller's string must live at least as long as
// the struct.
SANE_Device MakeDevice(const char* name) {
    const bool sim = std::strcmp(name, kSimName) == 0;
    return SANE_Device{name, "TRQ", sim ? "USB flatbed scanner (simulated)" : "USB flatbed scanner",
                       sim ? "virtual device" : "flatbed scanner"};
}

// The devices there are now: the scanner on USB when it answers or is
// claimed, and the simulated scanner when it is selected.
std::vector<std::string> DiscoverDevices() {
    std::vector<std::string> names;
    if (ProbeDevice(kUsbName, nullptr) != Probe::Missing) {
        // The real scanner goes in first, which makes it the choice when Open is given an empty
        // name.
        names.push_back(kUsbName);
    }
    // By now the scope inside ProbeDevice has restored TRQSCAN_DEVICE, so this sees the user's own
    // setting and not the "usb" used for the probe.
    if (SimSelected()) {
        names.push_back(kSimName);
    }
    return names;
}

// --- Scans -----------------------------------------------------------------------

// Raised by sane_cancel (any thread, signal handlers included) and by the reader
// when it gives up; the progress function answers it with 0. One scan runs per
// process, so one flag serves.
std::atomic<bool> g_abort{false};
// Raised by the reader alone when the scanner failed, so that a failure is
// not taken for a cancel.
std::atomic<bool> g_readerStop{false};
// A signal handler may store to the flag. With a lock inside the atomic, a handler that
// interrupted the lock's holder could wait forever.
static_assert(std::atomic<bool>::is_always_lock_free);

// The library calls this with C linkage during its work. Returning 0 asks it to stop and 1 lets it
// continue; the progress figures are not used.
extern "C" int32_t OnProgress(uint32_t, uint16_t) {
    return g_abort.load() || g_readerStop.load() ? 0 : 1;
}

// Running holds from Start until the reader stores one of the other three as its final word.
enum class Outcome : int { Running, Done, Failed, Cancelled };

struct Handle;
void ReaderMain(Handle* handle);

// A handle is created by Open and deleted by Close. Its descriptors point at its own xRange and
// yRange, so it has to stay at one address for its whole life.
struct Handle {
    std::string device;
    SANE_Option_Descriptor descriptors[kOptTotal]{};
    SANE_Range xRange{};
    SANE_Range yRange{};
    Values values;
    // This remembers a button press until the scan button option is read, which clears it.
    bool buttonPressed = false;

    // The scan in progress, from sane_start until it is collected.
    bool active = false;
    // This is a snapshot taken when the scan started. The reader works from it, and SetValue is
    // refused while the scan is active, so the two cannot drift apart.
    Plan plan;
    SANE_Parameters params{};
    // The read end belongs to the calling side, and Collect closes it after the reader has been
    // joined.
    int readFd = -1;
    // Once the reader runs, it owns the write end and closes it as its last act; Collect merely
    // forgets the number.
    int writeFd = -1;
    bool nonBlocking = false;
    // The thread must be joined before the handle is deleted, since destroying a joinable
    // std::thread ends the program.
    std::thread reader;
    std::atomic<Outcome> outcome{Outcome::Running};
};

// Writes all of data into the pipe; false when the reader should stop.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    // A write to a pipe may take just part of the data, so the loop goes on from where the last
    // write stopped.
    while (size > 0) {
        // The flag is tested between writes. It does not wake a write that is blocked on a full
        // pipe; the draining in Collect does that.
        if (g_abort.load()) {
            return false;
        }
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// index counts samples, not bytes or pixels. The bytes 0x34, 0x12 form 0x1234 whatever the host's
// byte order.
std::uint32_t Sample(const std::uint8_t* row, std::size_t index, int depth) {
    if (depth == 8) {
        return row[index];
    }
    return row[2 * index] | (static_cast<std::uint32_t>(row[2 * index + 1]) << 8);
}

void PutSample(std::uint8_t* row, std::size_t index, int depth, std::uint32_t value) {
    if (depth == 8) {
        row[index] = static_cast<std::uint8_t>(value);
        return;
    }
    // The sample is copied bytewise because the byte buffer makes no promise of 16-bit alignment.
    const auto sample = static_cast<std::uint16_t>(value);
    std::memcpy(row + 2 * index, &sample, sizeof sample);  // host byte order
}

// Averages the preview's source lines down: each output pixel is the mean of
// the source pixels its box covers.
class Downsampler {
public:
    // There is one running sum per output sample and a single output line. That line is reused, so
    // a pointer returned by Add holds its contents until a later call finishes the next line.
    explicit Downsampler(const Plan& plan)
        : plan_(plan),
          sums_(static_cast<std::size_t>(plan.outWidth) * plan.channels, 0),
          out_(static_cast<std::size_t>(plan.OutBytesPerLine())) {}

    // Adds one source line; returns the finished output line, or nullptr.
    const std::uint8_t* Add(const std::uint8_t* line) {
        const int ch = plan_.channels;
        for (std::int32_t x = 0; x < plan_.outWidth; ++x) {
            // A box ends where the next begins, so no source pixel is skipped or counted twice.
            // For 8 source and 3 output pixels the starts are 0, 2, 5 and 8, which makes boxes 2,
            // 3 and 3 pixels wide.
            const std::int32_t from = SourceStart(x, plan_.width, plan_.outWidth);
            const std::int32_t to = SourceStart(x + 1, plan_.width, plan_.outWidth);
            for (int c = 0; c < ch; ++c) {
                std::uint64_t sum = 0;
                for (std::int32_t s = from; s < to; ++s) {
                    sum += Sample(line, static_cast<std::size_t>(s) * ch + c, plan_.depth);
                }
                // The sums grow over several source lines and are reset when an output line is
                // finished.
                sums_[static_cast<std::size_t>(x) * ch + c] += sum;
            }
        }
        ++sourceLine_;
        if (sourceLine_ < SourceStart(outLine_ + 1, plan_.lines, plan_.outLines)) {
            return nullptr;
        }
        const std::int32_t rows = sourceLine_ - SourceStart(outLine_, plan_.lines, plan_.outLines);
        for (std::int32_t x = 0; x < plan_.outWidth; ++x) {
            const std::int32_t cols = SourceStart(x + 1, plan_.width, plan_.outWidth) -
                                      SourceStart(x, plan_.width, plan_.outWidth);
            // The boxes differ in size, so the divisor is worked out for each one. It is not 0,
            // because the preview has more source than output pixels along both axes.
            const std::uint64_t count = static_cast<std::uint64_t>(rows) * cols;
            for (int c = 0; c < ch; ++c) {
                const std::size_t i = static_cast<std::size_t>(x) * ch + c;
                // Adding half the divisor rounds to the nearest value: a sum of 1000 over 6 pixels
                // is 166.67, and (1000 + 3) / 6 gives 167.
                PutSample(out_.data(), i, plan_.depth,
                          static_cast<std::uint32_t>((sums_[i] + count / 2) / count));
                sums_[i] = 0;
            }
        }
        ++outLine_;
        return out_.data();
    }

private:
    static std::int32_t SourceStart(std::int32_t index, std::int32_t source, std::int32_t out) {
        // The division rounds down, and index == out gives exactly source, so the last box ends at
        // the edge of the image.
        return static_cast<std::int32_t>(static_cast<std::int64_t>(index) * source / out);
    }

    Plan plan_;
    std::vector<std::uint64_t> sums_;
    std::vector<std::uint8_t> out_;
    std::int32_t sourceLine_ = 0;
    std::int32_t outLine_ = 0;
};

// 16-bit samples come low byte first; SANE wants host order.
void ToHostOrder(std::uint8_t* data, std::size_t bytes) {
    // On a little-endian host the samples already have the right order and the function does
    // nothing.
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i + 1 < bytes; i += 2) {
            std::swap(data[i], data[i + 1]);
        }
    } else {
        (void)data;
        (void)bytes;
    }
}

// The reader thread: every line of the page into the pipe, then the scan's end.
void ReaderMain(Handle* handle) {
    // The reader works on its own copy of the plan, which Start filled in before it created this
    // thread.
    const Plan plan = handle->plan;
    std::int32_t resolution = 0, width = 0, bytesPerLine = 0, lines = 0, linesPerRead = 0;
    // The library's own description of the scan is checked against the plan before anything is
    // read. A different line size would break the buffer and pipe arithmetic, and fewer than one
    // line per read would keep the loop from advancing.
    bool failed = GetParameter(&resolution, &width, &bytesPerLine, &lines, &linesPerRead) != 1 ||
                  linesPerRead < 1 || bytesPerLine != plan.SourceBytesPerLine();
    // A failed check still gets one byte, so the empty request further down has a valid pointer to
    // pass.
    std::vector<std::uint8_t> buffer(failed ? 1
                                            : static_cast<std::size_t>(linesPerRead) *
                                                  static_cast<std::size_t>(bytesPerLine));
    Downsampler downsampler(plan);
    std::int32_t delivered = 0;
    // delivered counts source lines, in a preview as well, so it is compared with plan.lines and
    // not with outLines.
    while (!failed && !g_abort.load() && delivered < plan.lines) {
        // The last request may be smaller: 2338 lines at 64 per read are 36 full requests and one
        // of 34.
        const std::int32_t count = std::min(linesPerRead, plan.lines - delivered);
        std::int32_t got = 0;
        // A read that succeeds but returns fewer lines than requested counts as a failure too.
        const bool ok = ReadScanData(buffer.data(), count, &got, kRgbOrder) == 1 && got == count;
        // The cancel flag is looked at before the result. A cancel makes OnProgress answer 0,
        // which can make the read fail, and that must not be reported as a scanner error.
        if (g_abort.load()) {
            break;
        }
        if (!ok) {
            Debug(1, "the scanner delivered %d of %d lines", delivered + std::max(got, 0),
                  plan.lines);
            failed = true;
            break;
        }
        bool written = true;
        // The preview branch needs no byte swap: Downsampler reads samples low byte first and
        // stores its averages in host order.
        if (plan.preview) {
            for (std::int32_t i = 0; i < count && written; ++i) {
                const std::uint8_t* out =
                    downsampler.Add(buffer.data() + static_cast<std::size_t>(i) * bytesPerLine);
                // Several source lines go into one output line, so many calls have nothing to
                // write yet.
                if (out != nullptr) {
                    written = WriteAll(handle->writeFd, out,
                                       static_cast<std::size_t>(plan.OutBytesPerLine()));
                }
            }
        } else {
            const std::size_t bytes = static_cast<std::size_t>(count) * bytesPerLine;
            if (plan.depth == 16) {
                ToHostOrder(buffer.data(), bytes);
            }
            written = WriteAll(handle->writeFd, buffer.data(), bytes);
        }
        if (!written) {
            break;  // cancelled, or the read end is gone
        }
        // Lines are counted once they are completely handed over, so a batch broken off while
        // being written leaves delivered short and the scan counts as cancelled.
        delivered += count;
    }
    // The loop can stop short without a failure only through a cancel or a broken pipe. A cancel
    // that arrives after the last line has been written changes nothing, and the scan counts as
    // done.
    const bool cancelled = !failed && delivered < plan.lines;
    if (delivered < plan.lines) {
        // A request of no lines asks the progress function, whose 0 makes the
        // library stop reading, so that StopScan need not wait for the page.
        g_readerStop.store(true);
        std::int32_t ignored = 0;
        ReadScanData(buffer.data(), 0, &ignored, kRgbOrder);
    }
    // The scan is stopped before the driver is released, the same order Start uses when it has to
    // back out.
    const bool stopped = StopScan() == 1;
    FreeDriver();
    // A full page followed by a bad stop becomes a failure. After a cancel the result of stopping
    // is ignored, and the outcome stays cancelled.
    if (!stopped && !cancelled) {
        Debug(1, "the scanner did not stop cleanly");
        failed = true;
    }
    // The outcome is stored before the pipe closes, so whoever sees the end of the data can rely
    // on the final value.
    handle->outcome.store(failed ? Outcome::Failed
                                 : cancelled ? Outcome::Cancelled : Outcome::Done);
    // Closing the write end is the end-of-file signal for Read and for the loop in Collect. The
    // driver has been freed by then, so a new scan can claim the scanner right after collecting
    // this one.
    close(handle->writeFd);
}

// Ends the scan in progress (if any) and collects the reader: the pipe is
// drained so that a reader blocked on a full pipe can finish.
Outcome Collect(Handle* handle, bool cancel) {
    // Start and Close call this without checking for a scan, so having nothing to collect is a
    // normal case.
    if (!handle->active) {
        return Outcome::Done;
    }
    // Read passes false at end of file, when the reader is already finishing. Start clears the
    // flag again before a new scan.
    if (cancel) {
        g_abort.store(true);
    }
    // The frontend may have made the pipe non-blocking. The drain must wait for the reader, and
    // with O_NONBLOCK set the read would fail with EAGAIN and end the loop too early.
    const int flags = fcntl(handle->readFd, F_GETFL);
    fcntl(handle->readFd, F_SETFL, flags & ~O_NONBLOCK);
    std::uint8_t sink[65536];
    for (;;) {
        // What is still in the pipe is thrown away. A return of 0 means the reader has closed its
        // end, and an interrupted read is tried again.
        const ssize_t n = read(handle->readFd, sink, sizeof sink);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            break;
        }
    }
    // The join has to follow the drain: a reader blocked on a full pipe would not finish, and both
    // threads would wait for each other.
    handle->reader.join();
    close(handle->readFd);
    handle->readFd = -1;
    handle->writeFd = -1;
    handle->active = false;
    // After the join the reader's last store is visible here.
    return handle->outcome.load();
}

// This turns the result of a collected scan into the answer of the final sane_read: a complete
// page is reported as end of file, not as success. Running is not expected after a join and counts
// as an error.
SANE_Status StatusOf(Outcome outcome) {
    switch (outcome) {
    case Outcome::Done: return SANE_STATUS_EOF;
    case Outcome::Cancelled: return SANE_STATUS_CANCELLED;
    case Outcome::Failed:
    case Outcome::Running: break;
    }
    return SANE_STATUS_IO_ERROR;
}

// --- Backend state ---------------------------------------------------------------

// Plain pointers: nothing here has a destructor that could run at exit while a
// frontend still holds a handle.
struct Backend {
    // The vectors depend on each other: each device points at the text of a name and deviceList
    // points at the devices. A change to one means rebuilding those after it.
    std::vector<std::string> deviceNames;
    std::vector<SANE_Device> devices;
    std::vector<const SANE_Device*> deviceList;
    std::vector<Handle*> handles;
};
// This is null before sane_init and after sane_exit, and the functions that need the backend test
// for it.
Backend* g_backend = nullptr;

constexpr SANE_Int kWord = sizeof(SANE_Word);

// This must run on the handle at its final address, because the geometry descriptors store
// pointers to its ranges.
void InitDescriptors(Handle* handle) {
    SANE_Option_Descriptor* d = handle->descriptors;
    const double widthMm = UsableWidthMm();
    // The last member is the step size, and 0 means that any value between the ends is allowed.
    // SANE_FIX scales by 65536, so 10 mm is stored as 655360.
    handle->xRange = SANE_Range{0, SANE_FIX(widthMm), 0};
    handle->yRange = SANE_Range{0, SANE_FIX(kA4LengthMm), 0};

    // SANE wants option 0 to have an empty name. The braces at the end initialise the first member
    // of the constraint union, so options with a constraint set the right member in a separate
    // statement.
    d[kOptCount] = {"", "Number of options", "Read-only option that gives the number of options.",
                    SANE_TYPE_INT, SANE_UNIT_NONE, kWord, SANE_CAP_SOFT_DETECT,
                    SANE_CONSTRAINT_NONE, {nullptr}};
    // A group is just a heading: it has no size and no capabilities, and ControlOption refuses to
    // read or set it.
    d[kOptModeGroup] = {"standard", "Scan Mode", "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0,
                        SANE_CONSTRAINT_NONE, {nullptr}};
    // Options a frontend may change carry both flags. The count and the scan button lack
    // SOFT_SELECT, which is what makes ControlOption refuse to set them.
    constexpr SANE_Int kSettable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
    d[kOptMode] = {"mode", "Scan mode", "Colour (RGB) or grey.", SANE_TYPE_STRING,
                   SANE_UNIT_NONE, StringListSize(kModeList), kSettable,
                   SANE_CONSTRAINT_STRING_LIST, {nullptr}};
    d[kOptMode].constraint.string_list = kModeList;
    d[kOptDepth] = {"depth", "Bit depth", "Bits per sample.", SANE_TYPE_INT, SANE_UNIT_BIT,
                    kWord, kSettable, SANE_CONSTRAINT_WORD_LIST, {nullptr}};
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
    // The four corners differ in name, text and axis alone. Both x corners share one range and
    // both y corners the other.
    const struct {
        Option option;
        const char* name;
        const char* title;
        const char* desc;
        const SANE_Range* range;
    } corners[] = {
        {kOptTlX, "tl-x", "Top-left x", "Left edge of the scan area.", &handle->xRange},
        {kOptTlY, "tl-y", "Top-left y", "Top edge of the scan area.", &handle->yRange},
        {kOptBrX, "br-x", "Bottom-right x", "Right edge of the scan area.", &handle->xRange},
        {kOptBrY, "br-y", "Bottom-right y", "Bottom edge of the scan area.", &handle->yRange},
    };
    for (const auto& corner : corners) {
        d[corner.option] = {corner.name, corner.title, corner.desc, SANE_TYPE_FIXED, SANE_UNIT_MM,
                            kWord, kSettable, SANE_CONSTRAINT_RANGE, {nullptr}};
        d[corner.option].constraint.range = corner.range;
    }
    d[kOptSensorGroup] = {"sensors", "Sensors", "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0,
                          SANE_CONSTRAINT_NONE, {nullptr}};
    // The button can be read but not set, and it is marked as an advanced option.
    d[kOptScanButton] = {"scan", "Scan button",
                         "Whether the front-panel button was pressed since it was last read.",
                         SANE_TYPE_BOOL, SANE_UNIT_NONE, kWord,
                         SANE_CAP_SOFT_DETECT | SANE_CAP_ADVANCED, SANE_CONSTRAINT_NONE,
                         {nullptr}};
    // The default area is the whole usable area.
    handle->values.brX = handle->xRange.max;
    handle->values.brY = handle->yRange.max;
}

// The pointer is compared with the list of open handles and not dereferenced, so a handle that was
// closed or never opened gives nullptr here.
Handle* FindHandle(SANE_Handle h) {
    if (g_backend == nullptr || h == nullptr) {
        return nullptr;
    }
    for (Handle* handle : g_backend->handles) {
        if (handle == h) {
            return handle;
        }
    }
    return nullptr;
}

// --- Entry points ------------------------------------------------------------------

SANE_Status Init(SANE_Int* version, SANE_Auth_Callback) {
    // The library's set-up line would land in images written to stdout.
    setenv("TRQSCAN_SETUP_LINE", "off", 0);
    if (version != nullptr) {
        *version = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, SANE_CURRENT_MINOR, kBuild);
    }
    // A second sane_init without sane_exit keeps the existing backend with its open handle.
    if (g_backend == nullptr) {
        g_backend = new (std::nothrow) Backend;
        if (g_backend == nullptr) {
            return SANE_STATUS_NO_MEM;
        }
    }
    Debug(1, "init, build %d", kBuild);
    return SANE_STATUS_GOOD;
}

void Close(SANE_Handle h);

void Exit() {
    if (g_backend == nullptr) {
        return;
    }
    // Close removes the handle from this vector, which is why the loop takes the last element each
    // time and holds no iterator. It also cancels and collects a scan that is still running.
    while (!g_backend->handles.empty()) {
        Close(g_backend->handles.back());
    }
    // The device list handed out by GetDevices belongs to the backend and is gone after this.
    delete g_backend;
    g_backend = nullptr;
}

SANE_Status GetDevices(const SANE_Device*** list, SANE_Bool) {
    if (g_backend == nullptr || list == nullptr) {
        return SANE_STATUS_INVAL;
    }
    Backend& b = *g_backend;
    // A scan in progress holds the scanner: the last list stands.
    const bool scanning = std::any_of(b.handles.begin(), b.handles.end(),
                                      [](const Handle* handle) { return handle->active; });
    if (!scanning) {
        // Assigning the names first fixes the addresses of their strings, which MakeDevice stores
        // in the devices.
        b.deviceNames = DiscoverDevices();
        b.devices.clear();
        for (const std::string& name : b.deviceNames) {
            b.devices.push_back(MakeDevice(name.c_str()));
        }
        b.deviceList.clear();
        // Pointers are taken in a second loop, when devices has its final size; growing the vector
        // could move its elements and leave earlier pointers dangling.
        for (const SANE_Device& device : b.devices) {
            b.deviceList.push_back(&device);
        }
        b.deviceList.push_back(nullptr);
    }
    // A scan can be running before any list was built. The frontend then gets a list holding just
    // the terminating null.
    if (b.deviceList.empty()) {
        b.deviceList.push_back(nullptr);
    }
    *list = b.deviceList.data();
    return SANE_STATUS_GOOD;
}

SANE_Status Open(SANE_String_Const name, SANE_Handle* out) {
    if (g_backend == nullptr || name == nullptr || out == nullptr) {
        return SANE_STATUS_INVAL;
    }
    std::string device = name;
    // An empty name asks for the first available device. A given name must be "usb", or "sim"
    // while the simulator is selected.
    if (device.empty()) {
        const std::vector<std::string> names = DiscoverDevices();
        if (names.empty()) {
            Debug(1, "open: no device");
            return SANE_STATUS_INVAL;
        }
        device = names.front();
    } else if (device != kUsbName && !(device == kSimName && SimSelected())) {
        Debug(1, "open: no device %s", name);
        return SANE_STATUS_INVAL;
    }
    // One scanner, one handle.
    if (!g_backend->handles.empty()) {
        // This comes before the probe, so a second open does not touch a scanner that may be
        // scanning for the first handle.
        return SANE_STATUS_DEVICE_BUSY;
    }
    // A button event read by this probe is passed on to the new handle, so the frontend can still
    // see it.
    bool pressed = false;
    switch (ProbeDevice(device, &pressed)) {
    case Probe::Missing: Debug(1, "open: %s does not answer", device.c_str()); return SANE_STATUS_INVAL;
    case Probe::Claimed: Debug(1, "open: %s is claimed", device.c_str()); return SANE_STATUS_DEVICE_BUSY;
    case Probe::Found: break;
    }
    Handle* handle = new (std::nothrow) Handle;
    if (handle == nullptr) {
        return SANE_STATUS_NO_MEM;
    }
    handle->device = device;
    handle->buttonPressed = pressed;
    InitDescriptors(handle);
    g_backend->handles.push_back(handle);
    *out = handle;
    return SANE_STATUS_GOOD;
}

void Close(SANE_Handle h) {
    Handle* handle = FindHandle(h);
    if (handle == nullptr) {
        return;
    }
    // The reader uses the handle until it ends, so the scan is cancelled and its thread joined
    // before the handle is deleted.
    Collect(handle, true);
    auto& handles = g_backend->handles;
    handles.erase(std::find(handles.begin(), handles.end(), handle));
    delete handle;
}

// The descriptor lives inside the handle, so the returned pointer is valid until the handle is
// closed. A number outside the list gives nullptr.
const SANE_Option_Descriptor* GetOptionDescriptor(SANE_Handle h, SANE_Int option) {
    Handle* handle = FindHandle(h);
    if (handle == nullptr || option < 0 || option >= kOptTotal) {
        return nullptr;
    }
    return &handle->descriptors[option];
}

// Clamps a corner into its range.
SANE_Fixed ClampFixed(SANE_Fixed value, const SANE_Range& range) {
    return std::clamp(value, range.min, range.max);
}

SANE_Int NearestResolution(SANE_Int dpi) {
    SANE_Int best = kResolutionList[1];
    for (SANE_Int i = 1; i <= kResolutionList[0]; ++i) {
        // The strict comparison keeps the earlier, lower entry on a tie: 250 lies 50 from both 200
        // and 300 and becomes 200. Values beyond the list go to its ends, so 5000 becomes 2400.
        if (std::abs(kResolutionList[i] - dpi) < std::abs(best - dpi)) {
            best = kResolutionList[i];
        }
    }
    return best;
}

// ControlOption has already checked the number, refused groups and made sure value is not null.
// The caller's buffer must have the size the descriptor gives.
SANE_Status GetValue(Handle* handle, SANE_Int option, void* value) {
    const Values& v = handle->values;
    auto word = static_cast<SANE_Word*>(value);
    switch (option) {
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
            ProbeDevice(handle->device, &handle->buttonPressed);
        }
        *word = handle->buttonPressed ? SANE_TRUE : SANE_FALSE;
        // Reading clears the flag, so a press is reported once. During a scan the answer is
        // whatever was remembered before it started.
        handle->buttonPressed = false;
        break;
    default: return SANE_STATUS_INVAL;
    }
    return SANE_STATUS_GOOD;
}

SANE_Status SetValue(Handle* handle, SANE_Int option, void* value, SANE_Int* info) {
    Values& v = handle->values;
    auto word = static_cast<SANE_Word*>(value);
    // Most settings alter the image, so the frontend is told to fetch the parameters again unless
    // a case below clears this.
    SANE_Int flags = SANE_INFO_RELOAD_PARAMS;
    switch (option) {
    case kOptMode:
    case kOptSource: {
        const SANE_String_Const* list = option == kOptMode ? kModeList : kSourceList;
        const char* text = static_cast<const char*>(value);
        int index = -1;
        for (int i = 0; list[i] != nullptr; ++i) {
            // The comparison is exact, so "color" in lower case is refused.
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
            // There is just one source; choosing it stores nothing and leaves the image parameters
            // as they were.
            flags = 0;
        }
        break;
    }
    case kOptDepth:
        // Depths are not rounded to a neighbour as resolutions are: 12 is an error.
        if (*word != 8 && *word != 16) {
            return SANE_STATUS_INVAL;
        }
        v.depth = *word;
        break;
    case kOptResolution: {
        const SANE_Int dpi = NearestResolution(*word);
        // The value in use is written back to the caller's variable and flagged as inexact, so a
        // frontend asking for 350 learns that it got 300.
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
        const SANE_Range& range = (option == kOptTlX || option == kOptBrX) ? handle->xRange
                                                                            : handle->yRange;
        // A corner is limited to its own range and is not compared with the opposite corner;
        // crossed corners are sorted out later by AxisWindow.
        const SANE_Fixed clamped = ClampFixed(*word, range);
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
    // This is reached by successful settings alone. After an error the caller's info keeps the 0
    // that ControlOption put there.
    if (info != nullptr) {
        *info = flags;
    }
    return SANE_STATUS_GOOD;
}

SANE_Status ControlOption(SANE_Handle h, SANE_Int option, SANE_Action action, void* value,
                          SANE_Int* info) {
    Handle* handle = FindHandle(h);
    // Clearing info before the checks gives it a defined value on the error returns as well.
    if (info != nullptr) {
        *info = 0;
    }
    if (handle == nullptr || option < 0 || option >= kOptTotal) {
        return SANE_STATUS_INVAL;
    }
    const SANE_Option_Descriptor& d = handle->descriptors[option];
    if (d.type == SANE_TYPE_GROUP) {
        return SANE_STATUS_INVAL;
    }
    switch (action) {
    case SANE_ACTION_GET_VALUE:
        // Values may be read during a scan, unlike setting them below.
        return value == nullptr ? SANE_STATUS_INVAL : GetValue(handle, option, value);
    case SANE_ACTION_SET_VALUE:
        if (value == nullptr || !SANE_OPTION_IS_SETTABLE(d.cap)) {
            return SANE_STATUS_INVAL;
        }
        // The options stay fixed until the scan is collected, which happens on the final read, a
        // new start or a close.
        if (handle->active) {
            return SANE_STATUS_DEVICE_BUSY;
        }
        return SetValue(handle, option, value, info);
    case SANE_ACTION_SET_AUTO: break;  // no option has an automatic setting
    }
    return SANE_STATUS_INVAL;
}

// During a scan this returns the figures fixed by Start. At other times it works them out from the
// options, without touching the scanner.
SANE_Status GetParameters(SANE_Handle h, SANE_Parameters* params) {
    Handle* handle = FindHandle(h);
    if (handle == nullptr || params == nullptr) {
        return SANE_STATUS_INVAL;
    }
    *params = handle->active ? handle->params : ParametersOf(PlanFor(handle->values));
    return SANE_STATUS_GOOD;
}

SANE_Status Start(SANE_Handle h) {
    Handle* handle = FindHandle(h);
    if (handle == nullptr) {
        return SANE_STATUS_INVAL;
    }
    // A scan not read to its end is ended first.
    Collect(handle, true);
    // The flags are cleared after Collect and not before, because the old reader still had to see
    // the cancel in order to stop.
    g_abort.store(false);
    g_readerStop.store(false);
    const Plan plan = PlanFor(handle->values);
    // An empty area is refused before a pipe is created or the scanner is claimed, so there is
    // nothing to undo.
    if (!plan.valid) {
        Debug(1, "start: the scan area is less than a pixel");
        return SANE_STATUS_INVAL;
    }
    int fds[2];
    // O_CLOEXEC keeps programs started by the frontend from inheriting the pipe. A stray copy of
    // the write end would hold back the end of file that Read and Collect wait for.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return SANE_STATUS_NO_MEM;
    }
    {
        // The scope spans the library calls from claiming to starting and restores the variable
        // before the reader is created.
        DeviceScope scope(handle->device);
        // Each step that fails undoes what came before it: here that is just the pipe, after
        // SetParameter also the claim, and after StartScan the scan is stopped first as well.
        if (LoadDriver() != 1) {
            close(fds[0]);
            close(fds[1]);
            Debug(1, "start: the scanner is claimed by another program");
            return SANE_STATUS_DEVICE_BUSY;
        }
        if (SetParameter(plan.type, plan.dpi, plan.offsetX, plan.offsetY, plan.width,
                         plan.lines) != 1) {
            FreeDriver();
            close(fds[0]);
            close(fds[1]);
            Debug(1, "start: the library refused the scan parameters");
            return SANE_STATUS_INVAL;
        }
        if (StartScan(OnProgress) != 1) {
            StopScan();
            FreeDriver();
            close(fds[0]);
            close(fds[1]);
            Debug(1, "start: the scanner could not be calibrated or started");
            return SANE_STATUS_IO_ERROR;
        }
    }
    if (g_abort.load()) {
        // Cancelled while calibrating.
        StopScan();
        FreeDriver();
        close(fds[0]);
        close(fds[1]);
        return SANE_STATUS_CANCELLED;
    }
    // These fields are filled in before the thread is created, because ReaderMain reads the plan
    // and the write end straight away.
    handle->plan = plan;
    handle->params = ParametersOf(plan);
    handle->readFd = fds[0];
    handle->writeFd = fds[1];
    handle->nonBlocking = false;
    handle->outcome.store(Outcome::Running);
    try {
        // The constructor throws if the system cannot create a thread. Nobody would then stop the
        // scan or close the pipe, so the catch block does both.
        handle->reader = std::thread(ReaderMain, handle);
    } catch (...) {
        StopScan();
        FreeDriver();
        close(fds[0]);
        close(fds[1]);
        return SANE_STATUS_NO_MEM;
    }
    // This is set once the thread exists, since Collect takes it as a promise that there is a
    // reader to join and a pipe to close.
    handle->active = true;
    return SANE_STATUS_GOOD;
}

SANE_Status Read(SANE_Handle h, SANE_Byte* data, SANE_Int maxLength, SANE_Int* length) {
    if (length != nullptr) {
        *length = 0;
    }
    Handle* handle = FindHandle(h);
    if (handle == nullptr || data == nullptr || length == nullptr || maxLength < 0) {
        return SANE_STATUS_INVAL;
    }
    if (!handle->active) {
        return SANE_STATUS_INVAL;
    }
    for (;;) {
        // A cancel is noticed before more data is taken, so lines still waiting in the pipe are
        // dropped and not handed out.
        if (g_abort.load()) {
            Collect(handle, true);
            return SANE_STATUS_CANCELLED;
        }
        // A read of 0 bytes would return 0, which the code below takes for the end of the page.
        if (maxLength == 0) {
            return SANE_STATUS_GOOD;
        }
        // The call returns whatever is available up to maxLength, so a result may end in the
        // middle of a line or a pixel.
        const ssize_t n = read(handle->readFd, data, static_cast<std::size_t>(maxLength));
        if (n > 0) {
            *length = static_cast<SANE_Int>(n);
            return SANE_STATUS_GOOD;
        }
        if (n == 0) {
            // The reader has finished and closed its end.
            return StatusOf(Collect(handle, false));
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return SANE_STATUS_GOOD;  // non-blocking, nothing yet
        }
        // An interrupted read goes round again and first meets the cancel test, so a cancel raised
        // in a signal handler takes effect here.
        if (errno != EINTR) {
            Collect(handle, true);
            return SANE_STATUS_IO_ERROR;
        }
    }
}

// The handle is not looked at because the flag serves the whole process. A Read blocked on the
// pipe wakes when the reader sees the flag, finishes and closes its end.
void Cancel(SANE_Handle) {
    // Only the flag: this may run in a signal handler or on another thread.
    g_abort.store(true);
}

// The mode belongs to the pipe of the current scan, so it can be set only while one is active, and
// each new scan begins in blocking mode.
SANE_Status SetIoMode(SANE_Handle h, SANE_Bool nonBlocking) {
    Handle* handle = FindHandle(h);
    if (handle == nullptr || !handle->active) {
        return SANE_STATUS_INVAL;
    }
    // The present flags are read first so that only O_NONBLOCK changes.
    const int flags = fcntl(handle->readFd, F_GETFL);
    if (flags < 0 ||
        fcntl(handle->readFd, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) {
        return SANE_STATUS_IO_ERROR;
    }
    handle->nonBlocking = nonBlocking != SANE_FALSE;
    return SANE_STATUS_GOOD;
}

// The descriptor belongs to the backend and lasts for the current scan: Collect closes it, and the
// next scan may have another number. It also becomes readable at the end of the data, so a waiting
// frontend wakes for the final read.
SANE_Status GetSelectFd(SANE_Handle h, SANE_Int* fd) {
    Handle* handle = FindHandle(h);
    if (handle == nullptr || fd == nullptr || !handle->active) {
        return SANE_STATUS_INVAL;
    }
    *fd = handle->readFd;
    return SANE_STATUS_GOOD;
}

// The strings are literals, so the caller can keep the pointer. A value outside the enumeration
// falls through to the last line.
SANE_String_Const StrStatus(SANE_Status status) {
    switch (status) {
    case SANE_STATUS_GOOD: return "Success";
    case SANE_STATUS_UNSUPPORTED: return "Operation not supported";
    case SANE_STATUS_CANCELLED: return "Operation cancelled";
    case SANE_STATUS_DEVICE_BUSY: return "Device busy";
    case SANE_STATUS_INVAL: return "Invalid argument";
    case SANE_STATUS_EOF: return "End of file";
    case SANE_STATUS_JAMMED: return "Document feeder jammed";
    case SANE_STATUS_NO_DOCS: return "No documents in the feeder";
    case SANE_STATUS_COVER_OPEN: return "Scanner cover open";
    case SANE_STATUS_IO_ERROR: return "Input/output error";
    case SANE_STATUS_NO_MEM: return "Out of memory";
    case SANE_STATUS_ACCESS_DENIED: return "Access denied";
    }
    return "Unknown status";
}

// No exception leaves an entry point: one that runs out of memory answers NO_MEM.
template <typename R, typename F>
R Guarded(R onError, F body) noexcept {
    // Frontends call through a C interface, and an exception must not cross it. The caller chooses
    // the status to return instead; sane_read uses an I/O error where the others use out of
    // memory.
    try {
        return body();
    } catch (...) {
        return onError;
    }
}

template <typename F>
void GuardedVoid(F body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace

// Both names of every entry point: the plain ones for programs that link or
// load the backend directly, the prefixed ones for the SANE dispatcher. They
// call the functions above, never each other, so that another library's
// sane_* symbols cannot stand in for ours.
#define TRQ_ENTRY_POINTS(PREFIX)                                                              \
    TRQ_EXPORT SANE_Status PREFIX##init(SANE_Int* v, SANE_Auth_Callback a) {                 \
        return Guarded(SANE_STATUS_NO_MEM, [&] { return Init(v, a); });                       \
    }                                                                                         \
    TRQ_EXPORT void PREFIX##exit(void) { GuardedVoid([] { Exit(); }); }                       \
    TRQ_EXPORT SANE_Status PREFIX##get_devices(const SANE_Device*** l, SANE_Bool o) {         \
        return Guarded(SANE_STATUS_NO_MEM, [&] { return GetDevices(l, o); });                 \
    }                                                                                         \
    TRQ_EXPORT SANE_Status PREFIX##open(SANE_String_Const n, SANE_Handle* h) {                \
        return Guarded(SANE_STATUS_NO_MEM, [&] { return Open(n, h); });                       \
    }                                                                                         \
    TRQ_EXPORT void PREFIX##close(SANE_Handle h) { GuardedVoid([&] { Close(h); }); }          \
    TRQ_EXPORT const SANE_Option_Descriptor* PREFIX##get_option_descriptor(SANE_Handle h,     \
                                                                           SANE_Int o) {      \
        return GetOptionDescriptor(h, o);                                                     \
    }                                                                                         \
    TRQ_EXPORT SANE_Status PREFIX##control_option(SANE_Handle h, SANE_Int o, SANE_Action a,   \
                                                  void* v, SANE_Int* i) {                     \
        return Guarded(SANE_STATUS_NO_MEM, [&] { return ControlOption(h, o, a, v, i); });     \
    }                                                                                         \
    TRQ_EXPORT SANE_Status PREFIX##get_parameters(SANE_Handle h, SANE_Parameters* p) {        \
        return GetParameters(h, p);                                                           \
    }                                                                                         \
    TRQ_EXPORT SANE_Status PREFIX##start(SANE_Handle h) {                                     \
        return Guarded(SANE_STATUS_NO_MEM, [&] { return Start(h); });                         \
    }                                                                                         \
    TRQ_EXPORT SANE_Status PREFIX##read(SANE_Handle h, SANE_Byte* d, SANE_Int m,              \
                                        SANE_Int* l) {                                        \
        return Guarded(SANE_STATUS_IO_ERROR, [&] { return Read(h, d, m, l); });               \
    }                                                                                         \
    TRQ_EXPORT void PREFIX##cancel(SANE_Handle h) { Cancel(h); }                              \
    TRQ_EXPORT SANE_Status PREFIX##set_io_mode(SANE_Handle h, SANE_Bool n) {                  \
        return SetIoMode(h, n);                                                               \
    }                                                                                         \
    TRQ_EXPORT SANE_Status PREFIX##get_select_fd(SANE_Handle h, SANE_Int* f) {                \
        return GetSelectFd(h, f);                                                             \
    }

// The prefix is pasted onto each name, giving sane_init here and sane_trq_init below. Both sets
// work on the same g_backend, so a handle opened through one is known to the other.
TRQ_ENTRY_POINTS(sane_)
TRQ_ENTRY_POINTS(sane_trq_)

TRQ_EXPORT SANE_String_Const sane_strstatus(SANE_Status status) { return StrStatus(status); }
