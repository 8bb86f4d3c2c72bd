// The trq SANE backend: the scanner (and the simulated scanner) for SANE
// frontends, through the host session over the library's twelve exports.
// The entry points; options, devices and the scan itself live beside.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "backend.h"

// Exposes the scanner to SANE frontends: exported C functions, generated by one macro under two
// name prefixes, forward to plain C++ functions that work on a process-wide backend record and its
// open handles. A frontend initialises, lists or opens the device, sets options, starts a scan and
// reads until end of file, then closes. Most calls on a handle register themselves on it for their
// duration, so that closing can wait for them before freeing it. Cancelling only raises a shared
// atomic flag; the next read, start or close collects the scan. One mutex guards the record, the
// handle list and the call counts.
#define TRQ_EXPORT extern "C" __attribute__((visibility("default")))

namespace trqsane {

namespace {

constexpr SANE_Int kBuild = 1;

// Read from the environment on each message. Unset or non-numeric text gives 0, which silences
// even the level 1 messages.
int DebugLevel() {
    const char* level = std::getenv("SANE_DEBUG_TRQ");
    return level ? std::atoi(level) : 0;
}

// Plain pointers: nothing here has a destructor that could run at exit while a
// frontend still holds a handle.
struct Backend {
    // Owns the text that the names in devices point to, so both are rebuilt together.
    std::vector<std::string> deviceNames;
    std::vector<SANE_Device> devices;
    // Points into devices and ends with a null pointer; this is the array the frontend receives.
    std::vector<const SANE_Device*> deviceList;
    // Open keeps this at one handle at most, and a handle stays listed until Close has collected
    // its scan.
    std::vector<Handle*> handles;
};
Backend* g_backend = nullptr;
// Guards the handle list and each handle's callers and closing.
std::mutex g_mutex;

// The caller holds g_mutex. Only addresses are compared, so a pointer that is not in the list is
// never dereferenced.
Handle* FindLocked(SANE_Handle h) {
    if (g_backend == nullptr || h == nullptr) {
        return nullptr;
    }
    for (Handle* handle : g_backend->handles) {
        if (handle == h) {
            return handle;
        }
    }
    return nullptr;
}

// A frontend's call on a handle: the handle stays while the call runs, and a
// handle being closed is no longer found.
class HandleCall {
public:
    explicit HandleCall(SANE_Handle h) {
        std::lock_guard<std::mutex> lock(g_mutex);
        handle_ = FindLocked(h);
        // Close sets closing before it waits for callers to reach 0; a call let in after that
        // would prolong the wait.
        if (handle_ != nullptr && handle_->closing) {
            handle_ = nullptr;
        }
        if (handle_ != nullptr) {
            ++handle_->callers;
        }
    }
    // A call that found no handle was never counted and has nothing to undo.
    ~HandleCall() {
        if (handle_ == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(g_mutex);
        if (--handle_->callers == 0) {
            // Notified with g_mutex still held: Close cannot return from its wait and delete the
            // handle, condition variable included, until this lock is released.
            handle_->left.notify_all();
        }
    }
    HandleCall(const HandleCall&) = delete;
    HandleCall& operator=(const HandleCall&) = delete;
    Handle* get() const { return handle_; }

private:
    Handle* handle_ = nullptr;
};

// A repeated init keeps the existing record and its handles. The authorisation callback is not
// used.
SANE_Status Init(SANE_Int* version, SANE_Auth_Callback) {
    if (version != nullptr) {
        *version = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, SANE_CURRENT_MINOR, kBuild);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_backend == nullptr) {
        g_backend = new (std::nothrow) Backend;
        if (g_backend == nullptr) {
            return SANE_STATUS_NO_MEM;
        }
    }
    Debug(1, "init, build %d", kBuild);
    ReadBackendConfig();
    return SANE_STATUS_GOOD;
}

// Ends a handle: a call still running on another thread (a sane_read) is
// cancelled and waited for, then the scan is collected and the handle freed.
void Close(SANE_Handle h) {
    Handle* handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        handle = FindLocked(h);
        if (handle == nullptr || handle->closing) {
            return;
        }
        // From here new calls no longer find the handle, and a second Close of it returns at once.
        handle->closing = true;
    }
    // A running Read checks the flag on each round, and the session's progress function answers it
    // with 0, so the scan winds down instead of being read to its end.
    if (handle->active) {
        g_abort.store(1);
    }
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        // The wait releases g_mutex while it sleeps, which lets the destructors of the remaining
        // calls take it and count down.
        handle->left.wait(lock, [handle] { return handle->callers == 0; });
    }
    // Done without g_mutex, so that collecting the reader does not block other entry points. With
    // no scan in progress there is nothing to end.
    Collect(handle, true);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The record still exists here: Exit deletes it only when the list is empty, and this
        // handle is still in it.
        auto& handles = g_backend->handles;
        handles.erase(std::find(handles.begin(), handles.end(), handle));
    }
    // Freed only after it has left the list, so no lookup can return it any more.
    delete handle;
}

