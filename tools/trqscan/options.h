// Command line of trqscan: what to do, the scan it describes and how the
// scan area in millimetres becomes the library's window in pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_writer.h"
#include "scan_area.h"

enum class Command { Scan, ListDevices, Home, Button, Test, Help, Version };

// Exit codes, one per kind of failure.
enum ExitCode : int {
    kExitOk = 0,
    kExitScanFailed = 1,
    kExitUsage = 2,
    kExitNoScanner = 3,
    kExitClaimed = 4,
    kExitOutput = 5,
    kExitInterrupted = 130,
};

struct Options {
    Command command = Command::Scan;
    bool color = true;
    int depth = 8;
    std::int32_t resolution = 300;
    double leftMm = 0.0;
    double topMm = 0.0;
    double widthMm = -1.0;   // < 0: the rest of the usable sensor width
    double heightMm = -1.0;  // < 0: an A4 page length
    bool formatGiven = false;
    ImageFormat format = ImageFormat::Pnm;
    std::string output;  // empty: standard output
    int jpegQuality = 85;  // 1..100
    bool batch = false;    // pages into one PDF, output names it
    bool progress = false;
    bool deviceGiven = false;
    std::string device = "usb";
    std::string trace;
};

// The library's window: SetParameter's offsets, width and lines.
struct ScanWindow {
    std::int32_t offsetX = 0;
    std::int32_t offsetY = 0;
    std::int32_t width = 0;
    std::int32_t lines = 0;
};

// The resolutions the scanner can scan at, in dpi.
const std::vector<std::int32_t>& ValidResolutions();

// Parses argv. On failure returns false with a one-line message in error.
bool ParseOptions(int argc, const char* const* argv, Options& options, std::string& error);
// Turns the area of validated options into a window; false with a message
// when the area is empty or does not fit the scan area.
bool ComputeWindow(const Options& options, ScanWindow& window, std::string& error);
// SetParameter's pixel type for mode and depth.
std::int32_t PixelTypeFor(const Options& options);
// The format named by a file's extension; false when the extension names none.
bool FormatFromExtension(const std::string& path, ImageFormat& format);
const char* FormatName(ImageFormat format);
// Whether this build can write the format.
bool FormatAvailable(ImageFormat format);

// The page file named by a "sim:FILE" or "sim:FILE@DPI" device; empty for
// every other device.
std::string SimPageFile(const std::string& device);

std::string UsageText();
