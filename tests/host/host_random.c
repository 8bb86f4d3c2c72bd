/* A careless host: it loads the shared library at run time and calls every
 * export at random, with good and bad arguments, from two threads and from
 * inside the progress function, then leaves at a random moment. Whatever came
 * before, a scan set up afresh must then deliver all its lines.
 *   host_random SEED
 * Exit status 0 when every promise it checks held; a small distinct code names
 * the first that did not. */
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "TRQScanSDK.h"

#include "host_library.h"

#if defined(_WIN32)
typedef HANDLE ThreadHandle;
#else
#include <pthread.h>
typedef pthread_t ThreadHandle;
#endif

enum {
    kUsage = 2,
    kNotLoaded = 3,
    kNoExport = 4,
    kNoThread = 5,
    kBrokenPromise = 6,
    kFinalSetParameter = 7,
    kFinalStartScan = 8,
    kFinalRead = 9,
    kFinalStopScan = 10,
    kUnload = 11
};

typedef int32_t (*VoidFn)(void);
typedef int32_t (*KeyFn)(uint8_t*);
typedef int32_t (*SetParameterFn)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
typedef int32_t (*GetParameterFn)(int32_t*, int32_t*, int32_t*, int32_t*, int32_t*);
typedef int32_t (*StartScanFn)(TRQScanProgressFn);
typedef int32_t (*ReadScanDataFn)(uint8_t*, int32_t, int32_t*, uint8_t);
typedef int32_t (*TestEntryFn)(int32_t);

static VoidFn g_loadDriver, g_freeDriver, g_open, g_close, g_carriageHome, g_stopScan;
static KeyFn g_getKeyStatus;
static SetParameterFn g_setParameter;
static GetParameterFn g_getParameter;
static StartScanFn g_startScan;
static ReadScanDataFn g_readScanData;
static TestEntryFn g_testEntry;

/* Each thread draws from a generator of its own. */
typedef struct {
    uint32_t state;
} Random;

static uint32_t Draw(Random* random, uint32_t below) {
    random->state = random->state * 1664525u + 1013904223u;
    return (random->state >> 8) % below;
}

/* The first promise that failed, for the exit status and the message; both
 * threads check promises. */
static _Atomic(const char*) g_broken;

static void Promise(int held, const char* what) {
    const char* none = NULL;
    if (!held) {
        atomic_compare_exchange_strong(&g_broken, &none, what);
    }
}

/* Room for the most a read asks for: 10 lines of the widest window the
 * random calls set up (600 pixels of 6 bytes). */
enum { kBufferBytes = 64 * 1024 };

/* A call of one export with random arguments; what the header promises for
 * every state of the library is checked. */
static void CallOne(Random* random, uint8_t* buffer) {
    static const int32_t kTypes[] = {TRQSCAN_COLOR24, TRQSCAN_GRAY8, TRQSCAN_COLOR48,
                                     TRQSCAN_GRAY16, 2, -1};
    /* Low resolutions keep each calibration short: the order of the calls is
     * what is tried here. */
    static const int32_t kResolutions[] = {200, 300, 200, 300, 600, 0, 150};
    uint8_t key = 0;
    int32_t a = 0, b = 0, c = 0, d = 0, e = 0, read = -7;
    switch (Draw(random, 15)) {
    case 0:
        g_loadDriver();
        break;
    case 1:
        Promise(g_freeDriver() == 1, "FreeDriver returns 1");
        break;
    case 2:
        g_open();
        break;
    case 3:
        g_close();
        break;
    case 4:
        if (Draw(random, 4) == 0) {
            Promise(g_getKeyStatus(NULL) == 0, "GetKeyStatus(NULL) returns 0");
        } else {
            g_getKeyStatus(&key);
        }
        break;
    case 5:
        g_carriageHome();
        break;
    case 6:
    case 7: {
        const int32_t type = kTypes[Draw(random, 6)];
        const int32_t dpi = kResolutions[Draw(random, 7)];
        const int32_t x = Draw(random, 8) ? (int32_t)Draw(random, 300) : -5;
        const int32_t y = Draw(random, 8) ? (int32_t)Draw(random, 300) : INT32_MAX;
        const int32_t width = Draw(random, 8) ? 1 + (int32_t)Draw(random, 600) : 0;
        const int32_t lines = Draw(random, 8) ? 1 + (int32_t)Draw(random, 80) : -1;
        g_setParameter(type, dpi, x, y, width, lines);
        break;
    }
    case 8:
        g_getParameter(&a, &b, &c, &d, &e);
        break;
    case 9:
        g_startScan(NULL);
        break;
    case 10:
        g_stopScan();
        break;
    case 11:
    case 12: {
        const int32_t count = (int32_t)Draw(random, 12) - 1;
        const uint8_t order = (uint8_t)Draw(random, 3);
        const int32_t ok = g_readScanData(buffer, count, &read, order);
        if (count < 0) {
            Promise(ok == 0, "ReadScanData of a negative count returns 0");
        }
        if (ok == 1) {
            Promise(read == count, "a successful ReadScanData delivers the lines asked for");
        }
        break;
    }
    case 13:
        Promise(g_testEntry((int32_t)Draw(random, 3) * 2) == 0, "TestEntry of a code other than 1 returns 0");
        break;
    default: {
        /* Null pointers where the host has none to give. */
        g_getParameter(NULL, NULL, NULL, NULL, NULL);
        g_readScanData(NULL, 0, NULL, 0);
        break;
    }
    }
}

