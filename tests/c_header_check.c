/* The public header is valid C; the twelve exports link from the shared library;
 * its macros hold what the library does. */
#include <stdio.h>

#include "TRQScanSDK.h"

#if !defined(TRQSCAN_API_VERSION) || \
    TRQSCAN_API_VERSION != ((TRQSCAN_VERSION_MAJOR << 16) | (TRQSCAN_VERSION_MINOR << 8) | TRQSCAN_VERSION_PATCH)
#error "TRQSCAN_API_VERSION is not the project's version"
#endif

static int32_t progress(uint32_t value, uint16_t total) {
    return value <= total;
}

/* The widest window and the farthest top of each resolution are accepted, one
 * pixel more is refused, and GetParameter reports the refused values. */
static int check_window_limits(void) {
    static const int32_t resolutions[] = TRQSCAN_RESOLUTIONS;
    size_t i;
    for (i = 0; i < sizeof resolutions / sizeof resolutions[0]; ++i) {
        const int32_t dpi = resolutions[i];
        const int32_t width = TRQSCAN_USABLE_WIDTH(dpi);
        const int32_t top = TRQSCAN_LAST_TOP(dpi);
        int32_t r = 0, w = 0, bytes = 0, lines = 0, perRead = 0;
        const int widths = width > 0 && SetParameter(TRQSCAN_GRAY8, dpi, 0, 0, width, 4) &&
                           !SetParameter(TRQSCAN_GRAY8, dpi, 0, 0, width + 1, 4) &&
                           !SetParameter(TRQSCAN_GRAY8, dpi, 1, 0, width, 4);
        const int tops = top > 0 && SetParameter(TRQSCAN_COLOR48, dpi, 0, top, 8, 4) &&
                         !SetParameter(TRQSCAN_COLOR48, dpi, 0, top + 1, 8, 4);
        const int echo = SetParameter(TRQSCAN_COLOR48, dpi, 0, 0, 8, 4) &&
                         !SetParameter(TRQSCAN_COLOR48, dpi, 1, 0, width, 9) &&
                         GetParameter(&r, &w, &bytes, &lines, &perRead) && r == dpi && w == width &&
                         bytes == 6 * width && lines == 9;
        if (!widths || !tops || !echo) {
            printf("%d dpi: width %d, top %d, echo %d\n", (int)dpi, widths, tops, echo);
            return 0;
        }
    }
    /* Any other resolution has no window, and one below 200 is refused. */
    return TRQSCAN_USABLE_WIDTH(250) == 0 && TRQSCAN_LAST_TOP(400) == 0 &&
           !SetParameter(TRQSCAN_GRAY8, 199, 0, 0, 8, 4) && SetParameter(TRQSCAN_GRAY8, 250, 0, 0, 8, 4);
}

int main(void) {
    TRQScanProgressFn fn = progress;
    int32_t (*exports[])(void) = {LoadDriver, FreeDriver, _Open, _Close, CarriageHome, StopScan};
    (void)exports;
    (void)GetKeyStatus;
    (void)StartScan;
    (void)ReadScanData;
    if (fn(1, 100) != 1) {
        return 1;
    }
    /* Without a scanner: code 1 succeeds, any other code fails. */
    if (TestEntry(2) != 0 || TestEntry(1) != 1) {
        return 2;
    }
    if (!check_window_limits()) {
        return 3;
    }
    return 0;
}
