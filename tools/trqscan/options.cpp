/*
 * Turns the command line into checked Options, and the requested scan area into a window of
 * pixels. ParseOptions splits each argument into a long name and a value, ApplyOption checks and
 * stores it, and for a scan ResolveFormat then settles the output format from all the options
 * together. ComputeWindow is a separate step on finished Options: it converts millimetres at the
 * chosen resolution and holds them against the limits of the scan area. On bad input both return
 * false with a message for the user in error, and the options may by then be partly filled in.
 */
#include "options.h"

#include "session.h"
#include "sim_page.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

std::string Lower(std::string text) {
    // tolower is undefined for negative values other than EOF, and a plain char may be signed, so
    // each character goes in as unsigned char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Accepts the text only if the whole of it is one finite number: 12.5 passes, 12mm stops at the m
// and fails, and inf or nan, which strtod itself takes, are refused by isfinite. value is left
// alone on failure.
bool ParseNumber(const std::string& text, double& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtod sets errno on overflow but does not clear it on success, so an older error would
    // spoil a good number.
    errno = 0;
    const double parsed = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(parsed)) {
        return false;
    }
    value = parsed;
    return true;
}

bool ParseInteger(const std::string& text, std::int32_t& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // Without digits strtol leaves end at the start of the text, which is not empty here, so *end
    // alone catches that case. The range test matters where long has 64 bits: 3000000000 fits
    // there but not in int32_t.
    if (errno != 0 || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) {
        return false;
    }
    value = static_cast<std::int32_t>(parsed);
    return true;
}

// Built from the same table as ValidResolutions, so the error messages name just the values that
// are accepted.
std::string ResolutionList() {
    std::string list;
    for (const ScanGeometry& row : kScanGeometry) {
        if (!list.empty()) {
            list += ", ";
        }
        list += std::to_string(row.resolution);
    }
    return list;
}

std::string FormatMm(double mm) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", mm);
    return text;
}

// Options that take a value, by their long name; short aliases map onto them.
bool TakesValue(const std::string& name) {
    // Has to agree with ApplyOption: an option missing here is treated as a flag, so ParseOptions
    // would refuse its =VALUE form and otherwise pass an empty value.
    static const char* const kNames[] = {"mode", "depth", "resolution", "left", "top", "width",
                                         "height", "format", "output", "device", "trace",
                                         "jpeg-quality", "batch"};
    return std::any_of(std::begin(kNames), std::end(kNames),
                       [&](const char* n) { return name == n; });
}

// An empty result means that there is no such short option, which ParseOptions reports. Note that
// -x and -y are the size of the area; its position is -l and -t.
std::string LongNameOf(char shortName) {
    switch (shortName) {
    case 'l': return "left";
    case 't': return "top";
    case 'x': return "width";
    case 'y': return "height";
    case 'o': return "output";
    case 'd': return "device";
    case 'p': return "progress";
    case 'L': return "list-devices";
    case 'h': return "help";
    case 'V': return "version";
    default: return "";
    }
}