/* The progress function answers at random, and sometimes calls back in. */
static Random g_progressRandom;
static uint8_t g_progressBuffer[kBufferBytes];
static int32_t RandomProgress(uint32_t progress, uint16_t total) {
    (void)progress;
    Promise(total == 100, "the progress total is 100");
    if (Draw(&g_progressRandom, 4) == 0) {
        CallOne(&g_progressRandom, g_progressBuffer);
    }
    return Draw(&g_progressRandom, 40) != 0;
}

static uint8_t g_mainBuffer[kBufferBytes];
static uint8_t g_otherBuffer[kBufferBytes];
static uint32_t g_otherSeed;

#if defined(_WIN32)
static DWORD WINAPI OtherThread(LPVOID unused)
#else
static void* OtherThread(void* unused)
#endif
{
    (void)unused;
    Random random = {g_otherSeed};
    for (int i = 0; i < 40; ++i) {
        if (Draw(&random, 6) == 0) {
            g_startScan(RandomProgress);
        } else {
            CallOne(&random, g_otherBuffer);
        }
    }
    return 0;
}

static int StartThread(ThreadHandle* thread) {
#if defined(_WIN32)
    *thread = CreateThread(NULL, 0, OtherThread, NULL, 0, NULL);
    return *thread != NULL;
#else
    return pthread_create(thread, NULL, OtherThread, NULL) == 0;
#endif
}

static void JoinThread(ThreadHandle thread) {
#if defined(_WIN32)
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
#else
    pthread_join(thread, NULL);
#endif
}

/* Lets the thread go: the process may end while it is still inside an export. */
static void DetachThread(ThreadHandle thread) {
#if defined(_WIN32)
    CloseHandle(thread);
#else
    pthread_detach(thread);
#endif
}

static int Fail(int code, const char* what) {
    fprintf(stderr, "host_random: %s\n", what);
    return code;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: host_random SEED\n");
        return kUsage;
    }
    const uint32_t seed = (uint32_t)strtoul(argv[1], NULL, 10);
    Random random = {seed};
    g_progressRandom.state = seed ^ 0x5bd1e995u;
    g_otherSeed = seed * 2654435761u + 1u;
    if (!LoadLibraryFile()) {
        return Fail(kNotLoaded, "the library did not load");
    }
    g_loadDriver = (VoidFn)FindExport("LoadDriver");
    g_freeDriver = (VoidFn)FindExport("FreeDriver");
    g_open = (VoidFn)FindExport("_Open");
    g_close = (VoidFn)FindExport("_Close");
    g_getKeyStatus = (KeyFn)FindExport("GetKeyStatus");
    g_carriageHome = (VoidFn)FindExport("CarriageHome");
    g_setParameter = (SetParameterFn)FindExport("SetParameter");
    g_getParameter = (GetParameterFn)FindExport("GetParameter");
    g_startScan = (StartScanFn)FindExport("StartScan");
    g_stopScan = (VoidFn)FindExport("StopScan");
    g_readScanData = (ReadScanDataFn)FindExport("ReadScanData");
    g_testEntry = (TestEntryFn)FindExport("TestEntry");
    if (!g_loadDriver || !g_freeDriver || !g_open || !g_close || !g_getKeyStatus ||
        !g_carriageHome || !g_setParameter || !g_getParameter || !g_startScan || !g_stopScan ||
        !g_readScanData || !g_testEntry) {
        return Fail(kNoExport, "an export is missing");
    }

    /* The random calls; the other thread joins in at a random step. */
    const int steps = 20 + (int)Draw(&random, 60);
    const int otherAt = (int)Draw(&random, (uint32_t)steps * 2);
    const int leaveAt = Draw(&random, 8) == 0 ? (int)Draw(&random, (uint32_t)steps) : -1;
    ThreadHandle other;
    int otherRuns = 0;
    for (int step = 0; step < steps; ++step) {
        if (step == otherAt) {
            if (!StartThread(&other)) {
                return Fail(kNoThread, "the second thread did not start");
            }
            otherRuns = 1;
        }
        if (step == leaveAt) {
            /* A host that leaves in the middle of it all. */
            if (otherRuns) {
                DetachThread(other);
            }
            exit(atomic_load(&g_broken) ? kBrokenPromise : 0);
        }
        if (Draw(&random, 6) == 0) {
            g_startScan(Draw(&random, 2) ? RandomProgress : NULL);
        } else {
            CallOne(&random, g_mainBuffer);
        }
    }
    if (otherRuns) {
        JoinThread(other);
    }
    const char* broken = atomic_load(&g_broken);
    if (broken) {
        return Fail(kBrokenPromise, broken);
    }

    /* Whatever came before, a fresh scan delivers every line. */
    g_stopScan();
    g_freeDriver();
    const int32_t kLines = 90;
    if (g_setParameter(TRQSCAN_GRAY8, 300, 0, 0, 200, kLines) != 1) {
        return Fail(kFinalSetParameter, "SetParameter of the final scan failed");
    }
    if (g_startScan(NULL) != 1) {
        return Fail(kFinalStartScan, "StartScan of the final scan failed");
    }
    const int leave = (int)Draw(&random, 4);
    int32_t done = 0;
    while (done < kLines) {
        int32_t read = 0;
        const int32_t count = kLines - done < 7 ? kLines - done : 7;
        if (g_readScanData(g_mainBuffer, count, &read, 0) != 1 || read != count) {
            return Fail(kFinalRead, "ReadScanData of the final scan failed");
        }
        done += read;
        if (leave == 0 && done >= kLines / 2) {
            /* Leaves in mid-scan, with the library loaded. */
            return 0;
        }
    }
    if (g_stopScan() != 1) {
        return Fail(kFinalStopScan, "StopScan of the final scan failed");
    }
    if (leave == 1 && !UnloadLibrary()) {
        return Fail(kUnload, "the library did not unload");
    }
    return 0;
}
