/* A host application as hosts are written: it loads the shared library at
 * run time, finds the exports by name, scans the simulated scanner and then
 * leaves in the way its argument names. Exit status 0 when every call it
 * checks succeeded; a small distinct code names the first call that failed.
 *   host_exit MODE [LINES]
 * MODE: stop-close | stop-noclose | abort | midscan | midscan-close |
 *       midscan-exit | loaddriver-midscan; LINES: the page length, 300 unless given. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "TRQScanSDK.h"

#include "host_library.h"

/* Calls the library only through pointers that main fills by export name before the first call.
   Control then runs in a fixed order: set the parameters, read back the line and chunk sizes,
   allocate one buffer from them, start the scan and read chunk by chunk. The mode decides where
   that sequence is cut: after one read for the midscan modes, at the second read for abort, after
   the last line otherwise. The progress function and main share g_chunksSeen, which proves that
   the abort was really asked for. */
enum {
    kUsage = 2,
    kNotLoaded = 3,
    kNoExport = 4,
    kSetParameter = 5,
    kGetParameter = 6,
    kScanTooSmall = 7,
    kStartScan = 8,
    kReadScanData = 9,
    kStopScan = 10,
    kFreeDriver = 11,
    kUnload = 12,
    kLoadDriver = 13,
    kNoMemory = 14,
    kNoAbort = 15
};

/* 300 dpi colour, 100 pixels wide: 300 lines take several chunks of linesPerRead. */
enum { kResolution = 300, kWidth = 100, kDefaultLines = 300 };

/* The casts in OpenLibrary are unchecked, so these types must match the exports' signatures
   exactly; a mismatch is undefined behaviour at the call. */
typedef int32_t (*VoidFn)(void);
typedef int32_t (*SetParameterFn)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
typedef int32_t (*GetParameterFn)(int32_t*, int32_t*, int32_t*, int32_t*, int32_t*);
typedef int32_t (*StartScanFn)(TRQScanProgressFn);
typedef int32_t (*ReadScanDataFn)(uint8_t*, int32_t, int32_t*, uint8_t);

static VoidFn g_loadDriver;
static VoidFn g_freeDriver;
static SetParameterFn g_setParameter;
static GetParameterFn g_getParameter;
static StartScanFn g_startScan;
static VoidFn g_stopScan;
static ReadScanDataFn g_readScanData;

/* Returns 1 even when an export was not found; main tests the pointers itself, so that the two
   failures get separate exit codes. */
static int OpenLibrary(void) {
    if (!LoadLibraryFile()) {
        return 0;
    }
    g_loadDriver = (VoidFn)FindExport("LoadDriver");
    g_freeDriver = (VoidFn)FindExport("FreeDriver");
    g_setParameter = (SetParameterFn)FindExport("SetParameter");
    g_getParameter = (GetParameterFn)FindExport("GetParameter");
    g_startScan = (StartScanFn)FindExport("StartScan");
    g_stopScan = (VoidFn)FindExport("StopScan");
    g_readScanData = (ReadScanDataFn)FindExport("ReadScanData");
    return 1;
}

/* Aborts once the first chunk has been delivered. */
static int g_chunksSeen;
/* Progress 0 returns 1 and the scan goes on; the first value above 0 raises the count and returns
   0. The count never falls, so every later call returns 0 too. */
static int32_t AbortAfterFirstChunk(uint32_t progress, uint16_t total) {
    (void)total;
    if (progress > 0) {
        ++g_chunksSeen;
    }
    return g_chunksSeen == 0 ? 1 : 0;
}

static int Fail(int code, const char* what) {
    fprintf(stderr, "host_exit: %s failed\n", what);
    return code;
}