// Options take effect in the order given, so a later --mode replaces an earlier one, and of
// several commands, as in --home --test, the last one wins. For flags the value is empty and
// unused.
bool ApplyOption(const std::string& name, const std::string& value, Options& options,
                 std::string& error) {
    if (name == "mode") {
        const std::string mode = Lower(value);
        if (mode == "color" || mode == "colour") {
            options.color = true;
        } else if (mode == "gray" || mode == "grey") {
            options.color = false;
        } else {
            error = "invalid mode '" + value + "' (valid: color, gray)";
            return false;
        }
    } else if (name == "depth") {
        // Compared as text, so 08 is refused although it is the number 8.
        if (value == "8" || value == "16") {
            options.depth = value == "8" ? 8 : 16;
        } else {
            error = "invalid depth '" + value + "' (valid: 8, 16)";
            return false;
        }
    } else if (name == "resolution") {
        std::int32_t dpi = 0;
        const auto& valid = ValidResolutions();
        // A number that parses still has to be in the table: 301 is refused just as abc is.
        if (!ParseInteger(value, dpi) || std::find(valid.begin(), valid.end(), dpi) == valid.end()) {
            error = "invalid resolution '" + value + "' (valid: " + ResolutionList() + ")";
            return false;
        }
        options.resolution = dpi;
    } else if (name == "left" || name == "top" || name == "width" || name == "height") {
        double mm = 0.0;
        if (!ParseNumber(value, mm)) {
            error = "invalid " + name + " '" + value + "' (a length in millimetres)";
            return false;
        }
        (name == "left" ? options.leftMm
         : name == "top" ? options.topMm
         : name == "width" ? options.widthMm
                           : options.heightMm) = mm;
        // Negative sizes must not get through, because ComputeWindow reads a negative width or
        // height as not given. Zero is fine for an offset, but would make an empty area as a size.
        if (mm < 0.0 || ((name == "width" || name == "height") && mm == 0.0)) {
            error = "invalid scan area: " + name + " " + value + " mm";
            return false;
        }
    } else if (name == "format") {
        const std::string format = Lower(value);
        if (format == "pnm") {
            options.format = ImageFormat::Pnm;
        } else if (format == "png") {
            options.format = ImageFormat::Png;
        } else if (format == "tiff" || format == "tif") {
            options.format = ImageFormat::Tiff;
        } else if (format == "jpeg" || format == "jpg") {
            options.format = ImageFormat::Jpeg;
        } else if (format == "pdf") {
            options.format = ImageFormat::Pdf;
        } else {
            error = "invalid format '" + value + "' (valid: png, tiff, jpeg, pdf, pnm)";
            return false;
        }
        // Lets ResolveFormat tell an explicit --format from the default; only an explicit one can
        // clash with the file name.
        options.formatGiven = true;
    } else if (name == "jpeg-quality") {
        std::int32_t quality = 0;
        if (!ParseInteger(value, quality) || quality < 1 || quality > 100) {
            error = "invalid JPEG quality '" + value + "' (valid: 1 to 100)";
            return false;
        }
        options.jpegQuality = quality;
    } else if (name == "output" || name == "batch") {
        if (value.empty()) {
            error = "invalid " + name + ": empty file name";
            return false;
        }
        // Both options store into options.output. A second -o replaces the first, but -o together
        // with --batch, in either order, or a second --batch is refused.
        if (name == "batch" ? !options.output.empty() : options.batch) {
            error = "-o and --batch name the output twice";
            return false;
        }
        options.output = value;
        options.batch = options.batch || name == "batch";
    } else if (name == "device") {
        // rfind from position 0 tests only the start of the string. Whatever follows sim: passes
        // here; Run checks the page before the device is used.
        if (value != "usb" && value != "sim" && value.rfind("sim:", 0) != 0) {
            error = "invalid device '" + value + "' (valid: usb, sim, sim:PAGE)";
            return false;
        }
        options.device = value;
        options.deviceGiven = true;
    } else if (name == "trace") {
        options.trace = value;
    } else if (name == "progress") {
        options.progress = true;
    } else if (name == "list-devices") {
        options.command = Command::ListDevices;
    } else if (name == "home") {
        options.command = Command::Home;
    } else if (name == "button") {
        options.command = Command::Button;
    } else if (name == "test") {
        options.command = Command::Test;
    } else if (name == "help") {
        options.command = Command::Help;
    } else if (name == "version") {
        options.command = Command::Version;
    } else {
        error = "unknown option '--" + name + "' (see --help)";
        return false;
    }
    return true;
}

// Settles the output format from --format and the output file's extension.
bool ResolveFormat(Options& options, std::string& error) {
    // A batch is always a PDF. A name such as scans.png is refused, while one without a known
    // extension, such as scans, is accepted and still gets PDF content.
    if (options.batch) {
        ImageFormat fromName = ImageFormat::Pdf;
        if ((options.formatGiven && options.format != ImageFormat::Pdf) ||
            (FormatFromExtension(options.output, fromName) && fromName != ImageFormat::Pdf)) {
            error = "--batch writes a PDF ('" + options.output + "' is not one)";
            return false;
        }
        options.format = ImageFormat::Pdf;
    }
    // Standard output carries PNM only, so --format png without a file is an error rather than
    // being quietly changed.
    if (options.output.empty()) {
        if (options.formatGiven && options.format != ImageFormat::Pnm) {
            error = std::string("--format ") + FormatName(options.format) +
                    " needs -o FILE (only pnm goes to standard output)";
            return false;
        }
        options.format = ImageFormat::Pnm;
    } else {
        ImageFormat fromName = ImageFormat::Pnm;
        // A known extension decides the format, and an explicit --format must agree with it:
        // page.JPG alone gives jpeg, but with --format png it fails. With an unknown extension, as
        // in page.dat, the format already in options stands.
        if (FormatFromExtension(options.output, fromName)) {
            if (options.formatGiven && fromName != options.format) {
                error = std::string("--format ") + FormatName(options.format) +
                        " does not match the extension of '" + options.output + "'";
                return false;
            }
            options.format = fromName;
        }
    }
    // Checked last, when the format is final, so that one taken from the file name is covered too.
    if (!FormatAvailable(options.format)) {
        error = std::string("this build cannot write ") + FormatName(options.format) +
                " (use pnm)";
        return false;
    }
    return true;
}

}  // namespace

