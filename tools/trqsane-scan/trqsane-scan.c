/* trqsane-scan: a small SANE frontend. It loads a backend by path with dlopen
 * and drives it through the standard calls only: lists devices and options,
 * sets options by name and writes the image as PNM. */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include "sane/sane.h"
#include "trqscan_version.h"

#ifndef TRQSANE_DEFAULT_BACKEND
/* Has to be a string literal, because Usage joins it to its text at compile time. A name without a
   slash makes dlopen search the usual library paths. */
#define TRQSANE_DEFAULT_BACKEND "libsane-trq.so.1"
#endif

/* Exit codes: 0 done, 2 usage, 3 output not writable, 4 a bad image from the
 * backend; a failed SANE call exits with 10 + its status. */
enum { kExitOk = 0, kExitUsage = 2, kExitOutput = 3, kExitBadImage = 4, kExitStatusBase = 10 };

/* One pointer per entry point, filled by LoadApi. Calls go through this table, so the program
   needs no SANE library at link time and can drive whichever backend is named on the command line. */
struct Api {
    SANE_Status (*init)(SANE_Int *, SANE_Auth_Callback);
    void (*exit)(void);
    SANE_Status (*get_devices)(const SANE_Device ***, SANE_Bool);
    SANE_Status (*open)(SANE_String_Const, SANE_Handle *);
    void (*close)(SANE_Handle);
    const SANE_Option_Descriptor *(*get_option_descriptor)(SANE_Handle, SANE_Int);
    SANE_Status (*control_option)(SANE_Handle, SANE_Int, SANE_Action, void *, SANE_Int *);
    SANE_Status (*get_parameters)(SANE_Handle, SANE_Parameters *);
    SANE_Status (*start)(SANE_Handle);
    SANE_Status (*read)(SANE_Handle, SANE_Byte *, SANE_Int, SANE_Int *);
    void (*cancel)(SANE_Handle);
    SANE_Status (*set_io_mode)(SANE_Handle, SANE_Bool);
    SANE_Status (*get_select_fd)(SANE_Handle, SANE_Int *);
    SANE_String_Const (*strstatus)(SANE_Status);
};

static struct Api api;
/* The handle OnSignal cancels. main sets it just before installing the handlers and clears it
   before closing the device. */
static SANE_Handle g_handle;
static volatile sig_atomic_t g_interrupted;

/* Has a fallback text because LoadApi accepts a backend without sane_strstatus. */
static const char *StatusText(SANE_Status status) {
    return api.strstatus != NULL ? api.strstatus(status) : "unknown status";
}

/* Reports a failed call and returns the exit code for it, so callers can return the result
   directly: SANE_STATUS_DEVICE_BUSY is 3 and gives 13. */
static int Failed(const char *call, SANE_Status status) {
    fprintf(stderr, "trqsane-scan: %s: %s\n", call, StatusText(status));
    return kExitStatusBase + (int)status;
}

/* Resolves PREFIX + name for every entry point; strstatus is always sane_strstatus. */
static int LoadApi(void *library, const char *prefix) {
    /* names and slots run in parallel: entry i of one belongs to entry i of the other, so an entry
       point must be added to both at the same position. */
    static const char *const names[] = {"init", "exit", "get_devices", "open", "close",
                                        "get_option_descriptor", "control_option",
                                        "get_parameters", "start", "read", "cancel",
                                        "set_io_mode", "get_select_fd"};
    /* dlsym returns an object pointer, which ISO C does not convert to a function pointer; storing
       through void ** relies on POSIX giving both the same representation. */
    void **slots[] = {(void **)&api.init, (void **)&api.exit, (void **)&api.get_devices,
                      (void **)&api.open, (void **)&api.close,
                      (void **)&api.get_option_descriptor, (void **)&api.control_option,
                      (void **)&api.get_parameters, (void **)&api.start, (void **)&api.read,
                      (void **)&api.cancel, (void **)&api.set_io_mode,
                      (void **)&api.get_select_fd};
    char symbol[128];
    size_t i;
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
        /* Prefix "sane_trq" and name "open" give "sane_trq_open". */
        snprintf(symbol, sizeof symbol, "%s_%s", prefix, names[i]);
        *slots[i] = dlsym(library, symbol);
        /* A missing entry leaves the table partly filled; main then exits before calling anything
           through it. */
        if (*slots[i] == NULL) {
            fprintf(stderr, "trqsane-scan: the backend has no %s\n", symbol);
            return 0;
        }
    }
    *(void **)&api.strstatus = dlsym(library, "sane_strstatus");
    return 1;
}

