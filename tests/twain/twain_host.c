/* An imaging application and its source manager in one program: it loads
 * TRQScan.ds as a source manager does, hands it an entry point (or none, as a
 * TWAIN 1.x manager), receives MSG_XFERREADY through its own DSM_Entry or
 * through DAT_EVENT, and drives scans, errors and cancels through DS_Entry.
 *   twain_host DS_FILE OUT_DIR TRQSCAN_EXE
 * Scans are written to OUT_DIR as PNM files for the caller to compare with
 * trqscan's; every failed check is printed and makes the exit status 1. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "progress_window.h"
#include "twain.h"

/* The program plays application and manager at once: main resolves the source's entry into
   g_entry, and the suites below drive it through Ds, mostly in sessions of their own. A scan runs
   through OpenSource, Configure, Enable, a transfer, EndTransfer, Disable and CloseSource, and
   CheckStates expects calls out of that order to be refused. Notifications from the source arrive
   in ManagerEntry, which counts them for WaitForImage to notice. A failed check does not stop the
   run; it adds to g_failures, from which main derives the exit status. */
static int g_failures;
/* The do/while wrapper makes the macro a single statement, so it can stand in an if without
   braces. The condition is evaluated once, which matters because many checks contain a call to the
   source. */
#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++g_failures;                                                    \
        }                                                                    \
    } while (0)
/* A call's return code and, after it, the condition DAT_STATUS reports. */
#define CHECK_RC(call, rc, cc) ExpectResult((call), (rc), (cc), __LINE__, #call)

static const char* g_outDir;
static const char* g_trqscan;
static DSENTRYPROC g_entry;
/* The application's identity, refilled by OpenSource. Ds passes it as the origin of each call, and
   ManagerEntry compares its Id. */
static TW_IDENTITY g_app;
static TW_IDENTITY g_source;
static HWND g_window;
/* A running count, not a flag: WaitForImage remembers the value it started from and waits for a
   change, so nothing has to be reset between scans. */
static int g_xferReady;
static int g_closeRequests;
/* Calls from the source that ManagerEntry did not expect. They are only counted there, and main
   checks at the end that there were none. */
static int g_badManagerCalls;

/* ---- The source manager's side. */

static TW_UINT16 WINAPI ManagerEntry(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 group, TW_UINT16 dat,
                                     TW_UINT16 msg, TW_MEMREF data) {
    /* The direction is the reverse of Ds: here the source is the origin and the application the
       destination. The Ids must be the ones OpenSource gave out, 2 for the source and 1 for the
       application. */
    if (origin == NULL || dest == NULL || origin->Id != g_source.Id || dest->Id != g_app.Id ||
        group != DG_CONTROL || dat != DAT_NULL || data != NULL) {
        ++g_badManagerCalls;
        return TWRC_FAILURE;
    }
    if (msg == MSG_XFERREADY) {
        ++g_xferReady;
    } else if (msg == MSG_CLOSEDSREQ) {
        ++g_closeRequests;
    } else {
        ++g_badManagerCalls;
        return TWRC_FAILURE;
    }
    return TWRC_SUCCESS;
}

/* GHND memory is movable and zeroed, so the handle is not a pointer and must be locked before its
   bytes are used. */
static TW_HANDLE WINAPI MemAllocate(TW_UINT32 bytes) { return GlobalAlloc(GHND, bytes); }
static void WINAPI MemFree(TW_HANDLE handle) { GlobalFree(handle); }
static TW_MEMREF WINAPI MemLock(TW_HANDLE handle) { return GlobalLock(handle); }
static void WINAPI MemUnlock(TW_HANDLE handle) { GlobalUnlock(handle); }

/* Sends a triplet in the application's name. The identity queries made before a session pass a
   null origin and so call g_entry directly. */
static TW_UINT16 Ds(TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg, void* data) {
    return g_entry(&g_app, group, dat, msg, data);
}

static TW_UINT16 Condition(void) {
    /* The impossible start value shows up in the comparison if the source reports success without
       filling in the condition. A failing DAT_STATUS call gives 0xFFFF, which likewise matches no
       expected code. */
    TW_STATUS status = {0xEEEE, 0};
    if (Ds(DG_CONTROL, DAT_STATUS, MSG_GET, &status) != TWRC_SUCCESS) {
        return 0xFFFF;
    }
    return status.ConditionCode;
}

/* The condition is fetched right after the call, on success as well, because reading it also
   clears it: a condition left over from one call cannot be mistaken for that of the next. The line
   and text come from the CHECK_RC macro, so the message points at the caller. */
static void ExpectResult(TW_UINT16 rc, TW_UINT16 wantRc, TW_UINT16 wantCc, int line, const char* text) {
    const TW_UINT16 cc = Condition();
    if (rc != wantRc || cc != wantCc) {
        fprintf(stderr, "%s:%d: %s: rc %u cc %u, expected rc %u cc %u\n", __FILE__, line, text, rc, cc, wantRc,
                wantCc);
        ++g_failures;
    }
}

/* The source's exports, read from its export directory. */
static void CheckExports(HMODULE module) {
    /* The module handle is the address at which the library is mapped, so the offsets in its
       headers can be added to it directly. */
    const BYTE* base = (const BYTE*)module;
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
    /* The 64-bit header layout is assumed. The data directory lies at another offset in a 32-bit
       library. */
    const IMAGE_NT_HEADERS64* nt = (const IMAGE_NT_HEADERS64*)(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY* dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    CHECK(dir->VirtualAddress != 0);
    if (dir->VirtualAddress == 0) {
        return;
    }
    const IMAGE_EXPORT_DIRECTORY* exports = (const IMAGE_EXPORT_DIRECTORY*)(base + dir->VirtualAddress);
    const DWORD* names = (const DWORD*)(base + exports->AddressOfNames);
    /* Functions are counted apart from names because a function exported by ordinal alone has no
       entry in the name table. */
    CHECK(exports->NumberOfFunctions == 1);
    CHECK(exports->NumberOfNames == 1);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        const char* name = (const char*)(base + names[i]);
        if (strcmp(name, "DS_Entry") != 0) {
            fprintf(stderr, "unexpected export %s\n", name);
            ++g_failures;
        }
    }
}

static void CheckIdentity(void) {
    /* As the manager's enumeration asks: no origin, twice, the Id kept. */
    TW_IDENTITY first, second;
    /* One identity starts as 0xA5 bytes and the other as zeros, so the source has to write the
       strings and their terminators itself for the comparisons to hold. */
    memset(&first, 0xA5, sizeof first);
    first.Id = 41;
    memset(&second, 0, sizeof second);
    second.Id = 42;
    CHECK(g_entry(NULL, DG_CONTROL, DAT_IDENTITY, MSG_GET, &first) == TWRC_SUCCESS);
    CHECK(g_entry(NULL, DG_CONTROL, DAT_IDENTITY, MSG_GET, &second) == TWRC_SUCCESS);
    /* The Id belongs to the manager, so the source must leave 41 and 42 as they were while it
       fills in the rest. */
    CHECK(first.Id == 41 && second.Id == 42);
    CHECK(strcmp(first.ProductName, "TRQScan") == 0 && strcmp(second.ProductName, first.ProductName) == 0);
    CHECK(first.ProtocolMajor == 2);
    CHECK(first.SupportedGroups == (DG_CONTROL | DG_IMAGE | DF_DS2));
    CHECK(strstr(first.Version.Info, "library ") != NULL);
    CHECK(first.Manufacturer[0] != '\0' && first.ProductFamily[0] != '\0');
}

/* twain2: a 2.x manager that hands over its entry point. */
static void OpenSource(int twain2) {
    memset(&g_source, 0, sizeof g_source);
    CHECK(g_entry(NULL, DG_CONTROL, DAT_IDENTITY, MSG_GET, &g_source) == TWRC_SUCCESS);
    /* The Id is assigned after MSG_GET, as a manager does, and before MSG_OPENDS. ManagerEntry
       later recognises the source by it. */
    g_source.Id = 2;
    memset(&g_app, 0, sizeof g_app);
    g_app.Id = 1;
    /* The application claims protocol 2.4 or 1.9. Only the 2.x variant also sets the DF_APP2 and
       DF_DSM2 flags. */
    g_app.ProtocolMajor = twain2 ? 2 : 1;
    g_app.ProtocolMinor = twain2 ? 4 : 9;
    g_app.SupportedGroups = DG_CONTROL | DG_IMAGE | (twain2 ? DF_APP2 | DF_DSM2 : 0);
    strcpy(g_app.ProductName, "twain host");
    /* The entry point has to be handed over before MSG_OPENDS; CheckStates expects a sequence
       error for one set afterwards. A 1.x session skips it and hears of images through DAT_EVENT
       instead. */
    if (twain2) {
        TW_ENTRYPOINT entry = {sizeof(TW_ENTRYPOINT), ManagerEntry, MemAllocate, MemFree, MemLock, MemUnlock};
        CHECK_RC(Ds(DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &entry), TWRC_SUCCESS, TWCC_SUCCESS);
    }
    CHECK_RC(Ds(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &g_source), TWRC_SUCCESS, TWCC_SUCCESS);
}

