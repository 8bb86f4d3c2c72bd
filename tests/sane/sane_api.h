// The SANE entry points of the backend under test, looked up in the library
// loaded by path, under either name (sane_* or sane_trq_*).
#pragma once

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sane/sane.h"

namespace sanetest {

// Calls the backend through a table of function pointers taken from the loaded library, so the
// same helpers can drive both sets of names. LoadApi fills the table; the other helpers take it
// together with an open handle. Options are looked up by name at each call, so tests do not depend
// on their positions. ScanFrame runs one scan from start to cancel and returns its parameters,
// bytes and last status.
struct SaneApi {
    SANE_Status (*init)(SANE_Int*, SANE_Auth_Callback) = nullptr;
    void (*exit)() = nullptr;
    SANE_Status (*get_devices)(const SANE_Device***, SANE_Bool) = nullptr;
    SANE_Status (*open)(SANE_String_Const, SANE_Handle*) = nullptr;
    void (*close)(SANE_Handle) = nullptr;
    const SANE_Option_Descriptor* (*get_option_descriptor)(SANE_Handle, SANE_Int) = nullptr;
    SANE_Status (*control_option)(SANE_Handle, SANE_Int, SANE_Action, void*, SANE_Int*) = nullptr;
    SANE_Status (*get_parameters)(SANE_Handle, SANE_Parameters*) = nullptr;
    SANE_Status (*start)(SANE_Handle) = nullptr;
    SANE_Status (*read)(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*) = nullptr;
    void (*cancel)(SANE_Handle) = nullptr;
    SANE_Status (*set_io_mode)(SANE_Handle, SANE_Bool) = nullptr;
    SANE_Status (*get_select_fd)(SANE_Handle, SANE_Int*) = nullptr;
};

inline void* BackendLibrary() {
    // The static loads the library once, at the first call, and keeps a failure as well. RTLD_NOW
    // reports unresolved symbols here rather than at a later call, and RTLD_LOCAL keeps the
    // library's names out of global lookup, so they are reached only through this handle.
    static void* library = dlopen(TRQSANE_BACKEND, RTLD_NOW | RTLD_LOCAL);
    return library;
}

// Looks every entry point up as PREFIX_name; false if one is missing.
inline bool LoadApi(const std::string& prefix, SaneApi& api) {
    void* library = BackendLibrary();
    if (library == nullptr) {
        return false;
    }
    bool complete = true;
    auto get = [&](auto& slot, const char* name) {
        void* symbol = dlsym(library, (prefix + "_" + name).c_str());
        // A missing name makes the result false for good, but the remaining names are still looked
        // up.
        complete = complete && symbol != nullptr;
        // Copies the pointer's bytes, because C++ does not guarantee a cast from void* to a
        // function pointer.
        std::memcpy(&slot, &symbol, sizeof symbol);
    };
    get(api.init, "init");
    get(api.exit, "exit");
    get(api.get_devices, "get_devices");
    get(api.open, "open");
    get(api.close, "close");
    get(api.get_option_descriptor, "get_option_descriptor");
    get(api.control_option, "control_option");
    get(api.get_parameters, "get_parameters");
    get(api.start, "start");
    get(api.read, "read");
    get(api.cancel, "cancel");
    get(api.set_io_mode, "set_io_mode");
    get(api.get_select_fd, "get_select_fd");
    return complete;
}

// The index of the option called name, -1 if there is none.
inline SANE_Int FindOption(const SaneApi& api, SANE_Handle handle, const char* name) {
    // Starts at 1, since option 0 is the number of options, and relies on the backend to return
    // null past the last one.
    for (SANE_Int i = 1;; ++i) {
        const SANE_Option_Descriptor* d = api.get_option_descriptor(handle, i);
        if (d == nullptr) {
            return -1;
        }
        if (d->type != SANE_TYPE_GROUP && std::strcmp(d->name, name) == 0) {
            return i;
        }
    }
}

inline SANE_Status SetWord(const SaneApi& api, SANE_Handle handle, const char* name,
                           SANE_Word value, SANE_Int* info = nullptr) {
    // The backend may write a rounded value back, but only into this function's own copy; a caller
    // learns of it through info or GetWord.
    return api.control_option(handle, FindOption(api, handle, name), SANE_ACTION_SET_VALUE, &value,
                              info);
}

inline SANE_Status SetString(const SaneApi& api, SANE_Handle handle, const char* name,
                             const char* value, SANE_Int* info = nullptr) {
    // control_option takes a pointer to writable memory, so the constant text is copied first.
    std::string copy = value;
    return api.control_option(handle, FindOption(api, handle, name), SANE_ACTION_SET_VALUE,
                              copy.data(), info);
}

inline SANE_Word GetWord(const SaneApi& api, SANE_Handle handle, const char* name) {
    // The status is not looked at; this unlikely number shows up in the comparison if the backend
    // stored nothing.
    SANE_Word value = -12345;
    api.control_option(handle, FindOption(api, handle, name), SANE_ACTION_GET_VALUE, &value,
                       nullptr);
    return value;
}

// Sets the scan area in millimetres; true when every corner was accepted as given.
inline bool SetArea(const SaneApi& api, SANE_Handle handle, double tlx, double tly, double brx,
                    double bry) {
    const char* names[] = {"tl-x", "tl-y", "br-x", "br-y"};
    const double values[] = {tlx, tly, brx, bry};
    bool exact = true;
    for (int i = 0; i < 4; ++i) {
        SANE_Int info = 0;
        // exact stands last so that the call is made for all four corners even after one was
        // rounded or refused.
        exact = SetWord(api, handle, names[i], SANE_FIX(values[i]), &info) == SANE_STATUS_GOOD &&
                (info & SANE_INFO_INEXACT) == 0 && exact;
    }
    return exact;
}

struct Frame {
    SANE_Status status = SANE_STATUS_GOOD;  // of the read that ended the frame
    SANE_Parameters params{};
    std::vector<SANE_Byte> data;
};

// Starts a scan and reads it to its end in requests of chunk bytes; cancels
// after it, as frontends do.
inline Frame ScanFrame(const SaneApi& api, SANE_Handle handle, SANE_Int chunk = 65536) {
    Frame frame;
    frame.status = api.start(handle);
    // A start that fails leaves data empty and is not followed by a cancel.
    if (frame.status != SANE_STATUS_GOOD) {
        return frame;
    }
    // Asked after the start, when SANE promises exact values rather than estimates.
    api.get_parameters(handle, &frame.params);
    std::vector<SANE_Byte> buffer(static_cast<std::size_t>(chunk));
    for (;;) {
        SANE_Int length = -1;
        frame.status = api.read(handle, buffer.data(), chunk, &length);
        // A complete frame ends with SANE_STATUS_EOF; any other status here means it was cut
        // short.
        if (frame.status != SANE_STATUS_GOOD) {
            break;
        }
        frame.data.insert(frame.data.end(), buffer.begin(), buffer.begin() + length);
    }
    api.cancel(handle);
    return frame;
}

}  // namespace sanetest
