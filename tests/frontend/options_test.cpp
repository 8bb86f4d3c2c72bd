// Command line of trqscan: values, refusals and the window in pixels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"
#include "progress.h"

namespace {

// Follows a command line from its arguments to the scan settings, and those settings on to a
// window in pixels, a pixel type and a progress line. Command lines go through Parse, which
// returns the verdict, the options and the message together, so a test can look at whichever it
// needs. The window tests fill an Options by hand instead, which keeps ComputeWindow's limits
// apart from the parser's own refusals. No state passes from one test to another, so a new case is
// usually one more row in a table.
struct Parsed {
    bool ok = false;
    Options options;
    std::string error;
};

// Takes the list by value because it puts a program name in front, where ParseOptions expects
// argv[0]. Unlike main's argv, the array has no null pointer after the last argument, so the
// parser may go by the count alone.
Parsed Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "trqscan");
    Parsed parsed;
    parsed.ok = ParseOptions(static_cast<int>(args.size()), args.data(), parsed.options, parsed.error);
    return parsed;
}

TEST(FrontendOptions, ReadsEveryScanOptionInBothSpellings) {
    // Values come in four shapes here: the next argument (--mode gray, -l 10), after an equals
    // sign (--depth=16), and joined to a short option (-t5.5). The flag -p stands between options
    // with values and must not swallow the one after it.
    const Parsed p = Parse({"--mode", "gray", "--depth=16", "--resolution", "600", "-l", "10",
                            "-t5.5", "-x", "20", "-y", "30", "-o", "out.pgm", "-p", "--device=sim:page.ppm@600",
                            "--trace", "t.txt"});
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_FALSE(p.options.color);
    EXPECT_EQ(p.options.depth, 16);
    EXPECT_EQ(p.options.resolution, 600);
    EXPECT_DOUBLE_EQ(p.options.leftMm, 10.0);
    EXPECT_DOUBLE_EQ(p.options.topMm, 5.5);
    EXPECT_DOUBLE_EQ(p.options.widthMm, 20.0);
    EXPECT_DOUBLE_EQ(p.options.heightMm, 30.0);
    EXPECT_EQ(p.options.output, "out.pgm");
    EXPECT_TRUE(p.options.progress);
    EXPECT_EQ(p.options.device, "sim:page.ppm@600");
    EXPECT_EQ(p.options.trace, "t.txt");
    // Gray at 16 bits is 4. With the next test this covers the four combinations: color 8 is 0,
    // gray 8 is 1, color 16 is 3 and gray 16 is 4.
    EXPECT_EQ(PixelTypeFor(p.options), 4);
}

TEST(FrontendOptions, CommandsAndDefaults) {
    EXPECT_EQ(Parse({"-L"}).options.command, Command::ListDevices);
    EXPECT_EQ(Parse({"--home"}).options.command, Command::Home);
    EXPECT_EQ(Parse({"--button"}).options.command, Command::Button);
    EXPECT_EQ(Parse({"--test"}).options.command, Command::Test);
    EXPECT_EQ(Parse({"--help"}).options.command, Command::Help);
    EXPECT_EQ(Parse({"--version"}).options.command, Command::Version);
    // An empty list still reaches the parser as one argument, the program name, and must be
    // accepted as a scan with the defaults.
    const Parsed p = Parse({});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.options.command, Command::Scan);
    EXPECT_EQ(p.options.device, "usb");
    EXPECT_EQ(p.options.format, ImageFormat::Pnm);
    EXPECT_EQ(PixelTypeFor(p.options), 0);
    Options color16;
    color16.depth = 16;
    EXPECT_EQ(PixelTypeFor(color16), 3);
    Options gray8;
    gray8.color = false;
    EXPECT_EQ(PixelTypeFor(gray8), 1);
}

