/* A host built as an MSVC project builds it: the public header as it is,
 * linked against TRQScanSDK.lib. It needs no C runtime, only kernel32 and
 * version.dll. It scans the simulated scanner (TRQSCAN_DEVICE=sim) and reads
 * the DLL's version resource. Exit status 0 when all of it worked; otherwise
 * a small code names the first step that failed, and a line on stderr says it. */
#include "TRQScanSDK.h"

#if !defined(_MSC_VER)
#error "built for the MSVC target"
#endif

/* These types are declared by hand and must match the Windows ABI. Under MSVC an unsigned long is
   32 bits in 64-bit builds too, so DWORD keeps its size on either target. */
typedef void* HANDLE;
typedef unsigned long DWORD;
typedef int BOOL;

/* On 32-bit x86 a __stdcall function removes its own arguments from the stack, so a declaration
   without WINAPI would unbalance it or fail to link. */
#define WINAPI __stdcall
#define IMPORT __declspec(dllimport)
#define STD_ERROR_HANDLE ((DWORD)-12)

IMPORT HANDLE WINAPI GetStdHandle(DWORD which);
IMPORT BOOL WINAPI WriteFile(HANDLE file, const void* data, DWORD size, DWORD* written,
                             void* overlapped);
IMPORT __declspec(noreturn) void WINAPI ExitProcess(unsigned int code);
IMPORT HANDLE WINAPI GetModuleHandleA(const char* name);
IMPORT DWORD WINAPI GetModuleFileNameA(HANDLE module, char* path, DWORD size);
IMPORT DWORD WINAPI GetFileVersionInfoSizeA(const char* path, DWORD* handle);
IMPORT BOOL WINAPI GetFileVersionInfoA(const char* path, DWORD handle, DWORD size, void* data);
IMPORT BOOL WINAPI VerQueryValueA(const void* block, const char* key, void** value,
                                  unsigned int* size);

/* The fields are read straight out of the version resource, so their order and size are fixed:
   thirteen DWORDs, 52 bytes, with no padding. Unused fields have to stay, because they hold the
   later ones at their offsets. */
typedef struct {
    DWORD signature;
    DWORD structVersion;
    DWORD fileVersionMS;
    DWORD fileVersionLS;
    DWORD productVersionMS;
    DWORD productVersionLS;
    DWORD fileFlagsMask;
    DWORD fileFlags;
    DWORD fileOS;
    DWORD fileType;
    DWORD fileSubtype;
    DWORD fileDateMS;
    DWORD fileDateLS;
} FixedFileInfo;

/* Each value belongs to one Fail call, so an exit status points to a single check. 0 is kept for
   success. */
enum {
    kTestEntry = 2,
    kGetKeyStatus = 3,
    kOpenHomeClose = 4,
    kLoadDriver = 5,
    kSetParameter = 6,
    kGetParameter = 7,
    kBufferTooSmall = 8,
    kStartScan = 9,
    kReadScanData = 10,
    kLinesMissing = 11,
    kBlankImage = 12,
    kProgress = 13,
    kStopScan = 14,
    kFreeDriver = 15,
    kNoModule = 16,
    kNoVersionInfo = 17,
    kFileVersion = 18,
    kProductVersion = 19,
    kProductName = 20
};

/* 300 dpi colour, 100 pixels wide: a page of several chunks. */
enum { kResolution = 300, kWidth = 100, kLines = 200 };

/* The big buffers are static because a local array of this size makes MSVC call a stack-probe
   helper that normally comes from the C runtime. The scan below needs 200 * 300 = 60000 bytes of
   g_image. */
static unsigned char g_image[1 << 20];
static unsigned char g_versionInfo[1 << 14];
static char g_path[1024];
/* Progress writes both counters while the scan runs, and Scan judges them after the last read. */
static int g_progressCalls;
static int g_progressWrong;

static unsigned Length(const char* text) {
    unsigned n = 0;
    while (text[n]) {
        ++n;
    }
    return n;
}

/* The loop stops at the first difference or at the end of a, so the last comparison is true only
   if both strings ended together. "ab" against "abc" stops at 0 and 'c' and gives 0. */