/* Cancelling makes the pending or next sane_read return a cancelled status, so Scan leaves its
   loop by the ordinary error path and main still does its clean-up. */
static void OnSignal(int signal_number) {
    (void)signal_number;
    g_interrupted = 1;
    /* sane_cancel is safe in a signal handler. */
    if (g_handle != NULL) {
        api.cancel(g_handle);
    }
}

static const char *TypeName(SANE_Value_Type type) {
    switch (type) {
    case SANE_TYPE_BOOL: return "bool";
    case SANE_TYPE_INT: return "int";
    case SANE_TYPE_FIXED: return "fixed";
    case SANE_TYPE_STRING: return "string";
    case SANE_TYPE_BUTTON: return "button";
    case SANE_TYPE_GROUP: return "group";
    }
    /* Reached when the backend hands over a value outside the enumeration. */
    return "?";
}

/* The table follows the numeric order of SANE_Unit. The unsigned cast turns a negative unit into a
   large number, so a single comparison covers both ends. */
static const char *UnitName(SANE_Unit unit) {
    static const char *const names[] = {"", "pixel", "bit", "mm", "dpi", "%", "us"};
    return (unsigned)unit < sizeof names / sizeof names[0] ? names[unit] : "?";
}

/* Fixed values are 16.16 fixed point, so the word 98304 prints as 98304 / 65536 = 1.5. */
static void PrintWord(SANE_Value_Type type, SANE_Word word) {
    if (type == SANE_TYPE_FIXED) {
        printf("%g", SANE_UNFIX(word));
    } else if (type == SANE_TYPE_BOOL) {
        printf("%s", word ? "yes" : "no");
    } else {
        printf("%d", word);
    }
}

/* One line per option: name, type, unit, constraint, value and capabilities. */
static int ListOptions(SANE_Handle handle) {
    SANE_Int count = 0;
    /* Option 0 holds the number of options and counts itself, so the real ones run from 1 to count
       - 1. */
    SANE_Status status = api.control_option(handle, 0, SANE_ACTION_GET_VALUE, &count, NULL);
    SANE_Int i;
    if (status != SANE_STATUS_GOOD) {
        return Failed("sane_control_option", status);
    }
    for (i = 1; i < count; ++i) {
        const SANE_Option_Descriptor *d = api.get_option_descriptor(handle, i);
        if (d == NULL) {
            fprintf(stderr, "trqsane-scan: no descriptor for option %d\n", i);
            return kExitBadImage;
        }
        /* A group is only a heading: it has a title but no value to show. */
        if (d->type == SANE_TYPE_GROUP) {
            printf("%s:\n", d->title);
            continue;
        }
        printf("  --%s %s", d->name, TypeName(d->type));
        if (d->unit != SANE_UNIT_NONE) {
            printf(" %s", UnitName(d->unit));
        }
        if (d->constraint_type == SANE_CONSTRAINT_RANGE) {
            printf(" ");
            PrintWord(d->type, d->constraint.range->min);
            printf("..");
            PrintWord(d->type, d->constraint.range->max);
        } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST) {
            SANE_Int k;
            /* Element 0 is the length of the list, not a choice: {3, 75, 150, 300} prints as
               75|150|300. */
            for (k = 1; k <= d->constraint.word_list[0]; ++k) {
                printf("%s", k == 1 ? " " : "|");
                PrintWord(d->type, d->constraint.word_list[k]);
            }
        } else if (d->constraint_type == SANE_CONSTRAINT_STRING_LIST) {
            const SANE_String_Const *s;
            for (s = d->constraint.string_list; *s != NULL; ++s) {
                printf("%s%s", s == d->constraint.string_list ? " " : "|", *s);
            }
        }
        /* An inactive option or one without SOFT_DETECT has no value to fetch, so it is listed
           without brackets. */
        if (SANE_OPTION_IS_ACTIVE(d->cap) && (d->cap & SANE_CAP_SOFT_DETECT)) {
            /* The backend writes d->size bytes here. The minimum of one avoids a zero-size
               allocation, whose result may be NULL, for options such as buttons that have size 0. */
            void *value = calloc(1, d->size > 0 ? (size_t)d->size : 1);
            /* A value that cannot be fetched only drops the brackets; the listing goes on. */
            if (value != NULL &&
                api.control_option(handle, i, SANE_ACTION_GET_VALUE, value, NULL) ==
                    SANE_STATUS_GOOD) {
                printf(" [");
                if (d->type == SANE_TYPE_STRING) {
                    printf("%s", (const char *)value);
                } else if (d->type != SANE_TYPE_BUTTON) {
                    PrintWord(d->type, *(SANE_Word *)value);
                }
                printf("]");
            }
            free(value);
        }
        if (!SANE_OPTION_IS_SETTABLE(d->cap)) {
            printf(" read-only");
        }
        if (!SANE_OPTION_IS_ACTIVE(d->cap)) {
            printf(" inactive");
        }
        if (d->cap & SANE_CAP_ADVANCED) {
            printf(" advanced");
        }
        printf("\n");
    }
    return kExitOk;
}

