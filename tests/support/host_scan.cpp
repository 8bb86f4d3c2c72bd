/*
 * Runs one scan through the exported calls in the order a host uses and collects their return
 * values, counters and image in a single result.
 */
#include "support/host_scan.h"

#include <algorithm>

HostScanResult Test_HostScan(const HostScanRequest& request) {
    HostScanResult result;
    result.setParameter = SetParameter(request.type, request.resolution, request.offsetX,
                                       request.offsetY, request.width, request.lines);
    std::int32_t resolution = 0;
    std::int32_t width = 0;
    std::int32_t lines = 0;
    result.getParameter =
        GetParameter(&resolution, &width, &result.bytesPerLine, &lines, &result.linesPerRead);
    // Returns before StartScan, so StopScan is not called either.
    if (!result.setParameter || !result.getParameter) {
        return result;
    }
    result.startScan = StartScan(request.progress);
    if (result.startScan) {
        result.image.assign(static_cast<std::size_t>(request.lines) * result.bytesPerLine, 0);
        std::int32_t done = 0;
        while (done < request.lines) {
            // With 10 lines and 4 per read the calls ask for 4, 4 and 2.
            const std::int32_t count = std::min(result.linesPerRead, request.lines - done);
            std::int32_t read = 0;
            ++result.reads;
            const int ok = ReadScanData(result.image.data() +
                                            static_cast<std::size_t>(done) * result.bytesPerLine,
                                        count, &read, request.order);
            if (!ok) {
                ++result.failedReads;
                break;
            }
            result.linesDelivered += read;
            // Advances by the lines asked for; linesDelivered adds the lines reported, so a
            // difference between them stays visible.
            done += count;
        }
    }
    // Also reached after a failed start or read.
    if (request.stop) {
        result.stopScan = StopScan();
    }
    return result;
}
