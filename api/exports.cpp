// The twelve exported functions. Each forwards to its flow; no exception
// crosses the boundary (a failure inside becomes a 0 result).
#include "api/TRQScanSDK.h"
#include "api/scan_params.h"
#include "api/scanner.h"

namespace {

template <typename Flow>
std::int32_t Guarded(Flow flow) {
    try {
        return flow();
    } catch (...) {
        return 0;
    }
}

}  // namespace

extern "C" {

TRQSCAN_API int32_t LoadDriver(void) { return Guarded([] { return Scanner_LoadDriver(); }); }

TRQSCAN_API int32_t FreeDriver(void) { return Guarded([] { return Scanner_FreeDriver(); }); }

TRQSCAN_API int32_t _Open(void) { return Guarded([] { return Scanner_Open(); }); }

TRQSCAN_API int32_t _Close(void) { return Guarded([] { return Scanner_Close(); }); }

TRQSCAN_API int32_t GetKeyStatus(uint8_t* key) {
    return Guarded([=] { return Scanner_GetKeyStatus(key); });
}

TRQSCAN_API int32_t CarriageHome(void) { return Guarded([] { return Scanner_CarriageHome(); }); }

TRQSCAN_API int32_t SetParameter(int32_t type, int32_t resolution, int32_t offsetX, int32_t offsetY,
                                 int32_t width, int32_t lines) {
    return Guarded([=] {
        return Scanner_SetParameter(type, resolution, offsetX, offsetY, width, lines, 16);
    });
}

TRQSCAN_API int32_t GetParameter(int32_t* resolution, int32_t* width, int32_t* bytesPerLine,
                                 int32_t* lines, int32_t* linesPerRead) {
    return Guarded(
        [=] { return Scanner_GetParameter(resolution, width, bytesPerLine, lines, linesPerRead); });
}

TRQSCAN_API int32_t StartScan(TRQScanProgressFn progress) {
    return Guarded([=] { return Scanner_StartScan(progress); });
}

TRQSCAN_API int32_t StopScan(void) { return Guarded([] { return Scanner_StopScan(); }); }

TRQSCAN_API int32_t ReadScanData(uint8_t* buffer, int32_t count, int32_t* linesRead, uint8_t order) {
    return Guarded([=] { return Scanner_ReadScanDataEntry(buffer, count, linesRead, order); });
}

TRQSCAN_API int32_t TestEntry(int32_t code) { return Guarded([=] { return Scanner_TestEntry(code); }); }

}  // extern "C"