/* Looks an option up by its exact name, since the numbering is up to the backend. Returns -1 both
   when no option matches and when the count cannot be read; a found index is at least 1. */
static SANE_Int FindOption(SANE_Handle handle, const char *name) {
    SANE_Int count = 0;
    SANE_Int i;
    if (api.control_option(handle, 0, SANE_ACTION_GET_VALUE, &count, NULL) != SANE_STATUS_GOOD) {
        return -1;
    }
    for (i = 1; i < count; ++i) {
        const SANE_Option_Descriptor *d = api.get_option_descriptor(handle, i);
        if (d != NULL && d->type != SANE_TYPE_GROUP && d->name != NULL &&
            strcmp(d->name, name) == 0) {
            return i;
        }
    }
    return -1;
}

/* Sets the option called name from its text; exit code on failure. */
static int SetOption(SANE_Handle handle, const char *name, const char *text) {
    const SANE_Int index = FindOption(handle, name);
    const SANE_Option_Descriptor *d;
    SANE_Word word = 0;
    /* Word types are passed through word; the string case points value at its own buffer instead. */
    void *value = &word;
    char *string = NULL;
    char *end = NULL;
    SANE_Int info = 0;
    SANE_Status status;
    if (index < 0) {
        fprintf(stderr, "trqsane-scan: the device has no option --%s\n", name);
        return kExitUsage;
    }
    /* Not NULL, because FindOption has just read the name from this descriptor. */
    d = api.get_option_descriptor(handle, index);
    switch (d->type) {
    case SANE_TYPE_BOOL:
        if (strcmp(text, "yes") == 0 || strcmp(text, "true") == 0 || strcmp(text, "1") == 0) {
            word = SANE_TRUE;
        } else if (strcmp(text, "no") == 0 || strcmp(text, "false") == 0 ||
                   strcmp(text, "0") == 0) {
            word = SANE_FALSE;
        } else {
            fprintf(stderr, "trqsane-scan: --%s takes yes or no\n", name);
            return kExitUsage;
        }
        break;
    case SANE_TYPE_INT:
        /* strtol sets errno on overflow but does not clear it on success, so an older error would
           look like a failure here. */
        errno = 0;
        word = (SANE_Word)strtol(text, &end, 10);
        /* end == text catches text without digits, and *end catches a tail as in "300dpi". */
        if (errno != 0 || end == text || *end != '\0') {
            fprintf(stderr, "trqsane-scan: --%s takes a whole number\n", name);
            return kExitUsage;
        }
        break;
    case SANE_TYPE_FIXED: {
        double number;
        errno = 0;
        number = strtod(text, &end);
        /* A 16.16 word holds -32768 up to just below 32768; a number outside that would overflow
           in SANE_FIX. */
        if (errno != 0 || end == text || *end != '\0' || number < -32768.0 || number >= 32768.0) {
            fprintf(stderr, "trqsane-scan: --%s takes a number\n", name);
            return kExitUsage;
        }
        word = SANE_FIX(number);
        break;
    }
    case SANE_TYPE_STRING:
        /* At least d->size bytes, since the backend may write the string it chose back into the
           buffer, and enough on top for strcpy to fit a text longer than the option allows. */
        string = calloc(1, (size_t)(d->size > 0 ? d->size : 1) + strlen(text) + 1);
        if (string == NULL) {
            return Failed("sane_control_option", SANE_STATUS_NO_MEM);
        }
        strcpy(string, text);
        value = string;
        break;
    /* FindOption skips groups, so this is reached by buttons, which take no value. */
    default:
        fprintf(stderr, "trqsane-scan: --%s cannot be set\n", name);
        return kExitUsage;
    }
    status = api.control_option(handle, index, SANE_ACTION_SET_VALUE, value, &info);
    /* string is still NULL for the word types, and free accepts that. */
    free(string);
    if (status != SANE_STATUS_GOOD) {
        fprintf(stderr, "trqsane-scan: --%s %s: %s\n", name, text, StatusText(status));
        return kExitStatusBase + (int)status;
    }
    /* The backend has replaced the requested value with the nearest one it supports, so word now
       holds what was really set. */
    if (info & SANE_INFO_INEXACT) {
        fprintf(stderr, "trqsane-scan: --%s rounded to ", name);
        if (d->type == SANE_TYPE_FIXED) {
            fprintf(stderr, "%g\n", SANE_UNFIX(word));
        } else {
            fprintf(stderr, "%d\n", word);
        }
    }
    return kExitOk;
}

