// The device the library will open, read the way the library reads it and
// without changing anything: TRQSCAN_DEVICE when set and not empty, else the
// first "device = VALUE" line of the library's configuration files (the
// user's $XDG_CONFIG_HOME/trqscan/trqscan.conf, by default
// ~/.config/trqscan/trqscan.conf, then /etc/trqscan.conf; on Windows
// %APPDATA%\TRQScan\trqscan.conf), else the scanner on USB.
#pragma once

#include <string>
#include <vector>

namespace trqhost {

struct DeviceChoice {
    std::string device;  // "usb", "sim" or "sim:PAGE"
    std::string from;    // "TRQSCAN_DEVICE", a configuration file's path, or "" (the default)
};

DeviceChoice ChosenDevice();
// Where the library prints its set-up line, read as the library reads it:
// TRQSCAN_SETUP_LINE, else the configuration's "setup_line"; "" for neither
// (standard output).
std::string SetupLineSetting();
// The configuration files, the first to consult first.
std::vector<std::string> ConfigFiles();
// The value of the first "device = VALUE" line of a file; "" for none.
std::string ConfiguredDevice(const std::string& path);
// Whether a device names the simulated scanner ("sim" or "sim:PAGE").
bool IsSimulated(const std::string& device);

}  // namespace trqhost
