// The data source's pieces that need no scanner: the scan window a frame
// gives, the settings dialog's values, and the dialogs' procedures on
// message-only windows (no display under Wine).
#include <gtest/gtest.h>

#include <windows.h>

#include "capabilities.h"
#include "progress_window.h"
#include "resource.h"
#include "scan_area.h"
#include "settings.h"
#include "ui.h"

namespace {

// Turns scanner settings into a concrete scan request and checks the paths that feed them: a frame
// in millimetres, a capability set in TWAIN units, and text typed into the settings dialog.
// RequestFor reads a Settings and fills a ScanRequest with pixel offsets and an ImageFacts with
// the depth, while SetCap and ApplyValues write into Settings and must leave it alone when they
// refuse a value. The last two tests drive the windows purely by messages, so what matters there
// is whether a message is sent or only queued.
TEST(TwainSettings, FrameInMillimetresRoundsAsTrqscan) {
    // trqscan -l 20 -t 30 -x 10 -y 5 at each resolution.
    struct Case {
        // Each length is rounded on its own, not taken from rounded edges. At 600 dpi the left
        // edge is 472.44, so 472, and the 10 mm width is 236.22, so 236; subtracting the rounded
        // edges 709 and 472 would give 237.
        std::int32_t dpi, offsetX, offsetY, width, lines;
    } cases[] = {{200, 157, 236, 79, 39}, {300, 236, 354, 118, 59}, {600, 472, 709, 236, 118}};
    for (const Case& c : cases) {
        Settings settings;
        settings.resolution = c.dpi;
        // The order is left, top, right, bottom, so the right edge is 20 + 10 and the bottom edge
        // 30 + 5.
        settings.frame = FrameMm{20.0, 30.0, 30.0, 35.0};
        ScanRequest request;
        ImageFacts facts;
        ASSERT_TRUE(RequestFor(settings, request, facts)) << c.dpi;
        EXPECT_EQ(request.offsetX, c.offsetX) << c.dpi;
        EXPECT_EQ(request.offsetY, c.offsetY) << c.dpi;
        EXPECT_EQ(request.width, c.width) << c.dpi;
        EXPECT_EQ(request.lines, c.lines) << c.dpi;
        EXPECT_EQ(request.pixelType, TRQSCAN_COLOR24);
    }
}

TEST(TwainSettings, DefaultFrameFitsEveryResolution) {
    Settings settings;
    for (std::int32_t dpi : {200, 300, 600, 1200, 2400}) {
        settings.resolution = dpi;
        ScanRequest request;
        ImageFacts facts;
        ASSERT_TRUE(RequestFor(settings, request, facts)) << dpi;
        // Offset and width are rounded apart, so their sum could run a pixel past the usable
        // width; this holds it inside at each listed resolution.
        EXPECT_LE(request.offsetX + request.width, UsableWidthPixels(dpi)) << dpi;
        EXPECT_EQ(request.lines, MaxLines(dpi)) << dpi;
    }
}

TEST(TwainSettings, NativeAndBmpCarryEightBits) {
    struct Case {
        std::uint16_t mech, format;
        int depth;
        // The settings ask for 16-bit grey in each row. Native transfer and BMP files drop to 8
        // bits, but a memory transfer keeps 16 even with BMP set, because no file is written.
        std::int32_t pixelType;
    } cases[] = {{TWSX_NATIVE, TWFF_BMP, 8, TRQSCAN_GRAY8}, {TWSX_MEMORY, TWFF_BMP, 16, TRQSCAN_GRAY16},
                 {TWSX_FILE, TWFF_BMP, 8, TRQSCAN_GRAY8}, {TWSX_FILE, TWFF_PNG, 16, TRQSCAN_GRAY16}};
    for (const Case& c : cases) {
        Settings settings;
        settings.pixelType = TWPT_GRAY;
        settings.sixteenBit = true;
        settings.xferMech = c.mech;
        settings.fileFormat = c.format;
        ScanRequest request;
        ImageFacts facts;
        ASSERT_TRUE(RequestFor(settings, request, facts));
        EXPECT_EQ(facts.depth, c.depth) << c.mech << " " << c.format;
        EXPECT_EQ(request.pixelType, c.pixelType) << c.mech << " " << c.format;
    }
}

TEST(TwainCapabilities, ResolutionInCentimetresSnapsToTheDeviceList) {
    Settings settings;
    settings.units = TWUN_CENTIMETERS;
    CapContext context;
    std::uint16_t condition = 0;
    // 600 dpi is about 236.22 dots per centimetre, which 16.16 fixed point cannot hold exactly, so
    // the value converted back has to snap to the listed 600.
    EXPECT_EQ(SetCap(ICAP_XRESOLUTION, Fix32Bits(ToFix32(600 / 2.54)), settings, context, &condition), TWRC_SUCCESS);
    EXPECT_EQ(settings.resolution, 600);
    // 250 dpi lies between the listed 200 and 300 and is refused, so snapping absorbs rounding
    // error only and does not pick the nearest entry.
    EXPECT_EQ(SetCap(ICAP_YRESOLUTION, Fix32Bits(ToFix32(250 / 2.54)), settings, context, &condition), TWRC_FAILURE);
    EXPECT_EQ(condition, TWCC_BADVALUE);
    EXPECT_EQ(settings.resolution, 600);
}

TEST(TwainDialog, ValuesTakeTheChoiceOrLeaveTheSettings) {
    Settings base;
    DialogValues values = ValuesFrom(base);
    EXPECT_EQ(values.mode, 0);
    EXPECT_EQ(values.resolution, 1);  // 300 dpi
    EXPECT_EQ(values.left, "0.00");

    values.mode = 1;
    values.depth = 1;
    values.resolution = 2;
    values.left = "20";
    values.top = "30.5";
    values.width = "10";
    values.height = "5";
    // Bottom is stored as top plus height, 30.5 + 5 = 35.5, and the way back subtracts again and
    // prints two decimals, "5.00".
    Settings chosen = base;
    ASSERT_TRUE(ApplyValues(values, chosen));
    EXPECT_EQ(chosen.pixelType, TWPT_GRAY);
    EXPECT_TRUE(chosen.sixteenBit);
    EXPECT_EQ(chosen.resolution, 600);
    EXPECT_DOUBLE_EQ(chosen.frame.left, 20.0);
    EXPECT_DOUBLE_EQ(chosen.frame.bottom, 35.5);
    EXPECT_EQ(ValuesFrom(chosen).height, "5.00");

    struct Bad {
        const char* left;
        const char* width;
        int resolution;
    } bad[] = {{"x", "10", 1}, {"", "10", 1}, {"-1", "10", 1}, {"5", "0", 1}, {"5", "10mm", 1},
               {"300", "20", 1} /* past the bed's edge */, {"5", "10", 5}, {"5", "10", -1}};
    for (const Bad& b : bad) {
        // Top and height stay valid from the accepted values, so each row fails only through the
        // fields it replaces.
        DialogValues wrong = values;
        wrong.left = b.left;
        wrong.width = b.width;
        wrong.resolution = b.resolution;
        Settings untouched = base;
        EXPECT_FALSE(ApplyValues(wrong, untouched)) << b.left << " " << b.width << " " << b.resolution;
        EXPECT_EQ(untouched.resolution, base.resolution);
        // Index 1 is 300 dpi, the same as the base, so in those rows a partial write would show
        // only here: the values ask for grey while the base is colour.
        EXPECT_EQ(untouched.pixelType, base.pixelType);
    }
}

TEST(TwainDialog, SettingsDialogAnswersItsButtons) {
    Settings settings;
    int scans = 0, closes = 0;
    SettingsDialog dialog(settings, [&] { ++scans; }, [&] { ++closes; });
    ASSERT_TRUE(dialog.Create(nullptr, true));
    HWND window = dialog.Window();
    SendMessageW(window, WM_COMMAND, IDCANCEL, 0);
    EXPECT_EQ(closes, 1);
    SendMessageW(window, WM_CLOSE, 0, 0);
    // The second count shows that the first close request only ran the callback; the window lives
    // on until Destroy.
    EXPECT_EQ(closes, 2);
    // Without its controls the dialog holds no valid area: Scan is refused.
    SendMessageW(window, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(scans, 0);
    dialog.Destroy();
    EXPECT_FALSE(IsWindow(window));
}

TEST(TwainDialog, ProgressCancelArrivesThroughUpdate) {
    ProgressWindow progress;
    ASSERT_TRUE(progress.Create(nullptr));
    HWND window = progress.Window();
    EXPECT_EQ(FindProgressWindow(), window);
    progress.Update(10, 100);
    EXPECT_FALSE(progress.Cancelled());
    // Posting leaves the message in the thread's queue, whereas SendMessageW would run the window
    // procedure at once. Update has to dispatch the queue for a click to be noticed during a scan.
    PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    EXPECT_FALSE(progress.Cancelled());  // posted, not yet handled
    progress.Update(20, 100);
    EXPECT_TRUE(progress.Cancelled());
    progress.Destroy();
    EXPECT_EQ(FindProgressWindow(), nullptr);
}

}  // namespace