// Closes the handles one at a time from the back and deletes the record once none is left. Without
// a preceding init it does nothing.
void Exit() {
    for (;;) {
        Handle* last = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_backend == nullptr) {
                return;
            }
            if (g_backend->handles.empty()) {
                delete g_backend;
                g_backend = nullptr;
                return;
            }
            last = g_backend->handles.back();
        }
        // Called with g_mutex released, because Close locks it itself and a std::mutex cannot be
        // locked twice by one thread.
        Close(last);
    }
}

// The returned array belongs to the backend and holds until a later call rebuilds it or Exit
// deletes the record. The local-only argument is ignored.
SANE_Status GetDevices(const SANE_Device*** list, SANE_Bool) {
    if (list == nullptr) {
        return SANE_STATUS_INVAL;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_backend == nullptr) {
        return SANE_STATUS_INVAL;
    }
    Backend& b = *g_backend;
    // A scan in progress holds the scanner: the last list stands.
    const bool scanning =
        std::any_of(b.handles.begin(), b.handles.end(), [](const Handle* handle) { return handle->active.load(); });
    if (!scanning) {
        b.deviceNames.clear();
        // An empty name means no scanner answered; the list then holds just the closing null
        // pointer. A scanner claimed elsewhere is still listed.
        if (std::string name = DiscoverDevice(); !name.empty()) {
            b.deviceNames.push_back(name);
        }
        b.devices.clear();
        for (const std::string& name : b.deviceNames) {
            b.devices.push_back(MakeDevice(name.c_str()));
        }
        b.deviceList.clear();
        // Addresses are taken only after devices is complete: a push_back can move the elements
        // and leave earlier pointers dangling.
        for (const SANE_Device& device : b.devices) {
            b.deviceList.push_back(&device);
        }
        b.deviceList.push_back(nullptr);
    }
    // Reached when a scan began before any list was built, for instance by a frontend that opened
    // the device by name. It gets a valid, empty list.
    if (b.deviceList.empty()) {
        b.deviceList.push_back(nullptr);
    }
    *list = b.deviceList.data();
    return SANE_STATUS_GOOD;
}

SANE_Status Open(SANE_String_Const name, SANE_Handle* out) {
    if (name == nullptr || out == nullptr) {
        return SANE_STATUS_INVAL;
    }
    // Held through the probe and the insertion, so two opens at the same time cannot both find the
    // handle list empty.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_backend == nullptr) {
        return SANE_STATUS_INVAL;
    }
    // The one device is the library's choice; "" names it too.
    const std::string offered = OfferedName();
    // With "usb" offered, both "usb" and "" pass, while "sim" is refused.
    if (*name != '\0' && offered != name) {
        Debug(1, "open: no device %s (the library opens %s)", name, offered.c_str());
        return SANE_STATUS_INVAL;
    }
    // One scanner, one handle.
    if (!g_backend->handles.empty()) {
        // Checked before the probe, so a second open does not disturb the scanner that is already
        // in use.
        return SANE_STATUS_DEVICE_BUSY;
    }
    // The probe can consume a button press; it is carried into the new handle so that the press is
    // not lost.
    bool pressed = false;
    switch (ProbeOffered(&pressed)) {
    case trqhost::Status::Ok: break;
    // Logged here because the probe itself logs only a missing scanner.
    case trqhost::Status::Claimed: LogStatus(trqhost::Status::Claimed); return SANE_STATUS_DEVICE_BUSY;
    default: return SANE_STATUS_INVAL;  // logged by the probe
    }
    Handle* handle = new (std::nothrow) Handle;
    if (handle == nullptr) {
        return SANE_STATUS_NO_MEM;
    }
    handle->name = offered;
    handle->buttonPressed = pressed;
    InitOptions(handle->options);
    g_backend->handles.push_back(handle);
    *out = handle;
    return SANE_STATUS_GOOD;
}