/* Closing unloads the library, so the next session's scan starts afresh. */
static void CloseSource(void) {
    CHECK_RC(Ds(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &g_source), TWRC_SUCCESS, TWCC_SUCCESS);
    CHECK(GetModuleHandleA("TRQScanSDK.dll") == NULL);
}

/* ---- Capabilities. */

static TW_UINT32 Fix(double value) {
    /* Scales to 16.16 fixed point, rounding halves away from zero. 2.54 becomes 166461, which
       splits into Whole 2 and Frac 35389. -0.5 becomes -32768, that is Whole -1 and Frac 32768, so
       the fraction is always added upwards. */
    const LONG v = (LONG)(value * 65536.0 + (value < 0 ? -0.5 : 0.5));
    TW_FIX32 fix;
    fix.Whole = (TW_INT16)(v >> 16);
    fix.Frac = (TW_UINT16)(v & 0xFFFF);
    TW_UINT32 bits;
    /* The structure's bytes are copied as they lie in memory, as a container's Item holds them.
       Whole comes first and so lands in the low half: 300.0 gives 0x0000012C, not the scaled
       number itself. */
    memcpy(&bits, &fix, 4);
    return bits;
}

static double Unfix(TW_UINT32 bits) {
    TW_FIX32 fix;
    memcpy(&fix, &bits, 4);
    /* Whole carries the sign and Frac is an unsigned part added to it: Whole -1 with Frac 32768
       reads as -0.5. */
    return fix.Whole + fix.Frac / 65536.0;
}