static int Same(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

/* The lengths 11 and 8 are counted by hand and must follow the literals. Write results are
   ignored, so the exit code gets out even without a usable stderr. Callers rely on this not
   returning and have no else branches. */
static __declspec(noreturn) void Fail(int code, const char* what) {
    DWORD written = 0;
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    WriteFile(err, "msvc_host: ", 11, &written, 0);
    WriteFile(err, what, Length(what), &written, 0);
    WriteFile(err, " failed\n", 8, &written, 0);
    ExitProcess((unsigned)code);
}

/* The progress function goes through the header's calling convention. */
static int32_t TRQSCAN_CALL Progress(uint32_t progress, uint16_t total) {
    ++g_progressCalls;
    /* A bad call is only counted here, and the scan goes on until Scan checks the total. */
    if (total != 100 || progress > total) {
        ++g_progressWrong;
    }
    return 1;
}

/* The exports that a scan does not call, each with an answer the header fixes. */
static void Calls(void) {
    if (TestEntry(1) != 1 || TestEntry(2) != 0) {
        Fail(kTestEntry, "TestEntry");
    }
    if (GetKeyStatus(0) != 0) {
        Fail(kGetKeyStatus, "GetKeyStatus without a key");
    }
    /* The || runs the three calls from left to right and stops at the first that does not return
       1. */
    if (_Open() != 1 || CarriageHome() != 1 || _Close() != 1) {
        Fail(kOpenHomeClose, "_Open, CarriageHome and _Close");
    }
}

static void Scan(void) {
    if (LoadDriver() != 1) {
        Fail(kLoadDriver, "LoadDriver");
    }
    if (SetParameter(TRQSCAN_COLOR24, kResolution, 0, 0, kWidth, kLines) != 1) {
        Fail(kSetParameter, "SetParameter");
    }
    int32_t resolution = 0, width = 0, bytesPerLine = 0, lines = 0, linesPerRead = 0;
    /* Colour at 24 bits takes 3 * 100 = 300 bytes a line. linesPerRead must be below lines so that
       the loop further down needs at least two reads. */
    if (GetParameter(&resolution, &width, &bytesPerLine, &lines, &linesPerRead) != 1 ||
        resolution != kResolution || width != kWidth || lines != kLines ||
        bytesPerLine != 3 * kWidth || linesPerRead <= 0 || linesPerRead >= lines) {
        Fail(kGetParameter, "GetParameter");
    }
    if ((unsigned)lines * (unsigned)bytesPerLine > sizeof g_image) {
        Fail(kBufferTooSmall, "the image buffer");
    }
    if (StartScan(Progress) != 1) {
        Fail(kStartScan, "StartScan");
    }
    int32_t done = 0;
    while (done < lines) {
        /* The last read asks only for what is left: with 64 lines per read, 200 lines come as 64,
           64, 64 and 8. */
        const int32_t count = lines - done < linesPerRead ? lines - done : linesPerRead;
        /* Starting at -1 exposes a call that reports success without storing a line count. */
        int32_t read = -1;
        if (ReadScanData(g_image + done * bytesPerLine, count, &read, 0) != 1) {
            Fail(kReadScanData, "ReadScanData");
        }
        if (read != count) {
            Fail(kLinesMissing, "delivering every line asked for");
        }
        done += read;
    }
    /* g_image starts zeroed, so one non-zero bit proves that some image data arrived. It does not
       prove the picture is right. */
    unsigned set = 0;
    for (int32_t i = 0; i < lines * bytesPerLine; ++i) {
        set |= g_image[i];
    }
    if (set == 0) {
        Fail(kBlankImage, "writing the image");
    }
    if (g_progressCalls == 0 || g_progressWrong != 0) {
        Fail(kProgress, "the progress function");
    }
    if (StopScan() != 1) {
        Fail(kStopScan, "StopScan");
    }
    if (FreeDriver() != 1) {
        Fail(kFreeDriver, "FreeDriver");
    }
}

/* GetModuleHandleA loads nothing. It finds the DLL because this program imports from it, so the
   path is that of the copy in use. */
static void CheckVersion(void) {
    HANDLE module = GetModuleHandleA("TRQScanSDK.dll");
    if (!module || GetModuleFileNameA(module, g_path, sizeof g_path) == 0) {
        Fail(kNoModule, "finding TRQScanSDK.dll");
    }
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(g_path, &handle);
    void* value = 0;
    unsigned int valueSize = 0;
    /* The order matters: the size is checked before the buffer is filled, and the block is filled
       before it is queried. The value returned points into g_versionInfo. */
    if (size == 0 || size > sizeof g_versionInfo ||
        !GetFileVersionInfoA(g_path, 0, size, g_versionInfo) ||
        !VerQueryValueA(g_versionInfo, "\\", &value, &valueSize) ||
        valueSize < sizeof(FixedFileInfo)) {
        Fail(kNoVersionInfo, "reading the version resource");
    }
    const FixedFileInfo* fixed = (const FixedFileInfo*)value;
    /* Each DWORD packs two 16-bit numbers, high word first: 1.2.3 gives 0x00010002 and 0x00030000.
       The lowest word must therefore be 0. */
    const DWORD versionMS = ((DWORD)TRQSCAN_VERSION_MAJOR << 16) | TRQSCAN_VERSION_MINOR;
    const DWORD versionLS = (DWORD)TRQSCAN_VERSION_PATCH << 16;
    if (fixed->signature != 0xFEEF04BDu || fixed->fileVersionMS != versionMS ||
        fixed->fileVersionLS != versionLS) {
        Fail(kFileVersion, "the file version");
    }
    if (fixed->productVersionMS != versionMS || fixed->productVersionLS != versionLS) {
        Fail(kProductVersion, "the product version");
    }
    if (!VerQueryValueA(g_versionInfo, "\\StringFileInfo\\040904B0\\ProductName", &value,
                        &valueSize) ||
        !Same((const char*)value, "TRQScanSDK")) {
        Fail(kProductName, "the product name");
    }
}

/* With no C runtime this is the process entry point itself. Every failed check ends the process
   inside Fail, so reaching the last line means all of them passed. */
void mainCRTStartup(void) {
    Calls();
    Scan();
    CheckVersion();
    ExitProcess(0);
}