/* Writes a 16-bit sample stream (host order) as PNM's big-endian samples;
 * a byte left over from the last call waits in *pending. */
static int WriteSamples16(FILE *out, const SANE_Byte *data, size_t size, int *pending) {
    static const uint16_t one = 1;
    /* On a little-endian host the low byte of 1 comes first in memory. */
    const int little = *(const unsigned char *)&one == 1;
    size_t i = 0;
    /* A big-endian host already has the bytes in PNM order, so they go out unchanged and *pending
       is not used. */
    if (!little) {
        return fwrite(data, 1, size, out) == size;
    }
    for (; i < size; ++i) {
        /* A negative *pending means that no byte is waiting; a waiting byte is 0 to 255. */
        if (*pending < 0) {
            *pending = data[i];
        } else {
            /* The later byte is the high one and goes first. Bytes 34 12 78 write 12 34 and hold
               78; if the next call starts with 56, it writes 56 78. */
            if (fputc(data[i], out) == EOF || fputc(*pending, out) == EOF) {
                return 0;
            }
            *pending = -1;
        }
    }
    return 1;
}

/* Waits until the select fd is readable (or closed). */
static void WaitReadable(int fd) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    /* Without a timeout this waits as long as it takes. A signal also ends the wait, and the
       sane_read that follows then reports the cancelled scan. */
    select(fd + 1, &set, NULL, NULL, NULL);
}

/* Runs one scan from sane_start to sane_cancel and returns the exit code. Once sane_start has
   succeeded, each way out calls sane_cancel, which the backend needs before the handle can scan
   again. The stream stays open; main flushes and closes it. */