// The descriptor lives inside the handle, so the pointer is good only until close. Options run
// from 0 to kOptTotal - 1, which is 0 to 13; any other number gives null.
const SANE_Option_Descriptor* GetOptionDescriptor(SANE_Handle h, SANE_Int option) {
    HandleCall call(h);
    if (call.get() == nullptr || option < 0 || option >= kOptTotal) {
        return nullptr;
    }
    return &call.get()->options.descriptors[option];
}

SANE_Status Control(SANE_Handle h, SANE_Int option, SANE_Int action, void* value, SANE_Int* info) {
    // Cleared before the handle is checked, so a refused call also leaves a defined value.
    if (info != nullptr) {
        *info = 0;
    }
    HandleCall call(h);
    if (call.get() == nullptr) {
        return SANE_STATUS_INVAL;
    }
    return ControlOption(call.get(), option, action, value, info);
}

// During a scan this reports the parameters stored with it, so later option changes do not alter
// what the frontend expects to read. Otherwise they are worked out afresh from the current
// options.
SANE_Status GetParameters(SANE_Handle h, SANE_Parameters* params) {
    HandleCall call(h);
    Handle* handle = call.get();
    if (handle == nullptr || params == nullptr) {
        return SANE_STATUS_INVAL;
    }
    *params = handle->active ? handle->params : ParametersOf(PlanFor(handle->options.values));
    return SANE_STATUS_GOOD;
}

SANE_Status Start(SANE_Handle h) {
    HandleCall call(h);
    Handle* handle = call.get();
    if (handle == nullptr) {
        return SANE_STATUS_INVAL;
    }
    // A scan not read to its end is ended first.
    Collect(handle, true);
    // Taken from the options as they are now, and handed over as a plan of its own.
    const Plan plan = PlanFor(handle->options.values);
    if (!plan.valid) {
        Debug(1, "start: the scan area is less than a pixel");
        return SANE_STATUS_INVAL;
    }
    return StartScan(handle, plan);
}

SANE_Status Read(SANE_Handle h, SANE_Byte* data, SANE_Int maxLength, SANE_Int* length) {
    // Set to 0 first, so each return without data, errors included, reports no bytes.
    if (length != nullptr) {
        *length = 0;
    }
    HandleCall call(h);
    Handle* handle = call.get();
    if (handle == nullptr || data == nullptr || length == nullptr || maxLength < 0 || !handle->active) {
        return SANE_STATUS_INVAL;
    }
    for (;;) {
        // Tested before each read, so a cancel wins over data still waiting in the descriptor.
        if (g_abort.load() != 0) {
            Collect(handle, true);
            return SANE_STATUS_CANCELLED;
        }
        // Has to come before the read: asking for 0 bytes would return 0, which below means the
        // end of the scan.
        if (maxLength == 0) {
            return SANE_STATUS_GOOD;
        }
        // May deliver fewer bytes than asked for; the frontend calls again for the rest.
        const ssize_t n = read(handle->readFd, data, static_cast<std::size_t>(maxLength));
        if (n > 0) {
            *length = static_cast<SANE_Int>(n);
            return SANE_STATUS_GOOD;
        }
        // End of data alone does not tell a complete image from a failed scan, so the reader's
        // outcome decides the status.
        if (n == 0) {
            // The reader has finished and closed its end.
            return StatusOf(Collect(handle, false));
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return SANE_STATUS_GOOD;  // non-blocking, nothing yet
        }
        // An interrupted read goes round again and meets the abort test first, so a cancel raised
        // in the interrupting signal handler takes effect at once.
        if (errno != EINTR) {
            Collect(handle, true);
            return SANE_STATUS_IO_ERROR;
        }
    }
}

