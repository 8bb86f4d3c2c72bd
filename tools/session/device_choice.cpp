#include "device_choice.h"

#include "platform/config_files.h"

namespace trqhost {

std::vector<std::string> ConfigFiles() { return trqconfig::Files(); }

std::string ConfiguredDevice(const std::string& path) { return trqconfig::FileValue(path, "device"); }

DeviceChoice ChosenDevice() {
    trqconfig::Setting setting = trqconfig::Lookup("TRQSCAN_DEVICE", "device");
    if (setting.value.empty()) {
        return {"usb", ""};
    }
    return {setting.value, setting.from};
}

std::string SetupLineSetting() { return trqconfig::Lookup("TRQSCAN_SETUP_LINE", "setup_line").value; }

bool IsSimulated(const std::string& device) {
    return device.rfind("sim", 0) == 0 && (device.size() == 3 || device[3] == ':');
}

}  // namespace trqhost
