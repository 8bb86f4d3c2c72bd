// The trq SANE backend's parts: the options and the scan they describe
// (options.cpp), the device the library opens (devices.cpp), the scan and its
// reader thread (reader.cpp), and the entry points (entry_points.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sane/sane.h"
#include "session.h"

namespace trqsane {

void Debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A failure as every front end words it, at debug level 1.
void LogStatus(trqhost::Status status, const std::string& detail = std::string());

// --- Options (options.cpp) ---------------------------------------------------

enum Option : SANE_Int {
    kOptCount,
    kOptModeGroup,
    kOptMode,
    kOptDepth,
    kOptResolution,
    kOptPreview,
    kOptSource,
    kOptGeometryGroup,
    kOptTlX,
    kOptTlY,
    kOptBrX,
    kOptBrY,
    kOptSensorGroup,
    kOptScanButton,
    kOptTotal
};

struct Values {
    int mode = 0;  // index into the mode list: colour, grey
    SANE_Int depth = 8;
    SANE_Int resolution = 300;
    SANE_Bool preview = SANE_FALSE;
    SANE_Fixed tlX = 0;
    SANE_Fixed tlY = 0;
    SANE_Fixed brX = 0;
    SANE_Fixed brY = 0;
};

// What a scan of the current options is: the library's window and the image
// the frontend receives (smaller than the window for a preview).
struct Plan {
    bool valid = false;
    bool preview = false;
    trqhost::Window window;
    int channels = 3;
    int depth = 8;
    std::int32_t outWidth = 0;
    std::int32_t outLines = 0;

    std::int32_t SourceBytesPerLine() const { return window.width * channels * (depth / 8); }
    std::int32_t OutBytesPerLine() const { return outWidth * channels * (depth / 8); }
};

Plan PlanFor(const Values& values);
SANE_Parameters ParametersOf(const Plan& plan);
// The resolution of the list nearest to dpi (any int, INT_MIN included).
SANE_Int NearestResolution(SANE_Int dpi);

struct Options {
    SANE_Option_Descriptor descriptors[kOptTotal]{};
    SANE_Range xRange{};
    SANE_Range yRange{};
    Values values;
};
void InitOptions(Options& options);
struct Handle;
// sane_control_option on a handle; action is the raw value the frontend passed.
SANE_Status ControlOption(Handle* handle, SANE_Int option, SANE_Int action, void* value, SANE_Int* info);

// --- Devices (devices.cpp) -------------------------------------------------------

// The name the backend gives the device the library opens ("usb" or "sim").
std::string OfferedName();
// Probes the offered device: Ok, Claimed or NoScanner (logged with the
// reason). A button event read on the way sets *pressed.
trqhost::Status ProbeOffered(bool* pressed = nullptr);
// The offered device when it answers or is claimed; "" when there is none.
std::string DiscoverDevice();
SANE_Device MakeDevice(const char* name);
// The trq.conf of the SANE configuration directories (read for the log only:
// the device is the library's choice).
void ReadBackendConfig();

// --- Scans (reader.cpp) ----------------------------------------------------------

enum class Outcome : int { Running, Done, Failed, Cancelled };

// Raised by sane_cancel (any thread, signal handlers included) and by close;
// the session's progress function answers it with 0. One scan runs per
// process, so one flag serves.
extern std::atomic<int> g_abort;

struct Handle {
    std::string name;
    Options options;
    bool buttonPressed = false;

    // Calls of the frontend inside the backend with this handle; close waits
    // for them to leave before the handle goes.
    int callers = 0;
    bool closing = false;
    std::condition_variable left;

    // The scan in progress, from sane_start until it is collected.
    std::mutex scanMutex;  // one collector at a time
    std::atomic<bool> active{false};
    Plan plan;
    SANE_Parameters params{};
    int readFd = -1;
    int writeFd = -1;
    std::unique_ptr<trqhost::Session> session;
    std::thread reader;
    std::atomic<Outcome> outcome{Outcome::Running};
};

// Claims, describes and starts the scan, then starts the reader thread.
SANE_Status StartScan(Handle* handle, const Plan& plan);
// Ends the scan in progress (if any) and collects the reader; cancel first
// raises the abort flag.
Outcome Collect(Handle* handle, bool cancel);
SANE_Status StatusOf(Outcome outcome);

}  // namespace trqsane