std::string SimPageFile(const std::string& device) { return trqhost::SimulatedPageFile(device); }

const std::vector<std::int32_t>& ValidResolutions() {
    // Filled on the first call and kept for the life of the program, so callers may hold on to the
    // returned reference.
    static const std::vector<std::int32_t> list = [] {
        std::vector<std::int32_t> values;
        for (const ScanGeometry& row : kScanGeometry) {
            values.push_back(row.resolution);
        }
        return values;
    }();
    return list;
}

// Takes --name VALUE, --name=VALUE, -n VALUE and -nVALUE. Parsing stops at the first bad argument,
// and --help does not end it early: an invalid option after --help is still an error.
bool ParseOptions(int argc, const char* const* argv, Options& options, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string name;
        std::string value;
        bool hasValue = false;
        // The size test sends a bare -- to the last branch, where a lone - ends up as well; both
        // are unexpected arguments.
        if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
            name = arg.substr(2);
            const auto equals = name.find('=');
            if (equals != std::string::npos) {
                // The split is at the first equals sign, so --output=a=b.png gives the file name
                // a=b.png. The value has to be taken before resize cuts it off.
                value = name.substr(equals + 1);
                name.resize(equals);
                hasValue = true;
            }
            if (!TakesValue(name) && hasValue) {
                error = "option '--" + name + "' takes no value";
                return false;
            }
        } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
            name = LongNameOf(arg[1]);
            if (name.empty()) {
                error = "unknown option '" + arg.substr(0, 2) + "' (see --help)";
                return false;
            }
            if (arg.size() > 2) {
                // Short flags cannot be joined: -pL is read as -p with the value L and refused.
                if (!TakesValue(name)) {
                    error = "option '-" + std::string(1, arg[1]) + "' takes no value";
                    return false;
                }
                value = arg.substr(2);
                hasValue = true;
            }
        } else {
            error = "unexpected argument '" + arg + "' (see --help)";
            return false;
        }
        // The next argument is taken as the value whatever it looks like, so --left -5 reaches
        // ApplyOption as -5 and is refused there as a negative length. An empty value, as in
        // --left=, counts as given and does not use up the next argument.
        if (TakesValue(name) && !hasValue) {
            if (i + 1 >= argc) {
                error = "option '" + arg + "' needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (!ApplyOption(name, value, options, error)) {
            return false;
        }
    }
    // This waits until all arguments are read, because --format may come before or after the file
    // name. The other commands write no image and need no format.
    if (options.command == Command::Scan) {
        return ResolveFormat(options, error);
    }
    return true;
}

// Expects lengths that ApplyOption has let through, where only a size that was not given may be
// negative. All limits are compared in pixels and lines at the chosen resolution; millimetres
// return only in the messages.
bool ComputeWindow(const Options& options, ScanWindow& window, std::string& error) {
    const std::int32_t dpi = options.resolution;
    const std::int32_t usable = UsableWidthPixels(dpi);
    const std::int32_t maxLines = MaxLines(dpi);
    const double usableMm = usable * kMmPerInch / dpi;
    // No usable width means that the resolution is not one the scanner offers.
    if (usable == 0) {
        error = "invalid resolution " + std::to_string(dpi) + " (valid: " + ResolutionList() + ")";
        return false;
    }
    const std::int32_t offsetX = MmToPixels(options.leftMm, dpi);
    const std::int32_t offsetY = MmToPixels(options.topMm, dpi);
    // Has to come before the sizes are worked out: with offsetX below usable, usable - offsetX is
    // at least 1.
    if (offsetX >= usable) {
        error = "invalid scan area: -l " + FormatMm(options.leftMm) +
                " mm is beyond the scan width of " + FormatMm(usableMm) + " mm";
        return false;
    }
    if (offsetY >= maxLines) {
        error = "invalid scan area: -t " + FormatMm(options.topMm) +
                " mm is beyond the scan length of " + FormatMm(kA4LengthMm) + " mm";
        return false;
    }
    // A size that was not given takes all that is left beyond the offset: with 2550 usable pixels
    // and an offsetX of 100, the width is 2450.
    const std::int32_t width =
        options.widthMm < 0.0 ? usable - offsetX : MmToPixels(options.widthMm, dpi);
    const std::int32_t lines =
        options.heightMm < 0.0 ? maxLines - offsetY : MmToPixels(options.heightMm, dpi);
    // A length above zero can still be too small for a pixel: 0.01 mm at 300 dpi is about 0.12 of
    // one.
    if (width < 1 || lines < 1) {
        error = "invalid scan area: less than one pixel at " + std::to_string(dpi) + " dpi";
        return false;
    }
    // Compared with the remaining width instead of adding offsetX to width, as that sum could
    // overflow for a very large width.
    if (width > usable - offsetX) {
        error = "invalid scan area: -l + -x exceed the scan width of " + FormatMm(usableMm) + " mm";
        return false;
    }
    if (lines > maxLines - offsetY) {
        error = "invalid scan area: -t + -y exceed the scan length of " + FormatMm(kA4LengthMm) +
                " mm";
        return false;
    }
    // Stored only after every check has passed, so window is unchanged on failure.
    window.offsetX = offsetX;
    window.offsetY = offsetY;
    window.width = width;
    window.lines = lines;
    return true;
}

