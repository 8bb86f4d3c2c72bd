// The host's scan sequence over the library's exports, written once for every
// C++ front end: claim, describe and check the scan, start, read the page,
// abort, stop and release, with the clean-up on every way out.
//
//     trqhost::Session session;
//     if (Status s = session.Claim(); s != Status::Ok) ...
//     if (Status s = session.Configure(window); s != Status::Ok) ...
//     if (Status s = session.Start(); s != Status::Ok) ...
//     Status s = session.ReadPage([&](const std::uint8_t* rows, std::int32_t count) {...});
//     Status end = session.Close();  // the destructor closes too
//
// The library runs one scan per process, so one session at a time may be
// started. RequestAbort may be called from any thread and from a signal
// handler; every other member belongs to one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "status.h"

namespace trqhost {

// SetParameter's arguments.
struct Window {
    std::int32_t type = 0;  // TRQSCAN_COLOR24, TRQSCAN_GRAY8, TRQSCAN_COLOR48, TRQSCAN_GRAY16
    std::int32_t resolution = 0;
    std::int32_t offsetX = 0;
    std::int32_t offsetY = 0;
    std::int32_t width = 0;
    std::int32_t lines = 0;
};

// GetParameter's answer for the accepted window.
struct Layout {
    std::int32_t resolution = 0;
    std::int32_t width = 0;
    std::int32_t bytesPerLine = 0;
    std::int32_t lines = 0;
    std::int32_t linesPerRead = 0;
};

// SetParameter's pixel type for colour or grey at 8 or 16 bits per sample.
std::int32_t PixelTypeFor(bool color, int depth);
// Bytes of one pixel of a pixel type; 0 for an unknown type.
int BytesPerPixel(std::int32_t type);

// Opens and closes the chosen device without claiming it: Ok, Claimed or
// NoScanner. A button event read on the way is stored in *key (0 for none).
Status ProbeScanner(std::uint8_t* key = nullptr);

class Session {
public:
    // Receives the rows of the page as they arrive; false stops the scan
    // (the front end could not take them: Status::OutputError).
    using RowSink = std::function<bool(const std::uint8_t* rows, std::int32_t count)>;
    // Told the lines delivered so far, from the library's progress calls and
    // after each block.
    using ProgressFn = std::function<void(std::int32_t lines)>;

    Session() = default;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Also abort when *flag is non-zero (a signal handler's flag).
    void WatchFlag(const std::atomic<int>* flag) { watched_ = flag; }
    void SetProgress(ProgressFn progress) { progress_ = std::move(progress); }
    // Stops the scan at the next progress call. Async-signal-safe.
    void RequestAbort() { abort_.store(true); }
    bool AbortRequested() const;

    // Claims the scanner (LoadDriver), after a probe unless probe is false.
    Status Claim(bool probe = true);
    // Describes the scan and checks the library's answer.
    Status Configure(const Window& window);
    const Layout& layout() const { return layout_; }
    // Calibrates and starts the scan.
    Status Start();
    // Reads every remaining line of the page into sink, whole blocks at a time.
    Status ReadPage(const RowSink& sink);
    // Ends the scan (a page not read to its end is aborted first, so that
    // StopScan does not wait for it), parks the carriage and releases the
    // claim. StopFailed when a complete page did not stop cleanly.
    Status Close();

    // Detail of the last failure ("120 of 3508 lines arrived"), or "".
    const std::string& detail() const { return detail_; }
    std::int32_t delivered() const { return delivered_; }
    bool started() const { return started_; }

private:
    friend std::int32_t ProgressTrampoline(std::uint32_t progress, std::uint16_t total);
    bool Stopping() const { return stopping_.load() || AbortRequested(); }
    void Progress(std::uint32_t percent, std::uint16_t total);

    std::atomic<bool> abort_{false};
    std::atomic<bool> stopping_{false};  // the session itself gives up
    const std::atomic<int>* watched_ = nullptr;
    ProgressFn progress_;
    bool claimed_ = false;
    bool configured_ = false;
    bool started_ = false;
    Layout layout_;
    std::vector<std::uint8_t> buffer_;
    std::int32_t delivered_ = 0;
    std::int32_t request_ = 0;  // lines of the read in progress
    std::string detail_;
};

}  // namespace trqhost
