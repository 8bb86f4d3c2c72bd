/* The SANE C API, version 1: types, constants and the entry points of a
 * backend. Written for this project from the public standard. */
#ifndef SANE_SANE_H
#define SANE_SANE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Defines the binary contract between a scanning frontend and a backend, usable from C and C++. A
   frontend initialises the backend, opens a device for a handle, and sets options through the
   descriptors it is given. It then starts a scan, reads until the status is no longer good, and
   cancels, closes and exits in that order. Both sides are compiled separately against these
   definitions, so enum values, struct layouts and signatures have to stay as they are. */
#define SANE_CURRENT_MAJOR 1
#define SANE_CURRENT_MINOR 0

/* Major takes the top 8 bits, minor the next 8 and build the low 16: version 1.0.3 becomes
   0x01000003. */
#define SANE_VERSION_CODE(major, minor, build) \
    ((((SANE_Word)(major) & 0xff) << 24) | (((SANE_Word)(minor) & 0xff) << 16) | \
     ((SANE_Word)(build) & 0xffff))
/* The word is signed, so the mask also removes copies of the sign bit that the shift may bring in. */
#define SANE_VERSION_MAJOR(code) ((((SANE_Word)(code)) >> 24) & 0xff)
#define SANE_VERSION_MINOR(code) ((((SANE_Word)(code)) >> 16) & 0xff)
#define SANE_VERSION_BUILD(code) (((SANE_Word)(code)) & 0xffff)

#define SANE_FALSE 0
#define SANE_TRUE 1

typedef unsigned char SANE_Byte;
typedef int SANE_Word;
typedef SANE_Word SANE_Bool;
typedef SANE_Word SANE_Int;
typedef char SANE_Char;
typedef SANE_Char *SANE_String;
typedef const SANE_Char *SANE_String_Const;
typedef void *SANE_Handle;
typedef SANE_Word SANE_Fixed;

#define SANE_FIXED_SCALE_SHIFT 16
/* Fixed point with 16 fractional bits: 1.5 becomes 98304, and SANE_UNFIX gives 1.5 back. The cast
   drops what is left beyond that, and values from 32768 upwards do not fit the word. */
#define SANE_FIX(v) ((SANE_Word)((v) * (1 << SANE_FIXED_SCALE_SHIFT)))
#define SANE_UNFIX(v) ((double)(v) / (1 << SANE_FIXED_SCALE_SHIFT))

typedef enum {
    SANE_STATUS_GOOD = 0,
    SANE_STATUS_UNSUPPORTED,
    SANE_STATUS_CANCELLED,
    SANE_STATUS_DEVICE_BUSY,
    SANE_STATUS_INVAL,
    SANE_STATUS_EOF,
    SANE_STATUS_JAMMED,
    SANE_STATUS_NO_DOCS,
    SANE_STATUS_COVER_OPEN,
    SANE_STATUS_IO_ERROR,
    SANE_STATUS_NO_MEM,
    SANE_STATUS_ACCESS_DENIED
} SANE_Status;

typedef enum {
    SANE_TYPE_BOOL = 0,
    SANE_TYPE_INT,
    SANE_TYPE_FIXED,
    SANE_TYPE_STRING,
    SANE_TYPE_BUTTON,
    SANE_TYPE_GROUP
} SANE_Value_Type;

typedef enum {
    SANE_UNIT_NONE = 0,
    SANE_UNIT_PIXEL,
    SANE_UNIT_BIT,
    SANE_UNIT_MM,
    SANE_UNIT_DPI,
    SANE_UNIT_PERCENT,
    SANE_UNIT_MICROSECOND
} SANE_Unit;

typedef struct {
    SANE_String_Const name;
    SANE_String_Const vendor;
    SANE_String_Const model;
    SANE_String_Const type;
} SANE_Device;

/* Capabilities are single bits, combined with | in a descriptor's cap. */
#define SANE_CAP_SOFT_SELECT (1 << 0)
#define SANE_CAP_HARD_SELECT (1 << 1)
#define SANE_CAP_SOFT_DETECT (1 << 2)
#define SANE_CAP_EMULATED (1 << 3)
#define SANE_CAP_AUTOMATIC (1 << 4)
#define SANE_CAP_INACTIVE (1 << 5)
#define SANE_CAP_ADVANCED (1 << 6)

