// The parameter store (not built yet).
#include "api/scan_params.h"

ScanParams g_scanParams;

int Scanner_SetParameter(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                         std::int32_t, std::int32_t) {
    return 0;
}

int Scanner_GetParameter(std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*) {
    return 0;
}