static TW_UINT16 SetCap(TW_UINT16 id, TW_UINT16 type, TW_UINT32 value) {
    TW_CAPABILITY cap = {id, TWON_ONEVALUE, GlobalAlloc(GHND, sizeof(TW_ONEVALUE))};
    TW_ONEVALUE* one = (TW_ONEVALUE*)GlobalLock(cap.hContainer);
    one->ItemType = type;
    one->Item = value;
    GlobalUnlock(cap.hContainer);
    const TW_UINT16 rc = Ds(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
    /* The container stays the host's property whether or not the value was accepted. Freeing it
       does not call the source, so the condition CHECK_RC reads next still belongs to this
       MSG_SET. */
    GlobalFree(cap.hContainer);
    return rc;
}

#define SET_OK(id, type, value) CHECK_RC(SetCap(id, type, value), TWRC_SUCCESS, TWCC_SUCCESS)

/* The container a GET-like message answers, copied out; its size returned. */
static size_t GetCap(TW_UINT16 id, TW_UINT16 msg, TW_UINT16* conType, BYTE* out, size_t size) {
    TW_CAPABILITY cap = {id, 0, NULL};
    /* A refused call and a missing container both give 0, so callers need only look at the size.
       On success the handle is the host's to free. */
    if (Ds(DG_CONTROL, DAT_CAPABILITY, msg, &cap) != TWRC_SUCCESS || cap.hContainer == NULL) {
        return 0;
    }
    /* The full size is returned even when the copy is cut to the caller's buffer. GlobalSize may
       round up, which is why callers compare with at least and not with an exact size. */
    const size_t bytes = GlobalSize(cap.hContainer);
    memcpy(out, GlobalLock(cap.hContainer), bytes < size ? bytes : size);
    GlobalUnlock(cap.hContainer);
    GlobalFree(cap.hContainer);
    *conType = cap.ConType;
    return bytes;
}

/* The current value of a ONEVALUE answer, with its item type checked. */
static TW_UINT32 Current(TW_UINT16 id, TW_UINT16 msg, TW_UINT16 type) {
    /* Zeroed so that a refused or short answer leaves defined bytes for the message below. */
    BYTE data[64] = {0};
    TW_UINT16 conType = 0;
    const size_t bytes = GetCap(id, msg, &conType, data, sizeof data);
    TW_ONEVALUE one;
    memcpy(&one, data, sizeof one);
    if (bytes < sizeof one || conType != TWON_ONEVALUE || one.ItemType != type) {
        fprintf(stderr, "cap 0x%04x msg %u: %u bytes, container %u, type %u\n", id, msg, (unsigned)bytes, conType,
                one.ItemType);
        ++g_failures;
        /* Returned after the failure is counted; it differs from the values the callers compare
           with, so their own check usually reports as well. */
        return 0xDEADBEEF;
    }
    /* For 16-bit types only the low half of Item counts. A transfer count of -1 thus reads as
       0xFFFF whether or not the source extended the sign. */
    return type == TWTY_FIX32 ? one.Item : (type == TWTY_INT32 ? one.Item : one.Item & 0xFFFF);
}

/* The steps build on one another: pixel type, depth, resolution, units and frame set in one step
   are the starting point of the next, until the resets at the end. Moving a step changes the
   values expected after it. */
static void CheckCapabilities(void) {
    BYTE data[512];
    TW_UINT16 conType = 0;

    /* Every listed capability answers, and the list holds every one a flatbed offers. */
    const size_t bytes = GetCap(CAP_SUPPORTEDCAPS, MSG_GET, &conType, data, sizeof data);
    TW_ARRAY list;
    /* An array container starts with a 2-byte item type and a 4-byte item count, so its items
       begin at offset 6. */
    memcpy(&list, data, 6);
    CHECK(conType == TWON_ARRAY && list.ItemType == TWTY_UINT16 && bytes >= 6 + list.NumItems * 2);
    static const TW_UINT16 wanted[] = {CAP_SUPPORTEDCAPS, CAP_XFERCOUNT, CAP_UICONTROLLABLE, CAP_INDICATORS,
                                       CAP_DEVICEONLINE, CAP_FEEDERENABLED, ICAP_XFERMECH, ICAP_PIXELTYPE,
                                       ICAP_BITDEPTH, ICAP_UNITS, ICAP_XRESOLUTION, ICAP_YRESOLUTION,
                                       ICAP_XNATIVERESOLUTION, ICAP_YNATIVERESOLUTION, ICAP_PHYSICALWIDTH,
                                       ICAP_PHYSICALHEIGHT, ICAP_SUPPORTEDSIZES, ICAP_COMPRESSION,
                                       ICAP_IMAGEFILEFORMAT, ICAP_PLANARCHUNKY, ICAP_PIXELFLAVOR, ICAP_BITORDER};
    for (size_t w = 0; w < sizeof wanted / sizeof wanted[0]; ++w) {
        int found = 0;
        /* The second condition keeps the walk inside the local copy, which has room for 253 ids,
           should the list claim more. */
        for (TW_UINT32 i = 0; i < list.NumItems && 6 + i * 2 + 2 <= sizeof data; ++i) {
            TW_UINT16 id;
            memcpy(&id, data + 6 + i * 2, 2);
            found |= id == wanted[w];
        }
        if (!found) {
            fprintf(stderr, "CAP_SUPPORTEDCAPS lacks 0x%04x\n", wanted[w]);
            ++g_failures;
        }
    }
    for (TW_UINT32 i = 0; i < list.NumItems && 6 + i * 2 + 2 <= sizeof data; ++i) {
        TW_UINT16 id;
        memcpy(&id, data + 6 + i * 2, 2);
        /* Listing a capability promises at least the three reading messages, so each listed id is
           asked for them and then actually read with MSG_GET and MSG_GETDEFAULT. */
        const TW_UINT32 support = Current(id, MSG_QUERYSUPPORT, TWTY_INT32);
        CHECK((support & (TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT)) ==
              (TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT));
        TW_UINT16 kind = 0;
        BYTE any[512];
        CHECK(GetCap(id, MSG_GET, &kind, any, sizeof any) > 0);
        CHECK(GetCap(id, MSG_GETDEFAULT, &kind, any, sizeof any) > 0);
    }

    /* Defaults a flatbed answers with. */
    CHECK(Current(CAP_XFERCOUNT, MSG_GETCURRENT, TWTY_INT16) == 0xFFFF);
    CHECK(Current(CAP_UICONTROLLABLE, MSG_GETCURRENT, TWTY_BOOL) == 1);
    CHECK(Current(CAP_DEVICEONLINE, MSG_GETCURRENT, TWTY_BOOL) == 1);
    CHECK(Current(CAP_FEEDERENABLED, MSG_GETCURRENT, TWTY_BOOL) == 0);
    CHECK(Current(ICAP_XFERMECH, MSG_GETCURRENT, TWTY_UINT16) == TWSX_NATIVE);
    CHECK(Current(ICAP_PIXELTYPE, MSG_GETCURRENT, TWTY_UINT16) == TWPT_RGB);
    CHECK(Current(ICAP_UNITS, MSG_GETCURRENT, TWTY_UINT16) == TWUN_INCHES);
    CHECK(Unfix(Current(ICAP_XRESOLUTION, MSG_GETCURRENT, TWTY_FIX32)) == 300.0);
    CHECK(Current(ICAP_COMPRESSION, MSG_GETCURRENT, TWTY_UINT16) == TWCP_NONE);
    CHECK(Current(ICAP_PLANARCHUNKY, MSG_GETCURRENT, TWTY_UINT16) == TWPC_CHUNKY);
    CHECK(Current(ICAP_PIXELFLAVOR, MSG_GETCURRENT, TWTY_UINT16) == TWPF_CHOCOLATE);
    CHECK(Current(ICAP_BITORDER, MSG_GETCURRENT, TWTY_UINT16) == TWBO_MSBFIRST);
    CHECK(Current(ICAP_IMAGEFILEFORMAT, MSG_GETCURRENT, TWTY_UINT16) == TWFF_BMP);
    /* The list itself can only be read, so exactly the three reading bits are expected. The pixel
       type below must also offer set and reset. */
    CHECK(Current(CAP_SUPPORTEDCAPS, MSG_QUERYSUPPORT, TWTY_INT32) == (TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT));
    CHECK(Current(ICAP_PIXELTYPE, MSG_QUERYSUPPORT, TWTY_INT32) ==
          (TWQC_GET | TWQC_SET | TWQC_GETDEFAULT | TWQC_GETCURRENT | TWQC_RESET));

    /* The resolutions: an enumeration of five, current 300. */
    const size_t enumBytes = GetCap(ICAP_XRESOLUTION, MSG_GET, &conType, data, sizeof data);
    TW_ENUMERATION resolutions;
    /* An enumeration's fixed part is 14 bytes: item type 2, then item count, current index and
       default index at 4 each. The values follow directly. */
    memcpy(&resolutions, data, 14);
    CHECK(conType == TWON_ENUMERATION && resolutions.ItemType == TWTY_FIX32 && resolutions.NumItems == 5 &&
          enumBytes >= 14 + 5 * 4);
    static const double dpis[] = {200, 300, 600, 1200, 2400};
    for (int i = 0; i < 5; ++i) {
        TW_UINT32 item;
        memcpy(&item, data + 14 + i * 4, 4);
        /* Comparing for equality is sound here, since whole numbers are exact in 16.16 fixed
           point. */
        CHECK(Unfix(item) == dpis[i]);
    }
    /* Indices count from zero, so 1 is the second entry, 300. */
    CHECK(resolutions.CurrentIndex == 1 && resolutions.DefaultIndex == 1);

    /* Bit depth follows the pixel type; X and Y resolution move together. */
    CHECK(Current(ICAP_BITDEPTH, MSG_GETCURRENT, TWTY_UINT16) == 24);
    SET_OK(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY);
    /* Choosing grey has to replace the colour depth of 24 with a grey one, and 8 is expected
       before 16 is asked for. */
    CHECK(Current(ICAP_BITDEPTH, MSG_GETCURRENT, TWTY_UINT16) == 8);
    SET_OK(ICAP_BITDEPTH, TWTY_UINT16, 16);
    CHECK(Current(ICAP_BITDEPTH, MSG_GETCURRENT, TWTY_UINT16) == 16);
    SET_OK(ICAP_YRESOLUTION, TWTY_FIX32, Fix(600));
    /* Only the Y resolution was set, so reading 600 from X shows that the two share one value. */
    CHECK(Unfix(Current(ICAP_XRESOLUTION, MSG_GETCURRENT, TWTY_FIX32)) == 600.0);

    /* Units change every length: the bed's width at 600 dpi is 7265 pixels. */
    const double inches = Unfix(Current(ICAP_PHYSICALWIDTH, MSG_GETCURRENT, TWTY_FIX32));
    /* 7265 pixels at 600 dpi are 12.108 inches, which is why the same width must read 7265 after
       the switch to pixels below. */
    CHECK(inches > 12.10 && inches < 12.11);
    CHECK(Unfix(Current(ICAP_PHYSICALHEIGHT, MSG_GETCURRENT, TWTY_FIX32)) > 11.69 &&
          Unfix(Current(ICAP_PHYSICALHEIGHT, MSG_GETCURRENT, TWTY_FIX32)) < 11.70);
    SET_OK(ICAP_UNITS, TWTY_UINT16, TWUN_PIXELS);
    CHECK(Unfix(Current(ICAP_PHYSICALWIDTH, MSG_GETCURRENT, TWTY_FIX32)) == 7265.0);
    SET_OK(ICAP_UNITS, TWTY_UINT16, TWUN_CENTIMETERS);
    const double cm = Unfix(Current(ICAP_XRESOLUTION, MSG_GETCURRENT, TWTY_FIX32));
    CHECK(cm > 236.2 && cm < 236.3); /* 600 dpi in dots per centimetre */
    /* 2400 dots per inch are 944.88 per centimetre. */
    CHECK(Unfix(Current(ICAP_XNATIVERESOLUTION, MSG_GETCURRENT, TWTY_FIX32)) > 944.8);

    /* A4 sets the frame; the layout reports it in centimetres. */
    SET_OK(ICAP_SUPPORTEDSIZES, TWTY_UINT16, TWSS_A4);
    TW_IMAGELAYOUT layout;
    CHECK_RC(Ds(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout), TWRC_SUCCESS, TWCC_SUCCESS);
    CHECK(Unfix(Fix(21.0)) == 21.0);
    {
        TW_UINT32 right, bottom;
        /* The frame's edges are fixed-point structures while Unfix takes raw bits, hence the
           copies. The tolerance of 0.001 cm leaves room for rounding between units. */
        memcpy(&right, &layout.Frame.Right, 4);
        memcpy(&bottom, &layout.Frame.Bottom, 4);
        CHECK(Unfix(right) > 20.999 && Unfix(right) < 21.001 && Unfix(bottom) > 29.699 && Unfix(bottom) < 29.701);
    }
    /* A frame past the bed is clipped and says so. */
    layout.Frame.Right.Whole = 40;
    CHECK_RC(Ds(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_CHECKSTATUS, TWCC_SUCCESS);
    /* The bed is 12.108 inches or 30.75 cm wide, so the requested 40 comes back with a whole part
       of 30 in the caller's own structure. */
    CHECK(layout.Frame.Right.Whole == 30);
    /* The clipped frame is no longer A4, so the named size must give way to none. */
    CHECK(Current(ICAP_SUPPORTEDSIZES, MSG_GETCURRENT, TWTY_UINT16) == TWSS_NONE);
    /* An empty frame is refused. */
    layout.Frame.Right = layout.Frame.Left;
    CHECK_RC(Ds(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_FAILURE, TWCC_BADVALUE);

    /* Refused values, read-only and unknown capabilities. */
    CHECK_RC(SetCap(ICAP_XRESOLUTION, TWTY_FIX32, Fix(250 / 2.54)), TWRC_FAILURE, TWCC_BADVALUE);
    CHECK_RC(SetCap(ICAP_PIXELTYPE, TWTY_UINT16, 0 /* black and white */), TWRC_FAILURE, TWCC_BADVALUE);
    /* 12 lies between the two grey depths the source takes; it must be refused, not rounded to 8
       or 16. */
    CHECK_RC(SetCap(ICAP_BITDEPTH, TWTY_UINT16, 12), TWRC_FAILURE, TWCC_BADVALUE);
    CHECK_RC(SetCap(CAP_FEEDERENABLED, TWTY_BOOL, 1), TWRC_FAILURE, TWCC_BADVALUE);
    CHECK_RC(SetCap(CAP_XFERCOUNT, TWTY_INT16, 0), TWRC_FAILURE, TWCC_BADVALUE);
    CHECK_RC(SetCap(ICAP_XFERMECH, TWTY_FIX32, Fix(1)), TWRC_FAILURE, TWCC_BADVALUE); /* wrong item type */
    /* A capability that can only be read answers with a different condition from a bad value, so
       an application can tell a wrong number from a setting it cannot change. */
    CHECK_RC(SetCap(ICAP_PHYSICALWIDTH, TWTY_FIX32, Fix(5)), TWRC_FAILURE, TWCC_CAPBADOPERATION);
    CHECK_RC(SetCap(CAP_UICONTROLLABLE, TWTY_BOOL, 0), TWRC_FAILURE, TWCC_CAPBADOPERATION);
    static const TW_UINT16 unknown[] = {0x1012 /* duplex */, 0x1234, 0x8001};
    static const TW_UINT16 messages[] = {MSG_GET, MSG_GETCURRENT, MSG_GETDEFAULT, MSG_QUERYSUPPORT, MSG_RESET};
    for (size_t u = 0; u < sizeof unknown / sizeof unknown[0]; ++u) {
        for (size_t m = 0; m < sizeof messages / sizeof messages[0]; ++m) {
            TW_CAPABILITY cap = {unknown[u], 0, NULL};
            CHECK_RC(Ds(DG_CONTROL, DAT_CAPABILITY, messages[m], &cap), TWRC_FAILURE, TWCC_CAPUNSUPPORTED);
            /* A refused query must not leave a container behind, because after a failure nobody
               would free it. */
            CHECK(cap.hContainer == NULL);
        }
        CHECK_RC(SetCap(unknown[u], TWTY_UINT16, 0), TWRC_FAILURE, TWCC_CAPUNSUPPORTED);
    }
    /* DAT_STATUS reports the last condition once. */
    CHECK_RC(SetCap(0x1234, TWTY_UINT16, 0), TWRC_FAILURE, TWCC_CAPUNSUPPORTED);
    /* CHECK_RC has just read the condition, so this second read must find it cleared. */
    CHECK(Condition() == TWCC_SUCCESS);

    /* RESET gives the default back as the current value; RESETALL all of them. */
    {
        TW_CAPABILITY cap = {ICAP_UNITS, 0, NULL};
        CHECK_RC(Ds(DG_CONTROL, DAT_CAPABILITY, MSG_RESET, &cap), TWRC_SUCCESS, TWCC_SUCCESS);
        CHECK(cap.ConType == TWON_ONEVALUE && cap.hContainer != NULL);
        /* The reset answers with a container holding the restored value, and the host has to free
           it. */
        if (cap.hContainer != NULL) {
            GlobalFree(cap.hContainer);
        }
        CHECK(Current(ICAP_UNITS, MSG_GETCURRENT, TWTY_UINT16) == TWUN_INCHES);
        TW_CAPABILITY all = {0, 0, NULL};
        CHECK_RC(Ds(DG_CONTROL, DAT_CAPABILITY, MSG_RESETALL, &all), TWRC_SUCCESS, TWCC_SUCCESS);
        /* Before this the source stood at 16-bit grey and 600 dpi, so the values below can only
           come from the reset. */
        CHECK(Current(ICAP_PIXELTYPE, MSG_GETCURRENT, TWTY_UINT16) == TWPT_RGB);
        CHECK(Unfix(Current(ICAP_XRESOLUTION, MSG_GETCURRENT, TWTY_FIX32)) == 300.0);
        CHECK(Current(ICAP_BITDEPTH, MSG_GETCURRENT, TWTY_UINT16) == 24);
    }
    CHECK_RC(Ds(DG_IMAGE, DAT_IMAGELAYOUT, MSG_RESET, &layout), TWRC_SUCCESS, TWCC_SUCCESS);
    /* After the layout reset the frame is the whole bed again, in inches since the units are back
       at their default: 12.108 has the whole part 12. */
    CHECK(layout.Frame.Left.Whole == 0 && layout.Frame.Top.Whole == 0 && layout.Frame.Right.Whole == 12);
}

/* ---- Scans. */

typedef struct {
    /* A TWSX_ transfer mechanism; TransferImageOf and Name treat anything but TWSX_NATIVE as
       memory. */
    TW_UINT16 mech;
    int grey;
    /* Bits per sample, not per pixel: Configure multiplies by three for colour, so 16 becomes a
       depth of 48. */
    int bits;
    int dpi;
} Scan;

/* The area of every compared scan, as trqscan's -l 20 -t 30 -x 10 -y 5 (mm). */
static const double kArea[4] = {2.0, 3.0, 3.0, 3.5};

/* The order matters. The depth comes after the pixel type, which resets it, and the centimetres
   come before the resolution and the frame, both of which are given in the units then in force. */
static void Configure(const Scan* scan) {
    SET_OK(ICAP_XFERMECH, TWTY_UINT16, scan->mech);
    SET_OK(ICAP_PIXELTYPE, TWTY_UINT16, scan->grey ? TWPT_GRAY : TWPT_RGB);
    /* Colour depth in bits per pixel, as the capability reports it. */
    SET_OK(ICAP_BITDEPTH, TWTY_UINT16, (TW_UINT32)(scan->grey ? scan->bits : 3 * scan->bits));
    SET_OK(ICAP_UNITS, TWTY_UINT16, TWUN_CENTIMETERS);
    /* 300 dpi is sent as 118.11 dots per centimetre. The fixed-point value is slightly off, and
       the source has to match it to the resolution it lists. */
    SET_OK(ICAP_XRESOLUTION, TWTY_FIX32, Fix(scan->dpi / 2.54));
    TW_IMAGELAYOUT layout;
    memset(&layout, 0, sizeof layout);
    TW_UINT32 bits[4];
    for (int i = 0; i < 4; ++i) {
        /* kArea holds edges, not sizes: left 2.0 and right 3.0 make 10 mm, top 3.0 and bottom 3.5
           make 5 mm. */
        bits[i] = Fix(kArea[i]);
    }
    memcpy(&layout.Frame.Left, &bits[0], 4);
    memcpy(&layout.Frame.Top, &bits[1], 4);
    memcpy(&layout.Frame.Right, &bits[2], 4);
    memcpy(&layout.Frame.Bottom, &bits[3], 4);
    CHECK_RC(Ds(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_SUCCESS, TWCC_SUCCESS);
}

/* Pumps the application's messages until the source has an image. twain2:
 * 0 a 1.x application (DAT_EVENT answers MSG_XFERREADY), 1 a 2.x one that
 * dispatches its messages, 2 a 2.x one that also hands them to DAT_EVENT
 * (MSG_XFERREADY comes through the manager's entry either way). */
static int WaitForImage(int twain2) {
    /* The elapsed time is an unsigned difference, so the limit of 20 seconds holds even if the
       tick counter wraps meanwhile. */
    const DWORD start = GetTickCount();
    /* Read after MSG_ENABLEDS has returned. A notification made inside that call would not count,
       so the source has to wait for the message loop. */
    const int before = g_xferReady;
    while (GetTickCount() - start < 20000) {
        if (twain2 && g_xferReady != before) {
            return 1;
        }
        MSG msg;
        if (!PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
            /* Waits for input for at most 20 ms, so the time limit is looked at even when no
               message arrives. */
            MsgWaitForMultipleObjects(0, NULL, FALSE, 20, QS_ALLINPUT);
            continue;
        }
        if (twain2 != 1) {
            /* The odd start value shows whether the source really filled in TWMessage. */
            TW_EVENT event = {&msg, 0xEEEE};
            const TW_UINT16 rc = Ds(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
            if (rc == TWRC_DSEVENT) {
                /* Only a 1.x application may learn of the image here. For a 2.x one the same
                   answer falls through to the check below and counts as a failure, since the
                   notification belongs to ManagerEntry. */
                if (!twain2 && event.TWMessage == MSG_XFERREADY) {
                    return 1;
                }
                CHECK(event.TWMessage == MSG_NULL);
                /* The source has handled this message itself, so dispatching it as well would
                   process it twice. */
                continue;
            }
            CHECK(rc == TWRC_NOTDSEVENT && event.TWMessage == MSG_NULL);
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    fprintf(stderr, "no MSG_XFERREADY\n");
    ++g_failures;
    return 0;
}

/* Returns 1 only when the source was enabled and has an image waiting. Callers skip the transfer
   otherwise, but still call Disable. */
static int Enable(int twain2) {
    TW_USERINTERFACE ui = {FALSE, FALSE, g_window};
    TW_UINT16 rc = Ds(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    CHECK(rc == TWRC_SUCCESS);
    return rc == TWRC_SUCCESS && WaitForImage(twain2);
}

/* The source accepts this only with no image pending, so a transfer must have been ended or
   dropped by EndTransfer or MSG_RESET beforehand. */
static void Disable(void) {
    TW_USERINTERFACE ui = {FALSE, FALSE, g_window};
    CHECK_RC(Ds(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS, TWCC_SUCCESS);
}

/* wantCount is the number of images still to come. Above 0 the next image can be transferred at
   once; at 0 the source is merely enabled again and can be disabled. */
static void EndTransfer(TW_UINT16 wantCount) {
    TW_PENDINGXFERS pending = {0xEEEE, 0};
    CHECK_RC(Ds(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS, TWCC_SUCCESS);
    CHECK(pending.Count == wantCount);
}

/* The common form of both transfer kinds, so WritePnm needs no knowledge of either. The reader
   allocates the pixels and TransferImageOf frees them. */
typedef struct {
    int width, lines, channels, bits;
    BYTE* pixels; /* top-down, R, G, B, 16-bit samples low byte first */
} Picture;

/* The expected depth is a parameter of its own because it can differ from the scan's: a BMP file
   of a 16-bit scan is announced with 8 bits. */
static void CheckInfo(const TW_IMAGEINFO* info, const Scan* scan, int bits) {
    CHECK(info->ImageWidth > 0 && info->ImageLength > 0);
    CHECK(info->SamplesPerPixel == (scan->grey ? 1 : 3));
    CHECK(info->BitsPerSample[0] == bits && info->BitsPerPixel == bits * info->SamplesPerPixel);
    CHECK(info->PixelType == (scan->grey ? TWPT_GRAY : TWPT_RGB) && info->Compression == TWCP_NONE);
    CHECK(info->Planar == 0);
}

/* Checks the returned bitmap and unpacks it into a Picture of packed rows from the top down.
   Returns 0 when the source gave no handle, in which case nothing was allocated. */
static int ReadNative(const TW_IMAGEINFO* info, Picture* picture, int dpi) {
    TW_HANDLE handle = NULL;
    CHECK_RC(Ds(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle), TWRC_XFERDONE, TWCC_SUCCESS);
    if (handle == NULL) {
        return 0;
    }
    const BYTE* dib = (const BYTE*)GlobalLock(handle);
    BITMAPINFOHEADER header;
    memcpy(&header, dib, sizeof header);
    const int channels = info->SamplesPerPixel;
    CHECK(header.biSize == 40 && header.biWidth == info->ImageWidth && header.biHeight == info->ImageLength);
    CHECK(header.biPlanes == 1 && header.biBitCount == 8 * channels && header.biCompression == BI_RGB);
    /* Bitmap rows are filled up to a multiple of four bytes. A colour row of 79 pixels has 237
       bytes and a stride of 240. */
    const DWORD stride = ((DWORD)header.biWidth * header.biBitCount + 31) / 32 * 4;
    CHECK(header.biSizeImage == stride * (DWORD)header.biHeight);
    /* Dots per metre, rounded to the nearest: 300 dpi gives 3000127 / 254 = 11811. */
    const LONG perMetre = (dpi * 10000 + 127) / 254;
    CHECK(header.biXPelsPerMeter == perMetre && header.biYPelsPerMeter == perMetre);
    /* A grey bitmap needs a palette to be shown as grey: 256 entries whose blue, green and red
       equal the index. Colour has none, so its pixels follow the header directly. */
    CHECK(header.biClrUsed == (channels == 1 ? 256u : 0u));
    for (DWORD i = 0; i < header.biClrUsed; ++i) {
        const BYTE* entry = dib + 40 + 4 * i;
        CHECK(entry[0] == i && entry[1] == i && entry[2] == i && entry[3] == 0);
    }
    /* At least, not exactly, because the size of a global block may be rounded up. */
    CHECK(GlobalSize(handle) >= 40 + 4 * header.biClrUsed + header.biSizeImage);
    const BYTE* bits = dib + 40 + 4 * header.biClrUsed;
    picture->width = header.biWidth;
    picture->lines = header.biHeight;
    picture->channels = channels;
    picture->bits = 8;
    picture->pixels = (BYTE*)malloc((size_t)picture->width * picture->lines * channels);
    for (int y = 0; y < picture->lines; ++y) {
        const BYTE* row = bits + (size_t)(picture->lines - 1 - y) * stride; /* bottom-up */
        BYTE* out = picture->pixels + (size_t)y * picture->width * channels;
        for (int x = 0; x < picture->width; ++x) {
            for (int c = 0; c < channels; ++c) {
                /* For colour, c = 0 (red) reads byte 2 of the pixel and c = 2 reads byte 0; grey
                   is copied as it is. */
                out[x * channels + c] = row[x * channels + (channels == 3 ? 2 - c : 0)]; /* B, G, R */
            }
        }
        /* The filler bytes must be zero: bytes 237 to 239 in the example of 79 pixels. */
        for (DWORD p = (DWORD)picture->width * channels; p < stride; ++p) {
            CHECK(row[p] == 0);
        }
    }
    GlobalUnlock(handle);
    /* The bitmap's handle passes to the application with the transfer, so the host frees it. */
    GlobalFree(handle);
    return 1;
}

/* Strips of rowsPerStrip rows and a few bytes more, alternately by pointer
 * and by handle. */
static int ReadMemory(const TW_IMAGEINFO* info, Picture* picture, int rowsPerStrip) {
    const int channels = info->SamplesPerPixel;
    const int bytes = info->BitsPerSample[0] / 8;
    const DWORD rowBytes = (DWORD)info->ImageWidth * channels * bytes;
    TW_SETUPMEMXFER setup;
    CHECK_RC(Ds(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS, TWCC_SUCCESS);
    CHECK(setup.MinBufSize >= rowBytes && setup.MinBufSize <= setup.Preferred);
    picture->width = info->ImageWidth;
    picture->lines = info->ImageLength;
    picture->channels = channels;
    picture->bits = 8 * bytes;
    picture->pixels = (BYTE*)malloc((size_t)rowBytes * picture->lines);
    /* The three extra bytes cannot hold a row, so the source must fill in whole rows only. With 7
       rows of 100 bytes the buffer has 703 and exactly 700 must be written. */
    const DWORD length = rowBytes * (DWORD)rowsPerStrip + 3;
    HGLOBAL handle = GlobalAlloc(GHND, length);
    BYTE* buffer = (BYTE*)malloc(length);
    int y = 0;
    TW_UINT16 rc = TWRC_SUCCESS;
    /* The cap on strips ends the loop if the source never reports the last one. */
    for (int strip = 0; rc == TWRC_SUCCESS && strip < 100000; ++strip) {
        TW_IMAGEMEMXFER transfer;
        /* Filled with 0xFF so that a field the source forgets to set fails the checks below. */
        memset(&transfer, 0xFF, sizeof transfer);
        const int byHandle = strip % 2 == 1;
        transfer.Memory.Flags = TWMF_APPOWNS | (byHandle ? TWMF_HANDLE : TWMF_POINTER);
        transfer.Memory.Length = length;
        transfer.Memory.TheMem = byHandle ? (TW_MEMREF)handle : (TW_MEMREF)buffer;
        rc = Ds(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &transfer);
        if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) {
            fprintf(stderr, "strip %d: rc %u cc %u\n", strip, rc, Condition());
            ++g_failures;
            break;
        }
        /* The last strip may be shorter: 59 lines in strips of 7 make eight full strips and one of
           3 rows. */
        const int rows = picture->lines - y < rowsPerStrip ? picture->lines - y : rowsPerStrip;
        CHECK(transfer.Compression == TWCP_NONE && transfer.BytesPerRow == rowBytes);
        CHECK(transfer.Columns == (TW_UINT32)info->ImageWidth && transfer.Rows == (TW_UINT32)rows);
        CHECK(transfer.XOffset == 0 && transfer.YOffset == (TW_UINT32)y);
        CHECK(transfer.BytesWritten == rowBytes * (TW_UINT32)rows);
        /* The end must be reported together with the last rows, neither before them nor in an
           extra empty strip. */
        CHECK((rc == TWRC_XFERDONE) == (y + rows == picture->lines));
        /* A wrong row count stops the loop before the copy, which relies on the strip holding as
           many rows as expected. */
        if (transfer.Rows != (TW_UINT32)rows) {
            break;
        }
        const BYTE* data = byHandle ? (const BYTE*)GlobalLock(handle) : buffer;
        memcpy(picture->pixels + (size_t)y * rowBytes, data, (size_t)rows * rowBytes);
        if (byHandle) {
            GlobalUnlock(handle);
        }
        y += rows;
    }
    CHECK(y == picture->lines);
    free(buffer);
    GlobalFree(handle);
    /* Only a complete picture counts as read. The pixels stay allocated either way, for the caller
       to free. */
    return y == picture->lines;
}

/* The picture as trqscan writes PNM: 16-bit samples high byte first. */
static void WritePnm(const Picture* picture, const char* name) {
    char path[MAX_PATH];
    snprintf(path, sizeof path, "%s\\%s", g_outDir, name);
    /* Binary mode matters: in text mode a sample byte of 0x0A would be written as two bytes. */
    FILE* file = fopen(path, "wb");
    CHECK(file != NULL);
    if (file == NULL) {
        return;
    }
    fprintf(file, "%s\n%d %d\n%d\n", picture->channels == 3 ? "P6" : "P5", picture->width, picture->lines,
            picture->bits == 16 ? 65535 : 255);
    const size_t samples = (size_t)picture->width * picture->lines * picture->channels;
    for (size_t i = 0; i < samples; ++i) {
        if (picture->bits == 16) {
            /* Picture keeps the low byte first, so the pair is swapped: 0x34 0x12 in memory is
               written as 0x12 0x34. */
            fputc(picture->pixels[2 * i + 1], file);
            fputc(picture->pixels[2 * i], file);
        } else {
            fputc(picture->pixels[i], file);
        }
    }
    fclose(file);
}

/* Builds the file name the caller looks for: a memory scan in colour with 16 bits at 300 dpi gives
   memory_colour16_300.pnm. The result points into the caller's buffer. */
static const char* Name(const Scan* scan, char* out, size_t size) {
    snprintf(out, size, "%s_%s%d_%d.pnm", scan->mech == TWSX_NATIVE ? "native" : "memory",
             scan->grey ? "grey" : "colour", scan->bits, scan->dpi);
    return out;
}

/* One image of an enabled source: info, transfer, end with the images left. */
static void TransferImageOf(const Scan* scan, int rowsPerStrip, const char* pnm, TW_UINT16 left) {
    TW_IMAGEINFO info;
    CHECK_RC(Ds(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS, TWCC_SUCCESS);
    CheckInfo(&info, scan, scan->bits);
    /* Configure has set centimetres, so 300 dpi is reported as 118.11, whose whole part is 118. */
    CHECK(info.XResolution.Whole == (TW_INT16)(scan->dpi / 2.54)); /* dots per cm */
    /* The null pointer lets the free below run even when the reader gave up before allocating. */
    Picture picture = {0, 0, 0, 0, NULL};
    const int ok = scan->mech == TWSX_NATIVE ? ReadNative(&info, &picture, scan->dpi) : ReadMemory(&info, &picture, rowsPerStrip);
    if (ok) {
        CHECK(picture.width == info.ImageWidth && picture.lines == info.ImageLength);
        if (pnm != NULL) {
            WritePnm(&picture, pnm);
        }
    }
    free(picture.pixels);
    /* Done even after a failed read, because the source cannot be disabled while the image is
       still open. */
    EndTransfer(left);
}

/* The common case of a single image, after which none may be left. A native transfer ignores
   rowsPerStrip, so callers pass 0 there. */
static void TransferImage(const Scan* scan, int rowsPerStrip, const char* pnm) {
    TransferImageOf(scan, rowsPerStrip, pnm, 0);
}

/* A scan as an application makes it, in a session of its own, so that the
 * library starts afresh as trqscan does. */
static void ScanAndWrite(const Scan* scan, int twain2) {
    char name[64];
    OpenSource(twain2);
    Configure(scan);
    if (Enable(twain2)) {
        TransferImage(scan, 7, Name(scan, name, sizeof name));
    }
    Disable();
    CloseSource();
}

/* ---- Errors, cancels and faults. */

/* trqscan in another process: it scans only if no claim is left held. */
static void CheckClaimReleased(void) {
    char command[2 * MAX_PATH];
    snprintf(command, sizeof command,
             "\"%s\" --device sim --mode gray --resolution 200 -x 5 -y 5 -o \"%s\\claim.pnm\"", g_trqscan, g_outDir);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        fprintf(stderr, "cannot run %s\n", g_trqscan);
        ++g_failures;
        return;
    }
    WaitForSingleObject(process.hProcess, 60000);
    /* Starts at a nonzero value so that a failed query counts as an error. A process still running
       after the 60 seconds also gives a nonzero code. */
    DWORD code = 99;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    if (code != 0) {
        fprintf(stderr, "trqscan beside the source: exit %lu\n", code);
        ++g_failures;
    }
}

/* Walks one source through the states in order and tries in each what does not belong there. A
   refused call must leave the state unchanged, since the following checks depend on it. */
static void CheckStates(void) {
    TW_CAPABILITY cap = {ICAP_XFERMECH, 0, NULL};
    TW_IMAGEINFO info;
    TW_IMAGELAYOUT layout;
    TW_PENDINGXFERS pending;
    TW_USERINTERFACE ui = {FALSE, FALSE, g_window};
    TW_HANDLE handle = NULL;
    TW_SETUPMEMXFER setup;

    /* State 3: nothing but identity, entry point and open. */
    CHECK_RC(Ds(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap), TWRC_FAILURE, TWCC_SEQERROR);
    CHECK_RC(Ds(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_FAILURE, TWCC_SEQERROR);
    CHECK_RC(Ds(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout), TWRC_FAILURE, TWCC_SEQERROR);
    CHECK_RC(Ds(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &g_source), TWRC_FAILURE, TWCC_SEQERROR);

    OpenSource(0);
    /* State 4. */
    TW_ENTRYPOINT entry = {sizeof(TW_ENTRYPOINT), ManagerEntry, MemAllocate, MemFree, MemLock, MemUnlock};
    /* The entry point is accepted only before opening, so that it cannot change under a running
       session. */
    CHECK_RC(Ds(DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &entry), TWRC_FAILURE, TWCC_SEQERROR);
    /* The source takes one application at a time: a second open is refused with its own condition,
       and the first session goes on. */
    CHECK_RC(Ds(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &g_source), TWRC_FAILURE, TWCC_MAXCONNECTIONS);
    CHECK_RC(Ds(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_FAILURE, TWCC_SEQERROR);
    CHECK_RC(Ds(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle), TWRC_FAILURE, TWCC_SEQERROR);
    CHECK_RC(Ds(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_FAILURE, TWCC_SEQERROR);
    CHECK_RC(Ds(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_FAILURE, TWCC_SEQERROR);
    CHECK_RC(Ds(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_FAILURE, TWCC_SEQERROR);
    /* Triplets the source does not know, and the callbacks that are the manager's. */
    TW_CALLBACK2 callback = {NULL, 0, 0};
    CHECK_RC(Ds(DG_CONTROL, DAT_CALLBACK2, MSG_REGISTER_CALLBACK, &callback), TWRC_FAILURE, TWCC_BADPROTOCOL);
    CHECK_RC(Ds(DG_CONTROL, DAT_PENDINGXFERS, 0x0702, &pending), TWRC_FAILURE, TWCC_BADPROTOCOL);
    CHECK_RC(Ds(DG_AUDIO, 0x0201, MSG_GET, &pending), TWRC_FAILURE, TWCC_BADPROTOCOL);
    /* The triplet is known but its data is missing, so the answer is a bad value and not a bad
       protocol. */
    CHECK_RC(Ds(DG_CONTROL, DAT_CAPABILITY, MSG_GET, NULL), TWRC_FAILURE, TWCC_BADVALUE);

    /* Its own dialog needs a display: without one (Wine in the tests) the
     * source says so and stays in state 4. */
    TW_USERINTERFACE shown = {TRUE, FALSE, g_window};
    const TW_UINT16 shownRc = Ds(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &shown);
    /* Either outcome is accepted, depending on the display. After a success Disable brings the
       source back to state 4, where the checks below expect it. */
    if (shownRc == TWRC_SUCCESS) {
        Disable();
    } else {
        CHECK(shownRc == TWRC_FAILURE && Condition() == TWCC_OPERATIONERROR);
        CHECK_RC(Ds(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_FAILURE, TWCC_SEQERROR);
    }

    Scan scan = {TWSX_NATIVE, 1, 8, 200};
    Configure(&scan);
    CHECK_RC(Ds(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS, TWCC_SUCCESS);
    /* State 5 until the application's loop runs. */
    CHECK_RC(Ds(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_FAILURE, TWCC_SEQERROR);
    /* Settings are frozen once the source is enabled; only reading them still works, as the state
       6 checks show. */
    CHECK_RC(SetCap(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY), TWRC_FAILURE, TWCC_SEQERROR);
    CHECK_RC(Ds(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_FAILURE, TWCC_SEQERROR);
    CHECK_RC(Ds(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_FAILURE, TWCC_SEQERROR);
    CHECK(WaitForImage(0));
    /* State 6. */
    CHECK_RC(Ds(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_FAILURE, TWCC_SEQERROR);
    CHECK_RC(SetCap(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_RGB), TWRC_FAILURE, TWCC_SEQERROR);
    /* Configure chose the native mechanism, so a memory transfer is out of sequence even though an
       image is waiting. */
    CHECK_RC(Ds(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &setup), TWRC_FAILURE, TWCC_SEQERROR); /* not negotiated */
    CHECK(Current(ICAP_XFERMECH, MSG_GETCURRENT, TWTY_UINT16) == TWSX_NATIVE);              /* GET still works */
    CHECK_RC(Ds(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle), TWRC_XFERDONE, TWCC_SUCCESS);
    /* The pixels do not matter here, so the bitmap is freed unread. */
    if (handle != NULL) {
        GlobalFree(handle);
    }
    /* State 7. */
    CHECK_RC(Ds(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle), TWRC_FAILURE, TWCC_SEQERROR);
    /* Dropping pending images belongs to state 6. Once a transfer has happened, only MSG_ENDXFER
       leads on. */
    CHECK_RC(Ds(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_FAILURE, TWCC_SEQERROR);
    CHECK_RC(Ds(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_FAILURE, TWCC_SEQERROR);
    CHECK_RC(Ds(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS, TWCC_SUCCESS);
    EndTransfer(0);
    /* Back in 5. */
    CHECK_RC(Ds(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_FAILURE, TWCC_SEQERROR);
    Disable();
    CloseSource();
}

static void CheckCancels(void) {
    const Scan memory = {TWSX_MEMORY, 0, 16, 300};
    TW_PENDINGXFERS pending;
    OpenSource(0);
    Configure(&memory);

    /* The pending image dropped before its transfer (MSG_RESET in state 6). */
    if (Enable(0)) {
        CHECK_RC(Ds(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS, TWCC_SUCCESS);
        CHECK(pending.Count == 0);
        /* Checked while the source is still enabled: the claim on the scanner must go with the
           dropped image and not wait for Disable or CloseSource. */
        CheckClaimReleased();
    }
    Disable();

    /* Ended after its first strip (MSG_ENDXFER in state 7). */
    if (Enable(0)) {
        TW_IMAGEINFO info;
        CHECK_RC(Ds(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS, TWCC_SUCCESS);
        const DWORD rowBytes = (DWORD)info.ImageWidth * 3 * 2;
        /* Room for four rows only. The area is 5 mm high, about 59 lines at 300 dpi, so the image
           is still unfinished when it is ended. */
        BYTE* buffer = (BYTE*)malloc(rowBytes * 4);
        TW_IMAGEMEMXFER transfer;
        memset(&transfer, 0xFF, sizeof transfer);
        transfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
        transfer.Memory.Length = rowBytes * 4;
        transfer.Memory.TheMem = buffer;
        /* Plain success and not TWRC_XFERDONE, since more strips would follow. */
        CHECK_RC(Ds(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &transfer), TWRC_SUCCESS, TWCC_SUCCESS);
        CHECK(transfer.Rows == 4);
        free(buffer);
        EndTransfer(0);
        CheckClaimReleased();
    }
    Disable();

    /* The indicator's Cancel, pressed before the transfer reads a line. */
    if (Enable(0)) {
        HWND indicator = FindProgressWindow();
        CHECK(indicator != NULL);
        /* The message is posted and so waits in the queue. The host pumps nothing before the
           transfer, so the source has to fetch it itself and notice the cancel there. */
        PostMessageW(indicator, WM_COMMAND, IDCANCEL, 0);
        TW_UINT16 rc;
        TW_IMAGEMEMXFER transfer;
        BYTE buffer[65536];
        memset(&transfer, 0xFF, sizeof transfer);
        transfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
        transfer.Memory.Length = sizeof buffer;
        transfer.Memory.TheMem = buffer;
        rc = Ds(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &transfer);
        CHECK(rc == TWRC_CANCEL);
        /* The cancelled image is over: no more strips, then ENDXFER. */
        CHECK_RC(Ds(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &transfer), TWRC_FAILURE, TWCC_SEQERROR);
        EndTransfer(0);
        /* Ending the cancelled image must also take the progress window away. */
        CHECK(FindProgressWindow() == NULL);
        CheckClaimReleased();
    }
    Disable();

    /* And the next scans work, whole: two bed scans for a transfer count of 2. */
    SET_OK(CAP_XFERCOUNT, TWTY_INT16, 2);
    if (Enable(0)) {
        /* The first image leaves one pending, so the second is transferred without enabling or
           waiting again. After it the count is 0. */
        TransferImageOf(&memory, 16, NULL, 1);
        TransferImageOf(&memory, 16, NULL, 0);
    }
    Disable();
    CloseSource();

    /* The same cancel of a native transfer. */
    const Scan native = {TWSX_NATIVE, 1, 8, 200};
    OpenSource(2);
    Configure(&native);
    if (Enable(2)) {
        PostMessageW(FindProgressWindow(), WM_COMMAND, IDCANCEL, 0);
        /* A start value other than null, so the check below proves that the source cleared the
           handle and left the application nothing to free. */
        TW_HANDLE handle = (TW_HANDLE)1;
        CHECK_RC(Ds(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle), TWRC_CANCEL, TWCC_SUCCESS);
        CHECK(handle == NULL);
        EndTransfer(0);
    }
    Disable();
    CloseSource();
}

static void SetEnv(const char* name, const char* value) {
    char text[512];
    snprintf(text, sizeof text, "%s=%s", name, value);
    /* The C runtime keeps its own copy of the environment beside the process's, so both are
       changed; child processes inherit the latter. An empty value removes the variable from both. */
    _putenv(text);
    SetEnvironmentVariableA(name, value[0] != '\0' ? value : NULL);
}

/* Bulk reads in a trace of the library's USB transfers. */
static int CountBulkReads(const char* path) {
    FILE* file = fopen(path, "r");
    int count = 0;
    char line[512];
    while (file != NULL && fgets(line, sizeof line, file) != NULL) {
        /* Each bulk read is a line that starts with "bin ". A trace that cannot be opened counts
           as 0, which the caller's check then reports. */
        count += strncmp(line, "bin ", 4) == 0;
    }
    if (file != NULL) {
        fclose(file);
    }
    return count;
}

/* Runs the same scan twice: the first, traced run counts the bulk reads, and the second fails at
   the last of them. The two sessions must make the same calls up to the transfer, or the count
   would point at another read. */
static void CheckFault(void) {
    const Scan scan = {TWSX_NATIVE, 0, 8, 200};
    char trace[MAX_PATH], fault[64];
    snprintf(trace, sizeof trace, "%s\\fault_trace.txt", g_outDir);
    /* Lines left from an earlier run could otherwise be counted too. */
    DeleteFileA(trace);

    /* A scan traced, to find the bulk read that carries the image. */
    SetEnv("TRQSCAN_TRACE", trace);
    OpenSource(2);
    CHECK(Current(CAP_DEVICEONLINE, MSG_GETCURRENT, TWTY_BOOL) == 1);
    Configure(&scan);
    if (Enable(2)) {
        TransferImage(&scan, 0, NULL);
    }
    Disable();
    CloseSource();
    /* Tracing ends before the second session, so the trace holds only the fault-free scan. */
    SetEnv("TRQSCAN_TRACE", "");
    const int reads = CountBulkReads(trace);
    CHECK(reads > 1);

    /* The same scan with the scanner gone at its last bulk read (a failed
     * read alone the library reads again). */
    snprintf(fault, sizeof fault, "bulkin:%d:unplug", reads);
    /* The number is the read at which the fault strikes: with 12 reads counted the text is
       "bulkin:12:unplug". */
    SetEnv("TRQSCAN_SIM_FAULT", fault);
    OpenSource(2);
    /* Asking whether the scanner is online opens the device, which takes the
     * fault list; trqscan, run below, must not inherit it. */
    CHECK(Current(CAP_DEVICEONLINE, MSG_GETCURRENT, TWTY_BOOL) == 1);
    SetEnv("TRQSCAN_SIM_FAULT", "");
    Configure(&scan);
    if (Enable(2)) {
        TW_HANDLE handle = (TW_HANDLE)1;
        CHECK_RC(Ds(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle), TWRC_FAILURE, TWCC_OPERATIONERROR);
        CHECK(handle == NULL);
        /* The claim must be released at the failure itself, although the image is still pending. */
        CheckClaimReleased();
        /* The failed image stays pending (state 6) until the application drops it. */
        TW_PENDINGXFERS pending;
        CHECK_RC(Ds(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending), TWRC_SUCCESS, TWCC_SUCCESS);
        CHECK(pending.Count == 1);
        /* The dropped image brings the source back to state 5, from which Disable is allowed. */
        CHECK_RC(Ds(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS, TWCC_SUCCESS);
    }
    Disable();
    /* The next scan of the same session works. */
    if (Enable(2)) {
        TransferImage(&scan, 0, NULL);
    }
    Disable();
    CloseSource();
}

/* ---- File transfers. */

static int Offered(TW_UINT16 format) {
    BYTE data[128];
    TW_UINT16 conType = 0;
    const size_t bytes = GetCap(ICAP_IMAGEFILEFORMAT, MSG_GET, &conType, data, sizeof data);
    TW_ENUMERATION formats;
    memcpy(&formats, data, 14);
    int offered = 0;
    /* Items are 2 bytes each behind the 14-byte header. The loop stops at the item count or at the
       size of the answer, whichever comes first; a refused query has size 0 and offers nothing. */
    for (TW_UINT32 i = 0; conType == TWON_ENUMERATION && i < formats.NumItems && 14 + 2 * i + 2 <= bytes; ++i) {
        TW_UINT16 item;
        memcpy(&item, data + 14 + 2 * i, 2);
        offered |= item == format;
    }
    return offered;
}

/* Each file from a session of its own, for the caller to compare with trqscan's scan. */
static void CheckFileTransfers(void) {
    static const struct {
        TW_UINT16 format;
        const char* name;
        int grey, bits;
    } files[] = {{TWFF_BMP, "file_grey8_200.bmp", 1, 8}, {TWFF_BMP, "file_colour8_200.bmp", 0, 8},
                 {TWFF_PNG, "file_colour16_200.png", 0, 16}, {TWFF_PNG, "file_grey16_200.png", 1, 16},
                 {TWFF_TIFF, "file_colour16_200.tif", 0, 16}, {TWFF_TIFF, "file_grey16_200.tif", 1, 16},
                 {TWFF_BMP, "file_colour8_600.bmp", 0, 16 /* a BMP holds 8 bits */}};
    for (size_t f = 0; f < sizeof files / sizeof files[0]; ++f) {
        /* The last entry, index 6, is the only one scanned at 600 dpi. */
        const Scan scan = {TWSX_FILE, files[f].grey, files[f].bits, f == 6 ? 600 : 200};
        OpenSource(2);
        CHECK(Offered(files[f].format));
        Configure(&scan);
        TW_SETUPFILEXFER setup;
        memset(&setup, 0, sizeof setup);
        snprintf(setup.FileName, sizeof setup.FileName, "%s\\%s", g_outDir, files[f].name);
        setup.Format = files[f].format;
        CHECK_RC(Ds(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS, TWCC_SUCCESS);
        TW_SETUPFILEXFER back;
        CHECK_RC(Ds(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &back), TWRC_SUCCESS, TWCC_SUCCESS);
        /* Reading the setup back shows that the name and format were stored as given. */
        CHECK(strcmp(back.FileName, setup.FileName) == 0 && back.Format == setup.Format);
        if (Enable(2)) {
            TW_IMAGEINFO info;
            CHECK_RC(Ds(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS, TWCC_SUCCESS);
            /* The info must describe the file and not the scan: the BMP entry configured with 16
               bits is announced with 8. */
            CheckInfo(&info, &scan, files[f].format == TWFF_BMP ? 8 : files[f].bits);
            /* No data is passed, since the target is already known from the setup, and the whole
               file is written in this one call. */
            CHECK_RC(Ds(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, NULL), TWRC_XFERDONE, TWCC_SUCCESS);
            EndTransfer(0);
        }
        Disable();
        CloseSource();
    }

    /* A format the source does not write, and a folder that does not exist. */
    OpenSource(2);
    TW_SETUPFILEXFER setup;
    memset(&setup, 0, sizeof setup);
    strcpy(setup.FileName, "x.jpg");
    setup.Format = 4; /* JFIF */
    CHECK_RC(Ds(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_FAILURE, TWCC_BADVALUE);
    snprintf(setup.FileName, sizeof setup.FileName, "%s\\missing\\x.bmp", g_outDir);
    setup.Format = TWFF_BMP;
    /* A missing folder is not noticed when the name is set, unlike a bad format; the error comes
       at the transfer. The setup is made before Configure here, so it must also survive the
       changes of capability. */
    CHECK_RC(Ds(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS, TWCC_SUCCESS);
    const Scan scan = {TWSX_FILE, 1, 8, 200};
    Configure(&scan);
    if (Enable(2)) {
        CHECK_RC(Ds(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, NULL), TWRC_FAILURE, TWCC_FILEWRITEERROR);
        CheckClaimReleased();
        TW_PENDINGXFERS pending;
        /* The image stays pending after the failed write and has to be dropped before Disable. */
        CHECK_RC(Ds(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS, TWCC_SUCCESS);
    }
    Disable();
    CloseSource();
}

/* Exits with 2 for wrong usage and 1 when the source cannot be loaded or a check has failed. The
   suites run one after another in this process, each leaving the source closed for the next. */
int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: twain_host DS_FILE OUT_DIR TRQSCAN_EXE\n");
        return 2;
    }
    g_outDir = argv[2];
    g_trqscan = argv[3];
    HMODULE ds = LoadLibraryA(argv[1]);
    if (ds == NULL) {
        fprintf(stderr, "cannot load %s: %lu\n", argv[1], GetLastError());
        return 1;
    }
    g_entry = (DSENTRYPROC)(void*)GetProcAddress(ds, "DS_Entry");
    if (g_entry == NULL) {
        fprintf(stderr, "no DS_Entry\n");
        return 1;
    }
    /* A message-only window is enough as the parent for the source's user interface and needs no
       display. */
    g_window = CreateWindowExW(0, L"STATIC", L"twain host", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
    CHECK(g_window != NULL);
    CheckExports(ds);
    CheckIdentity();

    OpenSource(2);
    CheckCapabilities();
    CloseSource();

    /* The compared scans: 2.x grey ones, 1.x colour ones. */
    static const int dpis[] = {200, 300, 600};
    for (int d = 0; d < 3; ++d) {
        for (int grey = 0; grey <= 1; ++grey) {
            const Scan native = {TWSX_NATIVE, grey, 8, dpis[d]};
            /* The grey flag doubles as the twain2 argument: 0 is a 1.x application using
               DAT_EVENT, 1 a 2.x one that only dispatches. The remaining variant, 2, is used by
               other suites. */
            ScanAndWrite(&native, grey);
            for (int bits = 8; bits <= 16; bits += 8) {
                /* Together with the native scan this makes three sessions for each resolution and
                   colour mode, 18 in all. */
                const Scan memory = {TWSX_MEMORY, grey, bits, dpis[d]};
                ScanAndWrite(&memory, grey);
            }
        }
    }

    CheckStates();
    CheckCancels();
    CheckFault();
    CheckFileTransfers();
    /* Checked after the suites have run, so the counts cover the sessions of all of them. No scan
       here should make the source ask to be closed. */
    CHECK(g_badManagerCalls == 0);
    CHECK(g_closeRequests == 0);
    FreeLibrary(ds);
    if (g_failures != 0) {
        fprintf(stderr, "%d checks failed\n", g_failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
