/* The part of the TWAIN 2 interface that a flatbed data source and its
 * source-manager side use: types, identifiers and structures. Valid C and
 * C++, laid out for 64-bit Windows. Every structure uses 2-byte packing. */
#ifndef TRQSCAN_TWAIN_H
#define TRQSCAN_TWAIN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#include <windows.h>
/* Matters for 32-bit Windows, where both sides of a call must agree on who clears the stack;
   64-bit Windows has one convention and ignores it. */
#define TW_CALLINGSTYLE WINAPI
#else
#define TW_CALLINGSTYLE
#endif

#ifdef __cplusplus
/* C++ and C11 spell the compile-time check differently; this name lets one list of checks serve
   both. */
#define TW_STATIC_ASSERT(cond, text) static_assert(cond, text)
extern "C" {
#else
#define TW_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

typedef int8_t TW_INT8;
typedef int16_t TW_INT16;
typedef int32_t TW_INT32;
typedef uint8_t TW_UINT8;
typedef uint16_t TW_UINT16;
typedef uint32_t TW_UINT32;
/* Two bytes, unlike the four-byte Windows BOOL. Using BOOL in a structure would move the fields
   after it, such as hParent in TW_USERINTERFACE. */
typedef uint16_t TW_BOOL;
typedef void* TW_HANDLE;
typedef void* TW_MEMREF;
/* An integer as wide as a pointer, 8 bytes on 64-bit Windows. */
typedef uintptr_t TW_UINTPTR;
/* The number in the name is not the array size: TW_STR32 takes 34 bytes, TW_STR64 66 and TW_STR128
   130, while TW_STR255 takes 256. Use sizeof when copying into one, and leave room for the
   terminator. */
typedef char TW_STR32[34];
typedef char TW_STR64[66];
typedef char TW_STR128[130];
typedef char TW_STR255[256];

#pragma pack(push, 2)

/* The value is Whole + Frac / 65536, so 1.5 is Whole 1 and Frac 32768, and -0.5 is Whole -1 and
   Frac 32768. Whole comes first in memory, so on a little-endian machine the structure does not
   read as an ordinary 16.16 integer. */
typedef struct { TW_INT16 Whole; TW_UINT16 Frac; } TW_FIX32;
typedef struct { TW_FIX32 Left, Top, Right, Bottom; } TW_FRAME;

typedef struct {
    TW_UINT16 MajorNum;
    TW_UINT16 MinorNum;
    TW_UINT16 Language;
    TW_UINT16 Country;
    TW_STR32 Info;
} TW_VERSION;

/* Packing decides the layout: Id and Version take 4 + 42 = 46 bytes, the protocol numbers follow,
   and SupportedGroups lands at 50, where default alignment would move it to 52. The three strings
   then start at 54, 88 and 122, and the whole ends at 156. */
typedef struct {
    TW_UINT32 Id;
    TW_VERSION Version;
    TW_UINT16 ProtocolMajor;
    TW_UINT16 ProtocolMinor;
    TW_UINT32 SupportedGroups;
    TW_STR32 Manufacturer;
    TW_STR32 ProductFamily;
    TW_STR32 ProductName;
} TW_IDENTITY;

/* ConType tells which container structure lies behind hContainer, one of the TWON_ values. The
   handle sits at offset 4 because of the packing; default alignment would put it at 8 on 64-bit
   Windows. */
typedef struct {
    TW_UINT16 Cap;
    TW_UINT16 ConType;
    TW_HANDLE hContainer;
} TW_CAPABILITY;

/* Item is 32 bits wide whatever ItemType says. A TW_FIX32 fits as raw bits, but a TW_FRAME of 16
   bytes does not. */
typedef struct { TW_UINT16 ItemType; TW_UINT32 Item; } TW_ONEVALUE;

/* ItemList marks where the items begin, and they run on past the declared element. Compute a
   container's size from the offset 14, not from sizeof, which is 16 with its padding byte: three
   TW_UINT16 items need 14 + 3 * 2 = 20 bytes. CurrentIndex and DefaultIndex count items from 0 and
   are not values themselves. */
typedef struct {
    TW_UINT16 ItemType;
    TW_UINT32 NumItems;
    TW_UINT32 CurrentIndex;
    TW_UINT32 DefaultIndex;
    TW_UINT8 ItemList[1];
} TW_ENUMERATION;

/* The five values share ItemType and take 32 bits each, so fixed-point ones are stored as the bits
   of a TW_FIX32 and cannot be compared as integers. */
typedef struct {
    TW_UINT16 ItemType;
    TW_UINT32 MinValue;
    TW_UINT32 MaxValue;
    TW_UINT32 StepSize;
    TW_UINT32 DefaultValue;
    TW_UINT32 CurrentValue;
} TW_RANGE;

/* Like TW_ENUMERATION but without indexes, so the items begin at offset 6: ten TW_UINT16 items
   need 6 + 10 * 2 = 26 bytes. */
typedef struct {
    TW_UINT16 ItemType;
    TW_UINT32 NumItems;
    TW_UINT8 ItemList[1];
} TW_ARRAY;

typedef struct {
    TW_FRAME Frame;
    TW_UINT32 DocumentNumber;
    TW_UINT32 PageNumber;
    TW_UINT32 FrameNumber;
} TW_IMAGELAYOUT;

/* BitsPerSample has a fixed eight entries, of which SamplesPerPixel are in use. Three samples of 8
   bits make BitsPerPixel 24, and three of 16 make 48. */
typedef struct {
    TW_FIX32 XResolution;
    TW_FIX32 YResolution;
    TW_INT32 ImageWidth;
    TW_INT32 ImageLength;
    TW_INT16 SamplesPerPixel;
    TW_INT16 BitsPerSample[8];
    TW_INT16 BitsPerPixel;
    TW_BOOL Planar;
    TW_INT16 PixelType;
    TW_UINT16 Compression;
} TW_IMAGEINFO;

/* Flags joins one TWMF owner bit with one form bit, and the form bit tells whether TheMem is a
   pointer or a handle that has to be locked first. */
typedef struct {
    TW_UINT32 Flags;
    TW_UINT32 Length;
    TW_MEMREF TheMem;
} TW_MEMORY;

/* Memory starts at 2 + 6 * 4 = 26, which puts TheMem at 34, an address not aligned for a pointer.
   Reach it through the structure; a plain pointer to the field would promise alignment it lacks. */
typedef struct {
    TW_UINT16 Compression;
    TW_UINT32 BytesPerRow;
    TW_UINT32 Columns;
    TW_UINT32 Rows;
    TW_UINT32 XOffset;
    TW_UINT32 YOffset;
    TW_UINT32 BytesWritten;
    TW_MEMORY Memory;
} TW_IMAGEMEMXFER;

typedef struct {
    TW_UINT32 MinBufSize;
    TW_UINT32 MaxBufSize;
    TW_UINT32 Preferred;
} TW_SETUPMEMXFER;

/* FileName fills 256 bytes, so a path has at most 255 bytes before its terminator. */
typedef struct {
    TW_STR255 FileName;
    TW_UINT16 Format;
    TW_INT16 VRefNum;
} TW_SETUPFILEXFER;

typedef struct {
    TW_UINT16 Count;
    TW_UINT32 EOJ;
} TW_PENDINGXFERS;

typedef struct {
    TW_BOOL ShowUI;
    TW_BOOL ModalUI;
    TW_HANDLE hParent;
} TW_USERINTERFACE;

typedef struct {
    TW_UINT16 ConditionCode;
    TW_UINT16 Data;
} TW_STATUS;

typedef struct {
    TW_MEMREF pEvent;
    TW_UINT16 TWMessage;
} TW_EVENT;

/* RefCon has 32 bits here and cannot hold a 64-bit pointer; TW_CALLBACK2 widens it, which accounts
   for the sizes 14 and 18. */
typedef struct {
    TW_MEMREF CallBackProc;
    TW_UINT32 RefCon;
    TW_INT16 Message;
} TW_CALLBACK;

typedef struct {
    TW_MEMREF CallBackProc;
    TW_UINTPTR RefCon;
    TW_INT16 Message;
} TW_CALLBACK2;

typedef TW_UINT16(TW_CALLINGSTYLE* DSMENTRYPROC)(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg,
                                                 TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
/* Lacks the dest argument of DSMENTRYPROC. The two types must not be swapped, as every later
   argument would shift by one place. */
typedef TW_UINT16(TW_CALLINGSTYLE* DSENTRYPROC)(TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat,
                                                TW_UINT16 msg, TW_MEMREF data);
typedef TW_HANDLE(TW_CALLINGSTYLE* DSM_MEMALLOCATE)(TW_UINT32 bytes);
typedef void(TW_CALLINGSTYLE* DSM_MEMFREE)(TW_HANDLE handle);
typedef TW_MEMREF(TW_CALLINGSTYLE* DSM_MEMLOCK)(TW_HANDLE handle);
typedef void(TW_CALLINGSTYLE* DSM_MEMUNLOCK)(TW_HANDLE handle);

/* Four bytes of Size and five pointers make 4 + 5 * 8 = 44; default alignment would give 48 and
   move each pointer. */
typedef struct {
    TW_UINT32 Size;
    DSMENTRYPROC DSM_Entry;
    DSM_MEMALLOCATE DSM_MemAllocate;
    DSM_MEMFREE DSM_MemFree;
    DSM_MEMLOCK DSM_MemLock;
    DSM_MEMUNLOCK DSM_MemUnlock;
} TW_ENTRYPOINT;

#pragma pack(pop)

/* Sizes and offsets as measured on Win64. */
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
TW_STATIC_ASSERT(sizeof(TW_FIX32) == 4, "TW_FIX32");
/* Sizes alone would miss two equally large fields changing places, so key offsets are checked too.
   The checks hold for 8-byte pointers only, hence the condition around them. */
TW_STATIC_ASSERT(sizeof(TW_FRAME) == 16, "TW_FRAME");
TW_STATIC_ASSERT(sizeof(TW_VERSION) == 42, "TW_VERSION");
TW_STATIC_ASSERT(sizeof(TW_IDENTITY) == 156, "TW_IDENTITY");
TW_STATIC_ASSERT(offsetof(TW_IDENTITY, ProtocolMajor) == 46, "TW_IDENTITY.ProtocolMajor");
TW_STATIC_ASSERT(offsetof(TW_IDENTITY, SupportedGroups) == 50, "TW_IDENTITY.SupportedGroups");
TW_STATIC_ASSERT(offsetof(TW_IDENTITY, Manufacturer) == 54, "TW_IDENTITY.Manufacturer");
TW_STATIC_ASSERT(offsetof(TW_IDENTITY, ProductName) == 122, "TW_IDENTITY.ProductName");
TW_STATIC_ASSERT(sizeof(TW_CAPABILITY) == 12, "TW_CAPABILITY");
TW_STATIC_ASSERT(offsetof(TW_CAPABILITY, hContainer) == 4, "TW_CAPABILITY.hContainer");
TW_STATIC_ASSERT(sizeof(TW_ONEVALUE) == 6, "TW_ONEVALUE");
TW_STATIC_ASSERT(sizeof(TW_ENUMERATION) == 16, "TW_ENUMERATION");
TW_STATIC_ASSERT(offsetof(TW_ENUMERATION, ItemList) == 14, "TW_ENUMERATION.ItemList");
TW_STATIC_ASSERT(sizeof(TW_RANGE) == 22, "TW_RANGE");
TW_STATIC_ASSERT(offsetof(TW_RANGE, CurrentValue) == 18, "TW_RANGE.CurrentValue");
TW_STATIC_ASSERT(sizeof(TW_ARRAY) == 8, "TW_ARRAY");
TW_STATIC_ASSERT(offsetof(TW_ARRAY, ItemList) == 6, "TW_ARRAY.ItemList");
TW_STATIC_ASSERT(sizeof(TW_IMAGELAYOUT) == 28, "TW_IMAGELAYOUT");
TW_STATIC_ASSERT(sizeof(TW_IMAGEINFO) == 42, "TW_IMAGEINFO");
TW_STATIC_ASSERT(offsetof(TW_IMAGEINFO, BitsPerSample) == 18, "TW_IMAGEINFO.BitsPerSample");
TW_STATIC_ASSERT(offsetof(TW_IMAGEINFO, BitsPerPixel) == 34, "TW_IMAGEINFO.BitsPerPixel");
TW_STATIC_ASSERT(offsetof(TW_IMAGEINFO, Compression) == 40, "TW_IMAGEINFO.Compression");
TW_STATIC_ASSERT(sizeof(TW_MEMORY) == 16, "TW_MEMORY");
TW_STATIC_ASSERT(sizeof(TW_IMAGEMEMXFER) == 42, "TW_IMAGEMEMXFER");
TW_STATIC_ASSERT(offsetof(TW_IMAGEMEMXFER, BytesWritten) == 22, "TW_IMAGEMEMXFER.BytesWritten");
TW_STATIC_ASSERT(offsetof(TW_IMAGEMEMXFER, Memory) == 26, "TW_IMAGEMEMXFER.Memory");
TW_STATIC_ASSERT(offsetof(TW_IMAGEMEMXFER, Memory.TheMem) == 34, "TW_IMAGEMEMXFER.Memory.TheMem");
TW_STATIC_ASSERT(sizeof(TW_SETUPMEMXFER) == 12, "TW_SETUPMEMXFER");
TW_STATIC_ASSERT(sizeof(TW_SETUPFILEXFER) == 260, "TW_SETUPFILEXFER");
TW_STATIC_ASSERT(offsetof(TW_SETUPFILEXFER, Format) == 256, "TW_SETUPFILEXFER.Format");
TW_STATIC_ASSERT(sizeof(TW_PENDINGXFERS) == 6, "TW_PENDINGXFERS");
TW_STATIC_ASSERT(sizeof(TW_USERINTERFACE) == 12, "TW_USERINTERFACE");
TW_STATIC_ASSERT(offsetof(TW_USERINTERFACE, hParent) == 4, "TW_USERINTERFACE.hParent");
TW_STATIC_ASSERT(sizeof(TW_STATUS) == 4, "TW_STATUS");
TW_STATIC_ASSERT(sizeof(TW_EVENT) == 10, "TW_EVENT");
TW_STATIC_ASSERT(sizeof(TW_CALLBACK) == 14, "TW_CALLBACK");
TW_STATIC_ASSERT(sizeof(TW_CALLBACK2) == 18, "TW_CALLBACK2");
TW_STATIC_ASSERT(sizeof(TW_ENTRYPOINT) == 44, "TW_ENTRYPOINT");
TW_STATIC_ASSERT(offsetof(TW_ENTRYPOINT, DSM_MemUnlock) == 36, "TW_ENTRYPOINT.DSM_MemUnlock");
#endif

/* Data groups and identity flags. */
#define DG_CONTROL 0x0001u
#define DG_IMAGE 0x0002u
#define DG_AUDIO 0x0004u
/* These flags share the SupportedGroups field with the DG_ bits and are combined by OR: a version
   2 source with control and image groups reports 0x40000003. */
#define DF_DSM2 0x10000000u
#define DF_APP2 0x20000000u
#define DF_DS2 0x40000000u

/* Data argument types. */
#define DAT_NULL 0x0000
/* One of these selects what the data pointer of an entry call points to; the same MSG_ value can
   go with several of them. */
#define DAT_CAPABILITY 0x0001
#define DAT_EVENT 0x0002
#define DAT_IDENTITY 0x0003
#define DAT_PARENT 0x0004
#define DAT_PENDINGXFERS 0x0005
#define DAT_SETUPMEMXFER 0x0006
#define DAT_SETUPFILEXFER 0x0007
#define DAT_STATUS 0x0008
#define DAT_USERINTERFACE 0x0009
#define DAT_XFERGROUP 0x000a
#define DAT_CALLBACK 0x0010
#define DAT_CALLBACK2 0x0012
#define DAT_IMAGEINFO 0x0101
#define DAT_IMAGELAYOUT 0x0102
#define DAT_IMAGEMEMXFER 0x0103
#define DAT_IMAGENATIVEXFER 0x0104
#define DAT_IMAGEFILEXFER 0x0105
#define DAT_ENTRYPOINT 0x0403

/* Messages. */
#define MSG_NULL 0x0000
#define MSG_GET 0x0001
#define MSG_GETCURRENT 0x0002
#define MSG_GETDEFAULT 0x0003
#define MSG_GETFIRST 0x0004
#define MSG_GETNEXT 0x0005
#define MSG_SET 0x0006
#define MSG_RESET 0x0007
#define MSG_QUERYSUPPORT 0x0008
/* This and the two below are sent by the source to the application, against the direction of the
   other messages. */
#define MSG_XFERREADY 0x0101
#define MSG_CLOSEDSREQ 0x0102
#define MSG_CLOSEDSOK 0x0103
#define MSG_OPENDSM 0x0301
#define MSG_CLOSEDSM 0x0302
#define MSG_OPENDS 0x0401
#define MSG_CLOSEDS 0x0402
#define MSG_DISABLEDS 0x0501
#define MSG_ENABLEDS 0x0502
#define MSG_ENABLEDSUIONLY 0x0503
#define MSG_PROCESSEVENT 0x0601
#define MSG_ENDXFER 0x0701
#define MSG_REGISTER_CALLBACK 0x0902
#define MSG_RESETALL 0x0A01

/* Protocol constants. */
#define TWON_PROTOCOLMAJOR 2
#define TWON_PROTOCOLMINOR 4
#define TWON_ARRAY 3
#define TWON_ENUMERATION 4
#define TWON_ONEVALUE 5
#define TWON_RANGE 6
#define TWON_DONTCARE16 0xFFFFu
#define TWON_DONTCARE32 0xFFFFFFFFu
/* Single bits to combine: memory owned by the application and given by pointer is 0x01 | 0x08 =
   0x09. */
#define TWMF_APPOWNS 0x01u
#define TWMF_DSMOWNS 0x02u
#define TWMF_DSOWNS 0x04u
#define TWMF_POINTER 0x08u
#define TWMF_HANDLE 0x10u
/* Bits as well: a capability that can be read but not set answers 0x01 | 0x04 | 0x08 = 0x0D. */
#define TWQC_GET 0x0001
#define TWQC_SET 0x0002
#define TWQC_GETDEFAULT 0x0004
#define TWQC_GETCURRENT 0x0008
#define TWQC_RESET 0x0010
#define TWLG_ENGLISH 2
#define TWCY_USA 1

/* Return codes. */
#define TWRC_SUCCESS 0
#define TWRC_FAILURE 1
#define TWRC_CHECKSTATUS 2
#define TWRC_CANCEL 3
#define TWRC_DSEVENT 4
/* Tells the application to dispatch the event itself; TWRC_DSEVENT means the source has consumed
   it. */
#define TWRC_NOTDSEVENT 5
#define TWRC_XFERDONE 6

/* Condition codes. */
#define TWCC_SUCCESS 0
#define TWCC_BUMMER 1
#define TWCC_LOWMEMORY 2
#define TWCC_MAXCONNECTIONS 4
#define TWCC_OPERATIONERROR 5
#define TWCC_BADPROTOCOL 9
#define TWCC_BADVALUE 10
#define TWCC_SEQERROR 11
#define TWCC_CAPUNSUPPORTED 13
#define TWCC_CAPBADOPERATION 14
#define TWCC_CAPSEQERROR 15
#define TWCC_DENIED 16
#define TWCC_FILEWRITEERROR 22

/* Item types. */
#define TWTY_INT8 0x0000
/* The number is a code, not a size: TWTY_UINT16 is 4 yet takes two bytes, so walking an item list
   needs a lookup of the size. */
#define TWTY_INT16 0x0001
#define TWTY_INT32 0x0002
#define TWTY_UINT8 0x0003
#define TWTY_UINT16 0x0004
#define TWTY_UINT32 0x0005
#define TWTY_BOOL 0x0006
#define TWTY_FIX32 0x0007
#define TWTY_FRAME 0x0008

/* Capabilities. */
#define CAP_XFERCOUNT 0x0001
#define ICAP_COMPRESSION 0x0100
#define ICAP_PIXELTYPE 0x0101
#define ICAP_UNITS 0x0102
#define ICAP_XFERMECH 0x0103
#define CAP_FEEDERENABLED 0x1002
#define CAP_SUPPORTEDCAPS 0x1005
#define CAP_INDICATORS 0x100b
#define CAP_UICONTROLLABLE 0x100e
#define CAP_DEVICEONLINE 0x100f
#define ICAP_IMAGEFILEFORMAT 0x110c
#define ICAP_PHYSICALWIDTH 0x1111
#define ICAP_PHYSICALHEIGHT 0x1112
#define ICAP_XNATIVERESOLUTION 0x1116
#define ICAP_YNATIVERESOLUTION 0x1117
#define ICAP_XRESOLUTION 0x1118
#define ICAP_YRESOLUTION 0x1119
#define ICAP_BITORDER 0x111c
#define ICAP_PIXELFLAVOR 0x111f
#define ICAP_PLANARCHUNKY 0x1120
#define ICAP_SUPPORTEDSIZES 0x1122
#define ICAP_BITDEPTH 0x112b

/* Capability values. */
#define TWPT_GRAY 1
#define TWPT_RGB 2
#define TWUN_INCHES 0
#define TWUN_CENTIMETERS 1
/* Values in this group have gaps, so they cannot index a table directly. */
#define TWUN_PIXELS 5
#define TWSX_NATIVE 0
#define TWSX_FILE 1
#define TWSX_MEMORY 2
#define TWFF_TIFF 0
#define TWFF_BMP 2
#define TWFF_PNG 7
#define TWCP_NONE 0
#define TWBO_MSBFIRST 1
#define TWPF_CHOCOLATE 0
#define TWPC_CHUNKY 0
#define TWSS_NONE 0
#define TWSS_A4 1
#define TWSS_USLETTER 3

#ifdef __cplusplus
}
#endif

#endif /* TRQSCAN_TWAIN_H */
