/* The public header is valid C; the twelve exports link from the shared library. */
#include "TRQScanSDK.h"

static int32_t progress(uint32_t value, uint16_t total) {
    return value <= total;
}

int main(void) {
    TRQScanProgressFn fn = progress;
    int32_t (*exports[])(void) = {LoadDriver, FreeDriver, _Open, _Close, CarriageHome, StopScan};
    (void)exports;
    (void)GetKeyStatus;
    (void)SetParameter;
    (void)GetParameter;
    (void)StartScan;
    (void)ReadScanData;
    if (fn(1, 100) != 1) {
        return 1;
    }
    /* Without a scanner: code 1 succeeds, any other code fails. */
    if (TestEntry(2) != 0 || TestEntry(1) != 1) {
        return 2;
    }
    return 0;
}
