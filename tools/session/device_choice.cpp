#include "device_choice.h"

#include <cstdio>
#include <cstdlib>

namespace trqhost {

namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::string Trim(const std::string& value) {
    const std::size_t first = value.find_first_not_of(" \t\r\n");
    const std::size_t last = value.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::string> ConfigFiles() {
    std::vector<std::string> files;
#if defined(_WIN32)
    const std::string appData = Environment("APPDATA");
    if (!appData.empty()) {
        files.push_back(appData + "\\TRQScan\\trqscan.conf");
    }
#else
    std::string base = Environment("XDG_CONFIG_HOME");
    if (base.empty()) {
        const std::string home = Environment("HOME");
        if (!home.empty()) {
            base = home + "/.config";
        }
    }
    if (!base.empty()) {
        files.push_back(base + "/trqscan/trqscan.conf");
    }
    files.push_back("/etc/trqscan.conf");
#endif
    return files;
}

std::string ConfiguredDevice(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return std::string();
    }
    std::string device;
    char line[512];
    // A configuration file is a few lines long; a huge one is not read through.
    for (int n = 0; n < 1000 && device.empty() && std::fgets(line, sizeof line, file) != nullptr; ++n) {
        const std::string text = Trim(line);
        const std::size_t equals = text.find('=');
        if (!text.empty() && text[0] != '#' && equals != std::string::npos &&
            Trim(text.substr(0, equals)) == "device") {
            device = Trim(text.substr(equals + 1));
        }
    }
    std::fclose(file);
    return device;
}

DeviceChoice ChosenDevice() {
    const std::string fromEnvironment = Environment("TRQSCAN_DEVICE");
    if (!fromEnvironment.empty()) {
        return {fromEnvironment, "TRQSCAN_DEVICE"};
    }
    for (const std::string& path : ConfigFiles()) {
        const std::string device = ConfiguredDevice(path);
        if (!device.empty()) {
            return {device, path};
        }
    }
    return {"usb", ""};
}

bool IsSimulated(const std::string& device) {
    return device.rfind("sim", 0) == 0 && (device.size() == 3 || device[3] == ':');
}

}  // namespace trqhost
