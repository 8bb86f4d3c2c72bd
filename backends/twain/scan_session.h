// One scan over the library's exports: claim, parameters, start, reads of
// whole lines, and the end, which always releases the claim. This is the one
// place in the data source that calls the scan sequence.
#pragma once

#include <cstdint>
#include <functional>

#include "scanner_library.h"

struct ScanRequest {
    std::int32_t pixelType = TRQSCAN_COLOR24;
    std::int32_t resolution = 300;
    std::int32_t offsetX = 0;
    std::int32_t offsetY = 0;
    std::int32_t width = 0;
    std::int32_t lines = 0;
};

enum class ScanResult {
    Ok,
    Claimed,    // another program holds the scanner
    Refused,    // the library refused the parameters
    Failed,     // the scanner failed to start or stopped delivering
    Cancelled,  // the user cancelled
};

// Told of the progress of a read: lines delivered so far of the page's lines.
// Returning false cancels the scan.
using ProgressObserver = std::function<bool(std::int32_t delivered, std::int32_t lines)>;

class ScanSession {
public:
    explicit ScanSession(const ScannerApi& api) : api_(api) {}
    // A scan still running is aborted.
    ~ScanSession();
    ScanSession(const ScanSession&) = delete;
    ScanSession& operator=(const ScanSession&) = delete;

    // Claims the scanner, sets the parameters and starts (calibration included).
    ScanResult Start(const ScanRequest& request, ProgressObserver observer);
    // Reads exactly count lines, channels in R, G, B order, into out.
    ScanResult Read(std::uint8_t* out, std::int32_t count);
    // After the last line: the scanner parks and the claim goes.
    ScanResult Finish();
    // Stops a running scan at once and releases the claim.
    void Abort();

    bool Running() const { return running_; }
    std::int32_t Width() const { return width_; }
    std::int32_t Lines() const { return lines_; }
    std::int32_t BytesPerLine() const { return bytesPerLine_; }
    std::int32_t Resolution() const { return resolution_; }
    std::int32_t Delivered() const { return delivered_; }

private:
    const ScannerApi& api_;
    bool claimed_ = false;
    bool running_ = false;
    std::int32_t width_ = 0;
    std::int32_t lines_ = 0;
    std::int32_t bytesPerLine_ = 0;
    std::int32_t resolution_ = 0;
    std::int32_t delivered_ = 0;
    std::int32_t request_ = 0;
    ProgressObserver observer_;
    bool cancelled_ = false;

    static int32_t TRQSCAN_CALL OnProgress(uint32_t progress, uint16_t total);
    void Release();
};
