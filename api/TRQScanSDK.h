/* TRQScanSDK: driver library for the TRQ USB flatbed scanner.
 * The twelve exported functions. Valid C and C++. Every function returns
 * 1 for success and 0 for failure unless its comment says otherwise. */
#ifndef TRQSCANSDK_H
#define TRQSCANSDK_H

#include <stdint.h>

#if defined(_WIN32)
#define TRQSCAN_API
#else
#define TRQSCAN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Progress function: progress in percent of the current ReadScanData request,
 * total is always 100. Returning 0 aborts the scan. */
typedef int32_t (*TRQScanProgressFn)(uint32_t progress, uint16_t total);

/* Pixel types for SetParameter. */
enum {
    TRQSCAN_COLOR24 = 0,
    TRQSCAN_GRAY8 = 1,
    TRQSCAN_COLOR48 = 3,
    TRQSCAN_GRAY16 = 4
};

/* Claims the scanner for this library instance (system-wide lock). */
TRQSCAN_API int32_t LoadDriver(void);
/* Releases the claim. Always 1. */
TRQSCAN_API int32_t FreeDriver(void);
/* Opens the scanner and initialises its controller. */
TRQSCAN_API int32_t _Open(void);
/* Closes the scanner. Always 1. */
TRQSCAN_API int32_t _Close(void);
/* Reads the front-panel button event code into *key (unchanged when no event).
 * Returns 0 with *key = 0xFF when the scanner is claimed by a library instance. */
TRQSCAN_API int32_t GetKeyStatus(uint8_t *key);
/* Returns the carriage to its home position. 1 whenever the scanner could be opened. */
TRQSCAN_API int32_t CarriageHome(void);
/* Describes the next scan: pixel type, dpi, window offset and size in pixels, lines. */
TRQSCAN_API int32_t SetParameter(int32_t type, int32_t resolution, int32_t offsetX,
                                 int32_t offsetY, int32_t width, int32_t lines);
/* Reports resolution, width, bytes per delivered line, lines and lines per read. */
TRQSCAN_API int32_t GetParameter(int32_t *resolution, int32_t *width, int32_t *bytesPerLine,
                                 int32_t *lines, int32_t *linesPerRead);
/* Calibrates and starts the scan; progress may be NULL. */
TRQSCAN_API int32_t StartScan(TRQScanProgressFn progress);
/* Ends the scan, parks the carriage and closes the scanner. */
TRQSCAN_API int32_t StopScan(void);
/* Delivers count lines into buffer; order 1 reverses the channels of colour pixels. */
TRQSCAN_API int32_t ReadScanData(uint8_t *buffer, int32_t count, int32_t *linesRead,
                                 uint8_t order);
/* Device test: 1 for code 1, 0 for any other code. */
TRQSCAN_API int32_t TestEntry(int32_t code);

#ifdef __cplusplus
}
#endif

#endif /* TRQSCANSDK_H */