std::int32_t PixelTypeFor(const Options& options) {
    return trqhost::PixelTypeFor(options.color, options.depth);
}

// Returns false and leaves format alone if the name has no known extension; ResolveFormat then
// falls back on --format or the default.
bool FormatFromExtension(const std::string& path, ImageFormat& format) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of("/\\");
    // A dot before the last slash belongs to a directory: scans.v2/page has no extension. Both
    // kinds of slash count on every platform.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return false;
    }
    const std::string ext = Lower(path.substr(dot + 1));
    if (ext == "png") {
        format = ImageFormat::Png;
    } else if (ext == "tif" || ext == "tiff") {
        format = ImageFormat::Tiff;
    } else if (ext == "jpg" || ext == "jpeg") {
        format = ImageFormat::Jpeg;
    } else if (ext == "pdf") {
        format = ImageFormat::Pdf;
    } else if (ext == "pnm" || ext == "ppm" || ext == "pgm") {
        format = ImageFormat::Pnm;
    } else {
        return false;
    }
    return true;
}

// The names are spellings that --format accepts, so a message that quotes one can be typed back as
// it stands.
const char* FormatName(ImageFormat format) {
    switch (format) {
    case ImageFormat::Png: return "png";
    case ImageFormat::Tiff: return "tiff";
    case ImageFormat::Jpeg: return "jpeg";
    case ImageFormat::Pdf: return "pdf";
    case ImageFormat::Pnm: break;
    }
    return "pnm";
}

bool FormatAvailable(ImageFormat format) { return ImageFormatAvailable(format); }

// The resolutions, defaults and exit codes are written out by hand here. A change to the geometry
// table, the Options defaults or the exit codes does not reach this text by itself.
std::string UsageText() {
    return "Usage: trqscan [OPTION]...\n"
           "Scans with the TRQ USB flatbed scanner and writes the image.\n"
           "\n"
           "Scan:\n"
           "  --mode color|gray       colour or grey (default color)\n"
           "  --depth 8|16            bits per sample (default 8)\n"
           "  --resolution DPI        200, 300, 600, 1200 or 2400 (default 300)\n"
           "  -l MM, -t MM            top-left corner of the scan area (default 0, 0)\n"
           "  -x MM, -y MM            width and height of the scan area\n"
           "                          (default the whole width, an A4 page length: 297 mm)\n"
           "  --format png|tiff|jpeg|pdf|pnm\n"
           "                          image format (default from the extension of -o, else pnm)\n"
           "  --jpeg-quality N        JPEG quality 1 to 100, also for PDF pages (default 85)\n"
           "  -o, --output FILE       output file (default: pnm to standard output)\n"
           "  --batch FILE.pdf        scan page after page into one PDF; before each next\n"
           "                          page, Enter scans it and q finishes the document\n"
           "                          (answers are lines of standard input, a terminal or\n"
           "                          a pipe; its end finishes too)\n"
           "  -p, --progress          show a progress bar on standard error\n"
           "\n"
           "Device:\n"
           "  -d, --device usb|sim|sim:PAGE\n"
           "                          the scanner on USB (default) or the simulated scanner;\n"
           "                          PAGE is a PGM/PPM file, FILE or FILE@DPI (default 300)\n"
           "  -L, --list-devices      list the scanners found\n"
           "  --home                  return the carriage to its home position\n"
           "  --button                read the front-panel button's event code\n"
           "  --test                  run the library's device test\n"
           "  --trace FILE            append every USB transfer to FILE\n"
           "  -h, --help              show this help\n"
           "  -V, --version           show the version\n"
           "\n"
           "Exit codes: 0 done, 1 scan failed, 2 invalid option or value, 3 no scanner found,\n"
           "4 scanner claimed by another program, 5 output not writable, 130 interrupted.\n";
}