#define SANE_OPTION_IS_ACTIVE(cap) (((cap) & SANE_CAP_INACTIVE) == 0)
#define SANE_OPTION_IS_SETTABLE(cap) (((cap) & SANE_CAP_SOFT_SELECT) != 0)

/* Bits that sane_control_option reports through info after a successful set; several can be
   present at once. */
#define SANE_INFO_INEXACT (1 << 0)
#define SANE_INFO_RELOAD_OPTIONS (1 << 1)
#define SANE_INFO_RELOAD_PARAMS (1 << 2)

typedef enum {
    SANE_CONSTRAINT_NONE = 0,
    SANE_CONSTRAINT_RANGE,
    SANE_CONSTRAINT_WORD_LIST,
    SANE_CONSTRAINT_STRING_LIST
} SANE_Constraint_Type;

typedef struct {
    SANE_Word min;
    SANE_Word max;
    SANE_Word quant;
} SANE_Range;

/* Here constraint_type tells which union member is valid, and reading another one misinterprets
   the pointer. The size is in bytes and for strings includes the terminator. */
typedef struct {
    SANE_String_Const name;
    SANE_String_Const title;
    SANE_String_Const desc;
    SANE_Value_Type type;
    SANE_Unit unit;
    SANE_Int size;
    SANE_Int cap;
    SANE_Constraint_Type constraint_type;
    union {
        const SANE_String_Const *string_list;
        const SANE_Word *word_list;
        const SANE_Range *range;
    } constraint;
} SANE_Option_Descriptor;

typedef enum {
    SANE_ACTION_GET_VALUE = 0,
    SANE_ACTION_SET_VALUE,
    SANE_ACTION_SET_AUTO
} SANE_Action;

typedef enum {
    SANE_FRAME_GRAY = 0,
    SANE_FRAME_RGB,
    SANE_FRAME_RED,
    SANE_FRAME_GREEN,
    SANE_FRAME_BLUE
} SANE_Frame;

/* Describes one frame; bytes_per_line times lines gives its data size when the number of lines is
   known. */
typedef struct {
    SANE_Frame format;
    SANE_Bool last_frame;
    SANE_Int bytes_per_line;
    SANE_Int pixels_per_line;
    SANE_Int lines;
    SANE_Int depth;
} SANE_Parameters;

#define SANE_MAX_USERNAME_LEN 128
#define SANE_MAX_PASSWORD_LEN 128

typedef void (*SANE_Auth_Callback)(SANE_String_Const resource, SANE_Char *username,
                                   SANE_Char *password);
typedef SANE_Auth_Callback SANE_Authorization_Callback;

SANE_Status sane_init(SANE_Int *version_code, SANE_Auth_Callback authorize);
void sane_exit(void);
SANE_Status sane_get_devices(const SANE_Device ***device_list, SANE_Bool local_only);
SANE_Status sane_open(SANE_String_Const devicename, SANE_Handle *handle);
void sane_close(SANE_Handle handle);
const SANE_Option_Descriptor *sane_get_option_descriptor(SANE_Handle handle, SANE_Int option);
/* The value buffer is both input and output: a set may replace the caller's value with the one
   really used. */
SANE_Status sane_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                void *value, SANE_Int *info);
SANE_Status sane_get_parameters(SANE_Handle handle, SANE_Parameters *params);
SANE_Status sane_start(SANE_Handle handle);
/* May deliver fewer bytes than max_length, so callers go by *length and repeat until the
   end-of-file status. */
SANE_Status sane_read(SANE_Handle handle, SANE_Byte *data, SANE_Int max_length,
                      SANE_Int *length);
void sane_cancel(SANE_Handle handle);
SANE_Status sane_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking);
SANE_Status sane_get_select_fd(SANE_Handle handle, SANE_Int *fd);
SANE_String_Const sane_strstatus(SANE_Status status);

#ifdef __cplusplus
}
#endif

#endif /* SANE_SANE_H */