static int Scan(SANE_Handle handle, FILE *out, long buffer_size, int non_blocking) {
    SANE_Parameters params;
    SANE_Status status = api.start(handle);
    SANE_Byte *buffer;
    long long expected, total = 0;
    /* Lives outside the loop because a sane_read may end in the middle of a 16-bit sample. */
    int pending = -1;
    SANE_Int fd = -1;
    int result = kExitOk;
    if (status != SANE_STATUS_GOOD) {
        return Failed("sane_start", status);
    }
    status = api.get_parameters(handle, &params);
    if (status != SANE_STATUS_GOOD) {
        api.cancel(handle);
        return Failed("sane_get_parameters", status);
    }
    /* PNM puts the height in the header, so an unknown one (negative lines) cannot be written.
       Three-pass colour frames are refused, and rows must be packed without padding: 2480 RGB
       pixels at 16 bits must report 2480 * 3 * 2 = 14880 bytes. */
    if ((params.depth != 8 && params.depth != 16) || params.lines < 0 ||
        (params.format != SANE_FRAME_GRAY && params.format != SANE_FRAME_RGB) ||
        params.bytes_per_line != params.pixels_per_line * (params.format == SANE_FRAME_RGB ? 3 : 1) *
                                     (params.depth / 8)) {
        fprintf(stderr, "trqsane-scan: cannot write frame format %d, depth %d, %d lines\n",
                (int)params.format, params.depth, params.lines);
        api.cancel(handle);
        return kExitBadImage;
    }
    if (non_blocking) {
        /* SANE allows the I/O mode to be set only after sane_start, which is why this is not done
           when the device is opened. */
        status = api.set_io_mode(handle, SANE_TRUE);
        if (status == SANE_STATUS_GOOD) {
            status = api.get_select_fd(handle, &fd);
        }
        if (status != SANE_STATUS_GOOD) {
            api.cancel(handle);
            return Failed("sane_set_io_mode/sane_get_select_fd", status);
        }
    }
    buffer = malloc((size_t)buffer_size);
    if (buffer == NULL) {
        api.cancel(handle);
        return Failed("malloc", SANE_STATUS_NO_MEM);
    }
    /* The header goes out before any data, so it carries the promised height. The byte count after
       the loop checks that the backend kept to it. */
    fprintf(out, "%s\n%d %d\n%d\n", params.format == SANE_FRAME_RGB ? "P6" : "P5",
            params.pixels_per_line, params.lines, params.depth == 16 ? 65535 : 255);
    /* Widened before multiplying: 60000 bytes by 40000 lines is 2400000000, too much for a 32-bit
       int. */
    expected = (long long)params.bytes_per_line * params.lines;
    for (;;) {
        SANE_Int length = 0;
        int written;
        if (non_blocking) {
            WaitReadable(fd);
        }
        status = api.read(handle, buffer, (SANE_Int)buffer_size, &length);
        /* The normal end of the image, so result stays kExitOk. */
        if (status == SANE_STATUS_EOF) {
            break;
        }
        if (status != SANE_STATUS_GOOD) {
            result = Failed("sane_read", status);
            break;
        }
        /* A length beyond the buffer would make the writes below read past its end. */
        if (length < 0 || length > buffer_size) {
            fprintf(stderr, "trqsane-scan: sane_read returned %d bytes\n", length);
            result = kExitBadImage;
            break;
        }
        /* A good status with length 0 is allowed, above all in non-blocking mode; it adds nothing
           and the loop asks again. */
        total += length;
        written = params.depth == 16 ? WriteSamples16(out, buffer, (size_t)length, &pending)
                                     : fwrite(buffer, 1, (size_t)length, out) == (size_t)length;
        if (!written) {
            fprintf(stderr, "trqsane-scan: cannot write the image\n");
            result = kExitOutput;
            break;
        }
    }
    free(buffer);
    /* Always: it releases the scan after EOF too. */
    api.cancel(handle);
    /* Catches a short or overlong image whose reads all succeeded; an earlier failure keeps its
       own code. At depth 16 expected is even, so half a sample left in pending shows up here too. */
    if (result == kExitOk && total != expected) {
        fprintf(stderr, "trqsane-scan: %lld bytes read, %lld expected\n", total, expected);
        result = kExitBadImage;
    }
    return result;
}

/* Takes the stream because requested help belongs on standard output, while a usage error must not
   mix with image data there. */
static void Usage(FILE *out) {
    fputs("Usage: trqsane-scan [OPTION]... [--OPTION VALUE]...\n"
          "Drives a SANE backend through the standard calls and writes a PNM image.\n"
          "  -b BACKEND   backend library to load (default " TRQSANE_DEFAULT_BACKEND ")\n"
          "  -p PREFIX    entry points' prefix: sane (default) or e.g. sane_trq\n"
          "  -d DEVICE    device name (default: the first device found)\n"
          "  -L           list the devices\n"
          "  -A           list the device's options\n"
          "  -o FILE      write the image there (default: standard output)\n"
          "  -B BYTES     bytes asked for by each sane_read (default 32768)\n"
          "  -n           non-blocking reads, waiting on the select fd\n"
          "  --OPTION V   set a backend option by name (--OPTION=V also works)\n"
          "  -h, --help   show this help\n"
          "  --version    show the version\n"
          "Exit codes: 0 done, 2 usage, 3 output not writable, 4 bad image from the\n"
          "backend, 10 + status when a SANE call fails (13 busy, 14 invalid, 19 I/O error).\n",
          out);
}

