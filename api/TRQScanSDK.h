/* TRQScanSDK: driver library for the TRQ USB flatbed scanner.
 * The twelve exported functions. Valid C and C++. Every function returns
 * 1 for success and 0 for failure unless its comment says otherwise. */
#ifndef TRQSCANSDK_H
#define TRQSCANSDK_H

#include <stdint.h>

/* The interface's version, (major << 16) | (minor << 8) | patch of the library
 * release that declares it: 0x000100 is 0.1.0. For compile-time tests:
 * #if defined(TRQSCAN_API_VERSION) && TRQSCAN_API_VERSION >= 0x000100 */
#define TRQSCAN_API_VERSION 0x000100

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

/* Pixel types for SetParameter, and the layout ReadScanData delivers them in:
 * each line is width pixels, with no padding (bytesPerLine = width x 3, 1, 6
 * or 2). Colour pixels are red, green, blue with order 0; any other order
 * reverses them to blue, green, red. Order does nothing to grey pixels. 16-bit
 * samples are delivered low byte first, on every platform. */
enum {
    TRQSCAN_COLOR24 = 0,
    TRQSCAN_GRAY8 = 1,
    TRQSCAN_COLOR48 = 3,
    TRQSCAN_GRAY16 = 4
};

/* The resolutions that scan, in dpi, as an initialiser:
 * static const int32_t dpis[] = TRQSCAN_RESOLUTIONS; */
#define TRQSCAN_RESOLUTIONS {200, 300, 600, 1200, 2400}

/* The window at each resolution that scans, in pixels (0 at any other):
 * offsetX + width at most TRQSCAN_USABLE_WIDTH, the usable part of the sensor
 * line (about 307.5 mm); offsetY at most TRQSCAN_LAST_TOP, the farthest top
 * that the scan's 16-bit start offset reaches. SetParameter asks only that
 * lines be 1 or more. */
#define TRQSCAN_USABLE_WIDTH(dpi)                                                  \
    ((dpi) == 200 ? 2422 : (dpi) == 300 ? 3632 : (dpi) == 600 ? 7265 :           \
     (dpi) == 1200 ? 14531 : (dpi) == 2400 ? 29064 : 0)
#define TRQSCAN_LAST_TOP(dpi)                                                      \
    ((dpi) == 200 ? 5392 : (dpi) == 300 ? 8084 : (dpi) == 600 ? 8021 :           \
     (dpi) == 1200 ? 16069 : (dpi) == 2400 ? 32767 : 0)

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
/* Describes the next scan: pixel type, dpi, window offset and size in pixels
 * from the usable area's top-left corner, lines. Returns 0 for an unknown
 * type, a resolution from 0 to 199, an empty window or a negative offset, or
 * a window beyond TRQSCAN_USABLE_WIDTH or TRQSCAN_LAST_TOP. Other resolutions
 * (250, 400, 9600, negative ones) are accepted, but StartScan refuses them:
 * only TRQSCAN_RESOLUTIONS scan. A rejected call still stores what it was given:
 * GetParameter then reports the rejected resolution, width and lines (its
 * bytesPerLine and linesPerRead may come from an earlier call's type or
 * resolution), and StartScan refuses until a SetParameter is accepted. */
TRQSCAN_API int32_t TRQSCAN_CALL SetParameter(int32_t type, int32_t resolution,
                                              int32_t offsetX, int32_t offsetY, int32_t width,
                                              int32_t lines);
/* Reports resolution, width, bytes per delivered line, lines and lines per read
 * (the lines of one chunk). 0 until a SetParameter stored a pixel type and a
 * resolution, or for a null pointer. */
TRQSCAN_API int32_t TRQSCAN_CALL GetParameter(int32_t *resolution, int32_t *width,
                                              int32_t *bytesPerLine, int32_t *lines,
                                              int32_t *linesPerRead);
/* Calibrates and starts the scan; progress may be NULL. Each scan set-up
 * (several per StartScan, the calibration's included) prints one line on the
 * process's standard output, " TG Line period TICKS , MS" with the line period
 * in controller ticks and milliseconds. The environment variable
 * TRQSCAN_SETUP_LINE, read at each set-up, moves it: "stderr" to standard
 * error, "off" nowhere; any other value keeps standard output. A host that
 * writes its image to standard output sets it first. */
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
