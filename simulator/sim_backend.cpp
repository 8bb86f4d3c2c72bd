// The simulated scanner's backend (not built yet: finds no device).
#include "transport/backend.h"

const UsbBackend* Usb_SimulatorBackend(const char*) { return nullptr; }
