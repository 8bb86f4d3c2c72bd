// ReadScanData's flow (not built yet).
#include "api/scanner.h"

int Scanner_ReadScanDataEntry(std::uint8_t*, std::int32_t, std::int32_t*, std::uint8_t) { return 0; }
