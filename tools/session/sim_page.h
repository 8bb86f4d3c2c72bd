// The page file of a "sim:FILE" or "sim:FILE@DPI" device, and what is wrong
// with it. The library only says that a simulated scanner whose page it cannot
// load is not there; a front end checks the page first to say why.
#pragma once

#include <string>

namespace trqhost {

// The page file a device names; "" for "sim", "usb" and every other device.
std::string SimulatedPageFile(const std::string& device);
// What keeps the simulated scanner from loading the device's page ("'p.pgm':
// not a PGM (P5) or PPM (P6) image"); "" when the page can be used or the
// device names no page file.
std::string SimulatedPageProblem(const std::string& device);

}  // namespace trqhost