TEST(FrontendOptions, SimulatedPageFileLosesOnlyAResolutionSuffix) {
    const struct {
        const char* device;
        const char* file;
    } cases[] = {
        {"usb", ""},
        {"sim", ""},
        {"sim:page.pgm", "page.pgm"},
        {"sim:/scans/page.ppm@600", "/scans/page.ppm"},
        {"sim:a@b/page.ppm", "a@b/page.ppm"},
        {"sim:page@", "page@"},
        {"sim:x@2@150.5", "x@2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SimPageFile(c.device), c.file) << c.device;
    }
}

TEST(FrontendOptions, RefusesInvalidValuesWithOneLineMessages) {
    // The message is the start of the expected error, so a row may leave out the list of valid
    // values, as '300dpi' does. The -o and --batch clash stands in both orders because the refusal
    // must not depend on which comes first.
    const struct {
        std::vector<const char*> args;
        const char* message;
    } cases[] = {
        {{"--resolution", "250"}, "invalid resolution '250' (valid: 200, 300, 600, 1200, 2400)"},
        {{"--resolution", "400"}, "invalid resolution '400' (valid: 200, 300, 600, 1200, 2400)"},
        {{"--resolution", "300dpi"}, "invalid resolution '300dpi'"},
        {{"--mode", "lineart"}, "invalid mode 'lineart' (valid: color, gray)"},
        {{"--depth", "12"}, "invalid depth '12' (valid: 8, 16)"},
        {{"-l", "-1"}, "invalid scan area: left -1 mm"},
        {{"-x", "0"}, "invalid scan area: width 0 mm"},
        {{"-y", "abc"}, "invalid height 'abc'"},
        {{"--format", "gif"}, "invalid format 'gif' (valid: png, tiff, jpeg, pdf, pnm)"},
        {{"--format", "jpeg"}, "--format jpeg needs -o FILE"},
        {{"--jpeg-quality", "0", "-o", "a.jpg"}, "invalid JPEG quality '0' (valid: 1 to 100)"},
        {{"--jpeg-quality", "101", "-o", "a.jpg"}, "invalid JPEG quality '101'"},
        {{"--jpeg-quality", "9x", "-o", "a.jpg"}, "invalid JPEG quality '9x'"},
        {{"--batch", "pages.png"}, "--batch writes a PDF ('pages.png' is not one)"},
        {{"--batch", "pages", "--format", "jpeg"}, "--batch writes a PDF"},
        {{"--batch", "pages.pdf", "-o", "a.pdf"}, "-o and --batch name the output twice"},
        {{"-o", "a.pdf", "--batch", "pages.pdf"}, "-o and --batch name the output twice"},
        {{"--format", "png"}, "--format png needs -o FILE"},
        {{"--format", "png", "-o", "a.tiff"}, "--format png does not match the extension of 'a.tiff'"},
        {{"--device", "scsi"}, "invalid device 'scsi'"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-q"}, "unknown option '-q'"},
        {{"--progress=yes"}, "option '--progress' takes no value"},
        {{"-o"}, "option '-o' needs a value"},
        {{"scan.png"}, "unexpected argument 'scan.png'"},
    };
    for (const auto& c : cases) {
        const Parsed p = Parse(c.args);
        EXPECT_FALSE(p.ok) << c.message;
        // Searching backwards from position 0 can match only at the very start, so a message found
        // further on in the text fails too.
        EXPECT_EQ(p.error.rfind(c.message, 0), 0u) << p.error;
        EXPECT_EQ(p.error.find('\n'), std::string::npos);
    }
}

TEST(FrontendOptions, FormatFollowsTheExtension) {
    // Where known is false, the format column is only a filler and is not compared. The
    // dir.v1/scan row shows that a dot in a directory name does not count as an extension.
    const struct {
        const char* path;
        bool known;
        ImageFormat format;
    } cases[] = {
        {"scan.png", true, ImageFormat::Png},   {"dir.v1/SCAN.TIF", true, ImageFormat::Tiff},
        {"a.tiff", true, ImageFormat::Tiff},    {"a.ppm", true, ImageFormat::Pnm},
        {"a.pgm", true, ImageFormat::Pnm},      {"dir.v1/scan", false, ImageFormat::Pnm},
        {"scan.jpg", true, ImageFormat::Jpeg},  {"scan.JPEG", true, ImageFormat::Jpeg},
        {"pages.pdf", true, ImageFormat::Pdf},  {"scan.gif", false, ImageFormat::Pnm},
    };
    for (const auto& c : cases) {
        // Starting from Pnm, the rows for the other formats pass only if the call really sets the
        // format.
        ImageFormat format = ImageFormat::Pnm;
        EXPECT_EQ(FormatFromExtension(c.path, format), c.known) << c.path;
        if (c.known) {
            EXPECT_EQ(format, c.format) << c.path;
        }
    }
    // An unknown extension takes --format, else pnm.
    EXPECT_EQ(Parse({"--format", "pnm", "-o", "scan"}).options.format, ImageFormat::Pnm);
    EXPECT_EQ(Parse({"-o", "scan.out"}).options.format, ImageFormat::Pnm);
    // What is expected depends on the formats built in: an extension whose format is missing is
    // still recognised, and refused by name rather than written as pnm.
    if (FormatAvailable(ImageFormat::Tiff)) {
        EXPECT_EQ(Parse({"--format", "tiff", "-o", "scan"}).options.format, ImageFormat::Tiff);
        EXPECT_EQ(Parse({"-o", "scan.TIF"}).options.format, ImageFormat::Tiff);
    } else {
        EXPECT_EQ(Parse({"-o", "scan.tif"}).error, "this build cannot write tiff (use pnm)");
    }
    if (FormatAvailable(ImageFormat::Png)) {
        EXPECT_EQ(Parse({"-o", "scan.png"}).options.format, ImageFormat::Png);
    } else {
        EXPECT_EQ(Parse({"-o", "scan.png"}).error, "this build cannot write png (use pnm)");
    }
    if (FormatAvailable(ImageFormat::Pdf)) {
        // --batch names a PDF, with or without its extension.
        for (const char* name : {"pages.pdf", "pages"}) {
            const Parsed batch = Parse({"--batch", name, "--jpeg-quality", "40"});
            ASSERT_TRUE(batch.ok) << batch.error;
            EXPECT_TRUE(batch.options.batch);
            // The output keeps the name as given; the parser adds no .pdf to "pages".
            EXPECT_EQ(batch.options.output, name);
            EXPECT_EQ(batch.options.format, ImageFormat::Pdf);
            EXPECT_EQ(batch.options.jpegQuality, 40);
        }
        // A PDF named with -o is not a batch; only --batch turns that on.
        EXPECT_FALSE(Parse({"-o", "a.pdf"}).options.batch);
    } else {
        EXPECT_EQ(Parse({"--batch", "pages.pdf"}).error, "this build cannot write pdf (use pnm)");
    }
}

TEST(FrontendOptions, DefaultAreaIsTheUsableWidthAndAnA4Length) {
    // Lines are 297 mm rounded to the nearest: 297 / 25.4 * 1200 is 14031.496, so 14031, while 300
    // dpi gives 3507.87, so 3508. Widths do not scale exactly between resolutions: 2422 at 200 dpi
    // times 1.5 is 3633, but 300 dpi has 3632. They are therefore listed for each resolution.
    const struct {
        std::int32_t dpi;
        std::int32_t width;
        std::int32_t lines;
    } cases[] = {
        {200, 2592 - 170, 2339}, {300, 3888 - 256, 3508}, {600, 7776 - 511, 7016},
        {1200, 15552 - 1021, 14031}, {2400, 31104 - 2040, 28063},
    };
    for (const auto& c : cases) {
        Options options;
        options.resolution = c.dpi;
        ScanWindow window;
        std::string error;
        ASSERT_TRUE(ComputeWindow(options, window, error)) << error;
        EXPECT_EQ(window.offsetX, 0);
        EXPECT_EQ(window.offsetY, 0);
        EXPECT_EQ(window.width, c.width) << c.dpi;
        EXPECT_EQ(window.lines, c.lines) << c.dpi;
    }
}

TEST(FrontendOptions, AreaInMillimetresBecomesPixels) {
    Options options;
    options.resolution = 300;
    // 25.4 mm is one inch, so the offset is 300 pixels at 300 dpi, and 12.7 mm gives 150 lines.
    options.leftMm = 25.4;
    options.topMm = 12.7;
    options.widthMm = 10.0;  // 118.11 pixels
    options.heightMm = 0.1;  // 1.18 lines
    ScanWindow window;
    std::string error;
    ASSERT_TRUE(ComputeWindow(options, window, error)) << error;
    EXPECT_EQ(window.offsetX, 300);
    EXPECT_EQ(window.offsetY, 150);
    EXPECT_EQ(window.width, 118);
    EXPECT_EQ(window.lines, 1);
    // Only the left edge given: the rest of the width.
    options.widthMm = -1.0;
    // A negative width counts as not given. The left edge of 300 pixels is still set from above,
    // so 3632 - 300 = 3332 pixels remain.
    ASSERT_TRUE(ComputeWindow(options, window, error)) << error;
    EXPECT_EQ(window.width, 3632 - 300);
    // The whole width to the last pixel fits; one pixel more does not.
    options.leftMm = 0.0;
    // This is about 307.509 mm, slightly more than the 307.5 mm that messages show. The limit must
    // hold in pixels, since a check against the rounded figure would refuse the full width.
    options.widthMm = 3632 * 25.4 / 300;
    ASSERT_TRUE(ComputeWindow(options, window, error)) << error;
    EXPECT_EQ(window.width, 3632);
    options.widthMm = 3633 * 25.4 / 300;
    EXPECT_FALSE(ComputeWindow(options, window, error));
}

TEST(FrontendOptions, RefusesAreasOutsideTheScanArea) {
    // A negative size means not given. In the second row 100 and 210 mm would each fit alone, but
    // their sum of 310 does not. A top edge of exactly 297 mm is refused too, as no line is left
    // below it. 0.01 mm is 0.12 pixel at 300 dpi, which rounds to none.
    const struct {
        double left, top, width, height;
        const char* message;
    } cases[] = {
        {310.0, 0.0, -1.0, -1.0, "invalid scan area: -l 310.0 mm is beyond the scan width of 307.5 mm"},
        {100.0, 0.0, 210.0, -1.0, "invalid scan area: -l + -x exceed the scan width of 307.5 mm"},
        {0.0, 297.0, -1.0, -1.0, "invalid scan area: -t 297.0 mm is beyond the scan length of 297.0 mm"},
        {0.0, 100.0, -1.0, 200.0, "invalid scan area: -t + -y exceed the scan length of 297.0 mm"},
        {0.0, 0.0, 0.01, -1.0, "invalid scan area: less than one pixel at 300 dpi"},
    };
    for (const auto& c : cases) {
        // The resolution stays at its default, which the last row's message shows to be 300 dpi.
        Options options;
        options.leftMm = c.left;
        options.topMm = c.top;
        options.widthMm = c.width;
        options.heightMm = c.height;
        ScanWindow window;
        std::string error;
        EXPECT_FALSE(ComputeWindow(options, window, error)) << c.message;
        EXPECT_EQ(error, c.message);
    }
}

TEST(FrontendProgress, ShowsPercentLinesAndTimeLeft) {
    // With no line done there is no rate to reckon from, so the time left is shown as dashes.
    EXPECT_EQ(FormatProgress(0, 200, 0.0),
              "[                              ]   0%  0/200 lines  --:-- left");
    // Half the lines in 30 s: 30 s left.
    EXPECT_EQ(FormatProgress(100, 200, 30.0),
              "[###############               ]  50%  100/200 lines  0:30 left");
    // 20 lines in 50 s leave 2980 lines, or 7450 s, which is 2:04:10; hours appear only when
    // needed. The 0.67 percent is cut to 0, not rounded up to 1.
    EXPECT_EQ(FormatProgress(20, 3000, 50.0),
              "[                              ]   0%  20/3000 lines  2:04:10 left");
    // Once all lines are done, the time is the 61 s elapsed instead of an estimate.
    EXPECT_EQ(FormatProgress(200, 200, 61.0),
              "[##############################] 100%  200/200 lines  done in 1:01");
}

}  // namespace
