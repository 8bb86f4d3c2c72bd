// _Open and CarriageHome (not built yet).
#include "api/scanner.h"

int Scanner_Open() { return 0; }
int Scanner_CarriageHome() { return 0; }
