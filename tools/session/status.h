// Why a scan ended, with one text per status. Every front end reports a
// failure with these texts (the Python package keeps a copy that its tests
// compare with this table), so one failure reads the same everywhere.
#pragma once

#include <string>

namespace trqhost {

enum class Status : int {
    Ok,
    NoScanner,      // nothing answers on the chosen device
    Claimed,        // another program holds the scanner
    BadPage,        // the simulated scanner's page file cannot be used
    Refused,        // SetParameter refused the window
    Unexpected,     // GetParameter disagrees with the window that was set
    StartFailed,    // StartScan failed: calibration or start
    DeviceFault,    // the scanner stopped delivering lines
    StopFailed,     // StopScan could not park the carriage
    Aborted,        // cancelled by the user or a signal
    OutputError,    // the front end could not write the image
};

struct StatusEntry {
    Status status;
    const char* name;  // stable identifier, for logs and other languages
    const char* text;  // what the user is told
};

// The table, in the order of Status.
inline constexpr StatusEntry kStatusTable[] = {
    {Status::Ok, "ok", "the scan is complete"},
    {Status::NoScanner, "no_scanner", "no scanner found"},
    {Status::Claimed, "claimed", "the scanner is claimed by another program"},
    {Status::BadPage, "bad_page", "the simulated scanner's page cannot be used"},
    {Status::Refused, "refused", "the library refused the scan parameters"},
    {Status::Unexpected, "unexpected", "the library reported unexpected scan parameters"},
    {Status::StartFailed, "start_failed", "the scanner could not be calibrated or started"},
    {Status::DeviceFault, "device_fault", "the scanner stopped delivering lines"},
    {Status::StopFailed, "stop_failed", "the scanner did not stop cleanly"},
    {Status::Aborted, "aborted", "the scan was cancelled"},
    {Status::OutputError, "output_error", "cannot write the image"},
};

constexpr bool TableInOrder() {
    int index = 0;
    for (const StatusEntry& entry : kStatusTable) {
        if (static_cast<int>(entry.status) != index++) {
            return false;
        }
    }
    return index == static_cast<int>(Status::OutputError) + 1;
}
static_assert(TableInOrder(), "kStatusTable lists every Status once, in order");

inline constexpr const StatusEntry& StatusInfo(Status status) {
    return kStatusTable[static_cast<int>(status)];
}
inline const char* StatusText(Status status) { return StatusInfo(status).text; }
inline const char* StatusName(Status status) { return StatusInfo(status).name; }

// The user's message: the status's text, then the detail when there is one
// ("the scanner stopped delivering lines: 120 of 3508 lines arrived").
inline std::string StatusMessage(Status status, const std::string& detail = std::string()) {
    std::string message = StatusText(status);
    if (!detail.empty()) {
        message += ": ";
        message += detail;
    }
    return message;
}

}  // namespace trqhost