// The handle is not looked at, since one scan runs per process. Nothing is collected here: Read,
// Start or Close does that later.
void Cancel(SANE_Handle) {
    // Only the flag: this may run in a signal handler or on another thread.
    g_abort.store(1);
}

// Works only during a scan, since it changes the descriptor that the scan is read from.
SANE_Status SetIoMode(SANE_Handle h, SANE_Bool nonBlocking) {
    HandleCall call(h);
    Handle* handle = call.get();
    if (handle == nullptr || !handle->active) {
        return SANE_STATUS_INVAL;
    }
    // The current flags are fetched first so that only O_NONBLOCK changes and the others are kept.
    const int flags = fcntl(handle->readFd, F_GETFL);
    if (flags < 0 ||
        fcntl(handle->readFd, F_SETFL, nonBlocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) != 0) {
        return SANE_STATUS_IO_ERROR;
    }
    return SANE_STATUS_GOOD;
}

// The descriptor is lent for waiting on data; it remains the handle's, and Read goes on using it.
SANE_Status GetSelectFd(SANE_Handle h, SANE_Int* fd) {
    HandleCall call(h);
    Handle* handle = call.get();
    if (handle == nullptr || fd == nullptr || !handle->active) {
        return SANE_STATUS_INVAL;
    }
    *fd = handle->readFd;
    return SANE_STATUS_GOOD;
}

// Returns string literals, which the caller must not free. The switch has no default, so a value
// outside the listed ones falls through to the last line.
SANE_String_Const StrStatus(SANE_Status status) {
    switch (status) {
    case SANE_STATUS_GOOD: return "Success";
    case SANE_STATUS_UNSUPPORTED: return "Operation not supported";
    case SANE_STATUS_CANCELLED: return "Operation cancelled";
    case SANE_STATUS_DEVICE_BUSY: return "Device busy";
    case SANE_STATUS_INVAL: return "Invalid argument";
    case SANE_STATUS_EOF: return "End of file";
    case SANE_STATUS_JAMMED: return "Document feeder jammed";
    case SANE_STATUS_NO_DOCS: return "No documents in the feeder";
    case SANE_STATUS_COVER_OPEN: return "Scanner cover open";
    case SANE_STATUS_IO_ERROR: return "Input/output error";
    case SANE_STATUS_NO_MEM: return "Out of memory";
    case SANE_STATUS_ACCESS_DENIED: return "Access denied";
    }
    return "Unknown status";
}

// The action as the int the frontend passed: a value outside SANE_Action's
// enumerators must not be loaded as the enum.
SANE_Int RawAction(const SANE_Action& action) {
    SANE_Int raw = 0;
    // The copy is right only while the enum and SANE_Int have the same size; a platform where they
    // differ fails to build.
    static_assert(sizeof raw == sizeof action);
    std::memcpy(&raw, &action, sizeof raw);
    return raw;
}

// No exception leaves an entry point: one that runs out of memory answers NO_MEM.
template <typename R, typename F>
R Guarded(R onError, F body) noexcept {
    // Catches exceptions of every type, since a C frontend cannot handle them. The answer is the
    // caller's onError: out of memory for most entry points, an I/O error for read, set_io_mode
    // and get_select_fd, null for the option descriptor.
    try {
        return body();
    } catch (...) {
        return onError;
    }
}

