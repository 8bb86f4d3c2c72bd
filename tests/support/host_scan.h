// Drives a whole scan through the exports, as a host application does.
#pragma once

#include <cstdint>
#include <vector>

#include "api/TRQScanSDK.h"

struct HostScanRequest {
    std::int32_t type = TRQSCAN_COLOR24;
    std::int32_t resolution = 300;
    std::int32_t offsetX = 0;
    std::int32_t offsetY = 0;
    std::int32_t width = 100;
    std::int32_t lines = 10;
    std::uint8_t order = 0;
    TRQScanProgressFn progress = nullptr;
    bool stop = true;  // call StopScan at the end
};

struct HostScanResult {
    int setParameter = 0;
    int getParameter = 0;
    int startScan = 0;
    int stopScan = 0;
    int reads = 0;            // ReadScanData calls made
    int failedReads = 0;      // of which returned 0
    std::int32_t bytesPerLine = 0;
    std::int32_t linesPerRead = 0;
    std::int32_t linesDelivered = 0;  // sum of linesRead of successful calls
    std::vector<std::uint8_t> image;  // lines x bytesPerLine
};

// SetParameter, GetParameter, StartScan, ReadScanData in linesPerRead steps
// (the last asking for exactly the rest), then StopScan.
HostScanResult Test_HostScan(const HostScanRequest& request);
