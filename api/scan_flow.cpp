// StartScan and StopScan (not built yet).
#include "api/scanner.h"

int Scanner_StartScan(TRQScanProgressFn) { return 0; }
int Scanner_StopScan() { return 0; }