int main(int argc, char** argv) {
    const char* mode = argc >= 2 ? argv[1] : "";
    const int32_t pageLines = argc >= 3 ? (int32_t)atoi(argv[2]) : kDefaultLines;
    const int stop = strcmp(mode, "stop-close") == 0 || strcmp(mode, "stop-noclose") == 0;
    const int abortMode = strcmp(mode, "abort") == 0;
    /* These four modes share the early break from the read loop; main compares the name again
       where they differ. */
    const int midscan = strcmp(mode, "midscan") == 0 || strcmp(mode, "midscan-close") == 0 ||
                        strcmp(mode, "midscan-exit") == 0 ||
                        strcmp(mode, "loaddriver-midscan") == 0;
    if (!stop && !abortMode && !midscan) {
        fprintf(stderr, "usage: host_exit stop-close|stop-noclose|abort|midscan|midscan-close|"
                        "midscan-exit|loaddriver-midscan [LINES]\n");
        return kUsage;
    }
    if (!OpenLibrary()) {
        return Fail(kNotLoaded, "loading the library");
    }
    if (!g_loadDriver || !g_freeDriver || !g_setParameter || !g_getParameter || !g_startScan ||
        !g_stopScan || !g_readScanData) {
        return Fail(kNoExport, "finding the exports");
    }
    if (strcmp(mode, "loaddriver-midscan") == 0 && g_loadDriver() != 1) {
        return Fail(kLoadDriver, "LoadDriver");
    }

    if (g_setParameter(TRQSCAN_COLOR24, kResolution, 0, 0, kWidth, pageLines) != 1) {
        return Fail(kSetParameter, "SetParameter");
    }
    int32_t resolution = 0, width = 0, bytesPerLine = 0, lines = 0, linesPerRead = 0;
    /* Both sizes must be positive: they size the buffer, and a linesPerRead of 0 would keep the
       read loop from advancing. */
    if (g_getParameter(&resolution, &width, &bytesPerLine, &lines, &linesPerRead) != 1 ||
        bytesPerLine <= 0 || linesPerRead <= 0) {
        return Fail(kGetParameter, "GetParameter");
    }
    printf("host_exit: %s, %d lines of %d bytes, %d per read\n", mode, (int)lines,
           (int)bytesPerLine, (int)linesPerRead);
    /* Flushed now, so that the line is not lost if the process later dies abnormally. */
    fflush(stdout);
    /* With a single chunk the midscan modes would have read the whole page, and abort would have
       no second read. */
    if (linesPerRead >= lines) {
        return Fail(kScanTooSmall, "a scan of several chunks");
    }
    uint8_t* buffer = (uint8_t*)malloc((size_t)linesPerRead * (size_t)bytesPerLine);
    if (!buffer) {
        return Fail(kNoMemory, "allocating the line buffer");
    }
    if (g_startScan(abortMode ? AbortAfterFirstChunk : NULL) != 1) {
        return Fail(kStartScan, "StartScan");
    }

    int32_t done = 0;
    while (done < lines) {
        /* The last chunk may be shorter: 300 lines at 64 per read would give four reads of 64 and
           one of 44. */
        const int32_t count = lines - done < linesPerRead ? lines - done : linesPerRead;
        int32_t read = 0;
        const int32_t ok = g_readScanData(buffer, count, &read, 0);
        /* On the first read done is still 0, so even in abort mode that read must pass the check
           below. */
        if (abortMode && done > 0) {
            /* The read after the abort: its result is not checked. */
            break;
        }
        if (ok != 1 || read != count) {
            return Fail(kReadScanData, "ReadScanData");
        }
        done += count;
        if (midscan) {
            break;
        }
    }
    free(buffer);
    /* Without this check the mode would pass even if the progress function never saw a value above
       0. */
    if (abortMode && g_chunksSeen == 0) {
        return Fail(kNoAbort, "the progress function's abort");
    }

    /* Leaves with the scan still open: neither StopScan nor FreeDriver is called on this path. */
    if (midscan) {
        if (strcmp(mode, "midscan-exit") == 0) {
            exit(0);
        }
        if (strcmp(mode, "midscan-close") == 0 && !UnloadLibrary()) {
            return Fail(kUnload, "unloading the library");
        }
        return 0;
    }
    /* Abort mode arrives here as well, so StopScan must return 1 after a cancelled scan too. */
    if (g_stopScan() != 1) {
        return Fail(kStopScan, "StopScan");
    }
    if (g_freeDriver() != 1) {
        return Fail(kFreeDriver, "FreeDriver");
    }
    if (strcmp(mode, "stop-close") == 0 && !UnloadLibrary()) {
        return Fail(kUnload, "unloading the library");
    }
    return 0;
}