// For exit and close, which have no status to return: an exception ends the call silently.
template <typename F>
void GuardedVoid(F body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace

void Debug(int level, const char* format, ...) {
    // With SANE_DEBUG_TRQ=1, level 1 messages appear and level 2 ones do not.
    if (DebugLevel() < level) {
        return;
    }
    std::fputs("[trq] ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

void LogStatus(trqhost::Status status, const std::string& detail) {
    // Passed as an argument to "%s" and not as the format, so a percent sign in the detail, such
    // as one in a file name, is printed as it stands.
    Debug(1, "%s", trqhost::StatusMessage(status, detail).c_str());
}

}  // namespace trqsane

// Both names of every entry point: the plain ones for programs that link or
// load the backend directly, the prefixed ones for the SANE dispatcher. They
// call the functions above, never each other, so that another library's
// sane_* symbols cannot stand in for ours.
#define TRQ_ENTRY_POINTS(PREFIX)                                                                      \
    TRQ_EXPORT SANE_Status PREFIX##init(SANE_Int* v, SANE_Auth_Callback a) {                         \
        return trqsane::Guarded(SANE_STATUS_NO_MEM, [&] { return trqsane::Init(v, a); });             \
    }                                                                                                 \
    TRQ_EXPORT void PREFIX##exit(void) { trqsane::GuardedVoid([] { trqsane::Exit(); }); }             \
    TRQ_EXPORT SANE_Status PREFIX##get_devices(const SANE_Device*** l, SANE_Bool o) {                 \
        return trqsane::Guarded(SANE_STATUS_NO_MEM, [&] { return trqsane::GetDevices(l, o); });       \
    }                                                                                                 \
    TRQ_EXPORT SANE_Status PREFIX##open(SANE_String_Const n, SANE_Handle* h) {                        \
        return trqsane::Guarded(SANE_STATUS_NO_MEM, [&] { return trqsane::Open(n, h); });             \
    }                                                                                                 \
    TRQ_EXPORT void PREFIX##close(SANE_Handle h) { trqsane::GuardedVoid([&] { trqsane::Close(h); }); } \
    TRQ_EXPORT const SANE_Option_Descriptor* PREFIX##get_option_descriptor(SANE_Handle h, SANE_Int o) { \
        return trqsane::Guarded<const SANE_Option_Descriptor*>(                                       \
            nullptr, [&] { return trqsane::GetOptionDescriptor(h, o); });                             \
    }                                                                                                 \
    TRQ_EXPORT SANE_Status PREFIX##control_option(SANE_Handle h, SANE_Int o, SANE_Action a, void* v,  \
                                                  SANE_Int* i) {                                      \
        const SANE_Int action = trqsane::RawAction(a);                                                \
        return trqsane::Guarded(SANE_STATUS_NO_MEM, [&] { return trqsane::Control(h, o, action, v, i); }); \
    }                                                                                                 \
    TRQ_EXPORT SANE_Status PREFIX##get_parameters(SANE_Handle h, SANE_Parameters* p) {                \
        return trqsane::Guarded(SANE_STATUS_NO_MEM, [&] { return trqsane::GetParameters(h, p); });    \
    }                                                                                                 \
    TRQ_EXPORT SANE_Status PREFIX##start(SANE_Handle h) {                                             \
        return trqsane::Guarded(SANE_STATUS_NO_MEM, [&] { return trqsane::Start(h); });               \
    }                                                                                                 \
    TRQ_EXPORT SANE_Status PREFIX##read(SANE_Handle h, SANE_Byte* d, SANE_Int m, SANE_Int* l) {       \
        return trqsane::Guarded(SANE_STATUS_IO_ERROR, [&] { return trqsane::Read(h, d, m, l); });     \
    }                                                                                                 \
    TRQ_EXPORT void PREFIX##cancel(SANE_Handle h) { trqsane::Cancel(h); }                             \
    TRQ_EXPORT SANE_Status PREFIX##set_io_mode(SANE_Handle h, SANE_Bool n) {                          \
        return trqsane::Guarded(SANE_STATUS_IO_ERROR, [&] { return trqsane::SetIoMode(h, n); });      \
    }                                                                                                 \
    TRQ_EXPORT SANE_Status PREFIX##get_select_fd(SANE_Handle h, SANE_Int* f) {                        \
        return trqsane::Guarded(SANE_STATUS_IO_ERROR, [&] { return trqsane::GetSelectFd(h, f); });    \
    }

// The prefix is pasted onto each name: sane_ gives sane_init, sane_trq_ gives sane_trq_init. A new
// entry point added to the macro gets both names; sane_strstatus stands outside it and has only
// the plain one.
TRQ_ENTRY_POINTS(sane_)
TRQ_ENTRY_POINTS(sane_trq_)

TRQ_EXPORT SANE_String_Const sane_strstatus(SANE_Status status) { return trqsane::StrStatus(status); }