/* One backend option from the command line. Both pointers refer to the argv strings, which last as
   long as main. */
struct Setting {
    const char *name;
    const char *value;
};

/* Parses the whole command line first, since backend options can be set only once the device is
   open, and keeps them in settings until then. After that come load, init, open, set options, and
   either list or scan. Each successful init is paired with exit, and each successful open with
   close. */
int main(int argc, char **argv) {
    const char *backend = TRQSANE_DEFAULT_BACKEND;
    const char *prefix = "sane";
    const char *device = NULL;
    const char *output = NULL;
    long buffer_size = 32768;
    int list_devices = 0, list_options = 0, non_blocking = 0;
    /* Each setting uses up at least one argument, so argc entries are enough. The 1 avoids an
       array of length zero, which C does not allow. */
    struct Setting settings[argc > 0 ? argc : 1];
    int setting_count = 0;
    void *library;
    SANE_Int version = 0;
    SANE_Status status;
    SANE_Handle handle = NULL;
    int result = kExitOk;
    int i;

    for (i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "--help") == 0) {
            Usage(stdout);
            return kExitOk;
        }
        if (strcmp(arg, "--version") == 0) {
            printf("trqsane-scan %s\n", TRQSCAN_VERSION);
            return kExitOk;
        }
        /* A bare "--" is left to the short-option code, which rejects it as unknown. */
        if (strncmp(arg, "--", 2) == 0 && arg[2] != '\0') {
            /* "--resolution=300" is cut in place at the '=' into "--resolution" and "300"; C lets
               a program modify its argv strings. */
            char *equals = strchr(arg, '=');
            if (equals != NULL) {
                *equals = '\0';
                settings[setting_count].value = equals + 1;
            } else if (i + 1 < argc) {
                /* The next argument is taken whatever it looks like, so a negative number such as
                   -5 works as a value. */
                settings[setting_count].value = argv[++i];
            } else {
                fprintf(stderr, "trqsane-scan: %s needs a value\n", arg);
                return kExitUsage;
            }
            /* Skips the two dashes. A repeated option is kept twice and both values are sent, in
               command-line order. */
            settings[setting_count++].name = arg + 2;
            continue;
        }
        /* Short options are one letter with the value in the next argument, so "-B4096" and a lone
           "-" are refused here. */
        if (arg[0] != '-' || arg[1] == '\0' || arg[2] != '\0') {
            fprintf(stderr, "trqsane-scan: unexpected argument '%s'\n", arg);
            Usage(stderr);
            return kExitUsage;
        }
        switch (arg[1]) {
        /* These flags take no value, so continue goes straight to the next argument and skips the
           value check below. */
        case 'L': list_devices = 1; continue;
        case 'A': list_options = 1; continue;
        case 'n': non_blocking = 1; continue;
        case 'h': Usage(stdout); return kExitOk;
        default: break;
        }
        /* arg[1] is known not to be the terminator here, which strchr would otherwise find at the
           end of the list. */
        if (strchr("bpdoB", arg[1]) == NULL) {
            fprintf(stderr, "trqsane-scan: unknown option '%s'\n", arg);
            Usage(stderr);
            return kExitUsage;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "trqsane-scan: %s needs a value\n", arg);
            return kExitUsage;
        }
        switch (arg[1]) {
        case 'b': backend = argv[++i]; break;
        case 'p': prefix = argv[++i]; break;
        case 'd': device = argv[++i]; break;
        case 'o': output = argv[++i]; break;
        case 'B':
            buffer_size = strtol(argv[++i], NULL, 10);
            /* Text without a number reads as 0 and is refused. The upper limit, 2^30, keeps the
               size within SANE_Int, the type sane_read takes. */
            if (buffer_size < 1 || buffer_size > (1L << 30)) {
                fprintf(stderr, "trqsane-scan: -B takes 1 to 1073741824 bytes\n");
                return kExitUsage;
            }
            break;
        default: break;
        }
    }
    /* Only a scan without -o writes the image to standard output; both listings are text and may
       go to a terminal. */
    if (!list_devices && !list_options && output == NULL && isatty(1)) {
        fprintf(stderr, "trqsane-scan: will not write an image to a terminal; use -o FILE\n");
        return kExitUsage;
    }

    /* RTLD_NOW makes an unresolved function fail here, with a message from dlerror, and not in the
       middle of a scan. RTLD_LOCAL keeps the backend's symbols from serving libraries loaded
       later. */
    library = dlopen(backend, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "trqsane-scan: cannot load %s: %s\n", backend, dlerror());
        return kExitUsage;
    }
    if (!LoadApi(library, prefix)) {
        return kExitUsage;
    }
    /* No authorization callback is passed, so the backend cannot ask for a user name and password. */
    status = api.init(&version, NULL);
    if (status != SANE_STATUS_GOOD) {
        return Failed("sane_init", status);
    }
    /* SANE ties compatibility to the major version, so a differing minor or build number is
       accepted. */
    if (SANE_VERSION_MAJOR(version) != SANE_CURRENT_MAJOR) {
        fprintf(stderr, "trqsane-scan: the backend speaks SANE %d\n", SANE_VERSION_MAJOR(version));
        api.exit();
        return kExitBadImage;
    }

    /* Comes before sane_open, so -L works without a usable device; it takes precedence over -A and
       over scanning. */
    if (list_devices) {
        const SANE_Device **devices = NULL;
        status = api.get_devices(&devices, SANE_FALSE);
        if (status != SANE_STATUS_GOOD) {
            result = Failed("sane_get_devices", status);
        } else {
            /* The array ends with a NULL entry, so an empty list prints nothing and still counts
               as success. */
            for (i = 0; devices[i] != NULL; ++i) {
                printf("%s\t%s\t%s\t%s\n", devices[i]->name, devices[i]->vendor,
                       devices[i]->model, devices[i]->type);
            }
        }
        api.exit();
        return result;
    }

    /* In SANE an empty name asks for the first available device. */
    status = api.open(device != NULL ? device : "", &handle);
    if (status != SANE_STATUS_GOOD) {
        result = Failed("sane_open", status);
        api.exit();
        return result;
    }
    /* Settings go in one by one, as setting one option may change what another accepts; the first
       failure stops the rest and skips the scan. */
    for (i = 0; i < setting_count && result == kExitOk; ++i) {
        result = SetOption(handle, settings[i].name, settings[i].value);
    }
    /* Listed after the settings were applied, so the values and inactive marks reflect them. */
    if (result == kExitOk && list_options) {
        result = ListOptions(handle);
    } else if (result == kExitOk) {
        /* Opened only after every setting was accepted, so a mistyped option does not empty an
           existing file. */
        FILE *out = output != NULL ? fopen(output, "wb") : stdout;
        if (out == NULL) {
            fprintf(stderr, "trqsane-scan: cannot write '%s'\n", output);
            result = kExitOutput;
        } else {
            struct sigaction action;
            /* Zeroing also leaves SA_RESTART off, so a blocking system call may return early when
               a signal arrives. */
            memset(&action, 0, sizeof action);
            action.sa_handler = OnSignal;
            sigemptyset(&action.sa_mask);
            /* Set before the handlers go in, so that even the first signal finds a handle to
               cancel. */
            g_handle = handle;
            sigaction(SIGINT, &action, NULL);
            sigaction(SIGTERM, &action, NULL);
            result = Scan(handle, out, buffer_size, non_blocking);
            /* Output is buffered, so a full disk may show up only here. Standard output is flushed
               but not closed. */
            if (fflush(out) != 0 || (out != stdout && fclose(out) != 0)) {
                /* A failure already reported by Scan keeps its exit code. */
                if (result == kExitOk) {
                    fprintf(stderr, "trqsane-scan: cannot write the image\n");
                    result = kExitOutput;
                }
            }
            /* A named file holding a partial image is deleted; what went to standard output cannot
               be taken back. */
            if (output != NULL && result != kExitOk) {
                remove(output);
            }
        }
    }
    /* The handlers stay installed, so a signal from here on must not find the handle that is about
       to be closed. */
    g_handle = NULL;
    api.close(handle);
    api.exit();
    return result;
}
