/* TRQScanSDK: driver library for the TRQ USB flatbed scanner.
 * The twelve exported functions. Valid C and C++. Every function returns
 * 1 for success and 0 for failure unless its comment says otherwise. */
#ifndef TRQSCANSDK_H
#define TRQSCANSDK_H

#include <stdint.h>

/* On Windows a consumer imports the functions from the DLL. The library's own
 * sources and programs linked with the static library define TRQSCAN_STATIC:
 * the DLL's exports come from TRQScanSDK.def. The calls use the C convention. */
#if defined(_WIN32)
#if defined(TRQSCAN_STATIC)
#define TRQSCAN_API
#else
#define TRQSCAN_API __declspec(dllimport)
#endif
#define TRQSCAN_CALL __cdecl
#else
#define TRQSCAN_API __attribute__((visibility("default")))
#define TRQSCAN_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Threads and the order of calls.
 *
 * A scan runs from a StartScan that returned 1 until StopScan. From the first
 * ReadScanData the library reads the scanner on a thread of its own; while a
 * scan runs, the library alone uses the device:
 *  - ReadScanData, GetParameter and StopScan are the calls of a scan.
 *  - _Open, _Close, CarriageHome and TestEntry return 0 without touching the
 *    scanner; GetKeyStatus returns 0 with *key = 0xFF, as if the scanner were
 *    claimed.
 *  - SetParameter returns 0 and stores nothing while the library's thread
 *    reads; no scan starts until a later SetParameter is accepted. StartScan
 *    ends the scan in progress and starts anew.
 * The functions may be called from any thread. One runs at a time: the calls
 * of a scan and SetParameter, LoadDriver and FreeDriver wait for a call that
 * runs on another thread; the calls that would touch the scanner do not wait,
 * they answer as during a scan. From inside the progress function only
 * GetParameter, GetKeyStatus (0xFF), LoadDriver and FreeDriver do anything.
 *
 * StartScan returns 0 before touching the scanner unless the last SetParameter
 * was accepted, and while another process scans: from StartScan to StopScan a
 * scan holds a machine-wide scan claim of its own. LoadDriver's claim is a
 * separate marker that only GetKeyStatus consults.
 *
 * Unloading the library, or leaving the process, in mid-scan is safe: the scan
 * is aborted, its thread ended and the temporary file deleted. */

/* Progress function: progress in percent of the current ReadScanData request,
 * total is always 100. Returning 0 aborts the scan. It is called on the thread
 * that called ReadScanData: on entry with 0, after lines are copied, and, while
 * ReadScanData waits for the scanner, about once a second with the unchanged
 * percentage, so that the host can abort a scan whose scanner stopped
 * answering. */
typedef int32_t (TRQSCAN_CALL *TRQScanProgressFn)(uint32_t progress, uint16_t total);

/* Pixel types for SetParameter. */
enum {
    TRQSCAN_COLOR24 = 0,
    TRQSCAN_GRAY8 = 1,
    TRQSCAN_COLOR48 = 3,
    TRQSCAN_GRAY16 = 4
};

/* Claims the scanner for this library instance (system-wide lock). */
TRQSCAN_API int32_t TRQSCAN_CALL LoadDriver(void);
/* Releases the claim. Always 1. */
TRQSCAN_API int32_t TRQSCAN_CALL FreeDriver(void);
/* Opens the scanner and initialises its controller. */
TRQSCAN_API int32_t TRQSCAN_CALL _Open(void);
/* Closes the scanner. Always 1. */
TRQSCAN_API int32_t TRQSCAN_CALL _Close(void);
/* Reads the front-panel button event code into *key (unchanged when no event).
 * Returns 0 with *key = 0xFF when the scanner is claimed by a library instance
 * or a scan runs; 0 for a null key. */
TRQSCAN_API int32_t TRQSCAN_CALL GetKeyStatus(uint8_t *key);
/* Returns the carriage to its home position. 1 whenever the scanner could be opened. */
TRQSCAN_API int32_t TRQSCAN_CALL CarriageHome(void);
/* Describes the next scan: pixel type, dpi, window offset and size in pixels,
 * lines. The window must lie on the bed and inside the sensor line. */
TRQSCAN_API int32_t TRQSCAN_CALL SetParameter(int32_t type, int32_t resolution,
                                              int32_t offsetX, int32_t offsetY, int32_t width,
                                              int32_t lines);
/* Reports resolution, width, bytes per delivered line, lines and lines per read. */
TRQSCAN_API int32_t TRQSCAN_CALL GetParameter(int32_t *resolution, int32_t *width,
                                              int32_t *bytesPerLine, int32_t *lines,
                                              int32_t *linesPerRead);
/* Calibrates and starts the scan; progress may be NULL. */
TRQSCAN_API int32_t TRQSCAN_CALL StartScan(TRQScanProgressFn progress);
/* Ends the scan, parks the carriage and closes the scanner. 0 when the read-out
 * could not be ended; a park that fails does not fail it (the next StartScan
 * brings the carriage home first). */
TRQSCAN_API int32_t TRQSCAN_CALL StopScan(void);
/* Delivers count lines into buffer; order 1 reverses the channels of colour
 * pixels. Any count of 0 or more may be asked for: lines of a chunk that a
 * smaller request left are delivered first by the next call, so every line of
 * the page arrives once, in order. A negative count, a call outside a scan,
 * and a scan whose scanner failed before all lines arrived return 0 (then
 * *linesRead holds the lines that did arrive in this call). */
TRQSCAN_API int32_t TRQSCAN_CALL ReadScanData(uint8_t *buffer, int32_t count,
                                              int32_t *linesRead, uint8_t order);
/* Device test: 1 for code 1, 0 for any other code. */
TRQSCAN_API int32_t TRQSCAN_CALL TestEntry(int32_t code);

#ifdef __cplusplus
}
#endif

#endif /* TRQSCANSDK_H */
