// Interrupts for a command-line tool: Ctrl-C, SIGTERM and SIGHUP (on Windows
// the console's control events) only raise a flag, so that a running scan is
// aborted, the carriage parked and partial output removed by the program's
// own clean-up. A second interrupt gives up at once: it runs the last-resort
// function (which must be async-signal-safe, e.g. an unlink) and exits 130.
//
// The POSIX handlers are installed without SA_RESTART, so a blocking call
// (opening a FIFO that has no reader, reading an answer) ends with EINTR.
#pragma once

#include <atomic>

namespace trqhost {

class InterruptHandlers {
public:
    InterruptHandlers();   // installs the handlers
    ~InterruptHandlers();  // puts the previous ones back
    InterruptHandlers(const InterruptHandlers&) = delete;
    InterruptHandlers& operator=(const InterruptHandlers&) = delete;

    // Non-zero once an interrupt arrived: the signal's number (on Windows the
    // control event's number plus one).
    static const std::atomic<int>& Flag();
    static bool Interrupted() { return Flag().load() != 0; }
    static void SetLastResort(void (*cleanup)());
};

}  // namespace trqhost
