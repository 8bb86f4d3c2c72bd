// The device the backend offers: the one the library opens, chosen by the
// user's TRQSCAN_DEVICE or the library's configuration file. The backend only
// reads that choice; it never changes its host's environment.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend.h"
#include "device_choice.h"
#include "sim_page.h"

#ifndef TRQ_CONFIG_DIR
#define TRQ_CONFIG_DIR "/etc/sane.d"
#endif

namespace trqsane {

namespace {

constexpr const char* kUsbName = "usb";
constexpr const char* kSimName = "sim";

// Directories to look for trq.conf in: SANE_CONFIG_DIR (a ':' list; a
// trailing ':' appends the default), else the install's config directory.
std::vector<std::string> ConfigDirs() {
    std::vector<std::string> dirs;
    const char* env = std::getenv("SANE_CONFIG_DIR");
    if (env == nullptr || *env == '\0') {
        dirs.push_back(TRQ_CONFIG_DIR);
        return dirs;
    }
    const std::string list = env;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t colon = list.find(':', start);
        const std::string dir =
            list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty()) {
            dirs.push_back(dir);
        }
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    if (!list.empty() && list.back() == ':') {
        dirs.push_back(TRQ_CONFIG_DIR);
    }
    return dirs;
}

}  // namespace

std::string OfferedName() { return trqhost::IsSimulated(trqhost::ChosenDevice().device) ? kSimName : kUsbName; }

trqhost::Status ProbeOffered(bool* pressed) {
    const trqhost::DeviceChoice choice = trqhost::ChosenDevice();
    Debug(2, "device %s (from %s)", choice.device.c_str(),
          choice.from.empty() ? "the default" : choice.from.c_str());
    std::uint8_t key = 0;
    const trqhost::Status probe = trqhost::ProbeScanner(&key);
    if (probe == trqhost::Status::NoScanner) {
        // A page the simulated scanner cannot load says why.
        const std::string problem = trqhost::SimulatedPageProblem(choice.device);
        if (problem.empty()) {
            LogStatus(probe);
        } else {
            LogStatus(trqhost::Status::BadPage, problem);
        }
    }
    if (pressed != nullptr && key != 0) {
        *pressed = true;
    }
    return probe;
}

std::string DiscoverDevice() {
    return ProbeOffered(nullptr) == trqhost::Status::NoScanner ? std::string() : OfferedName();
}

SANE_Device MakeDevice(const char* name) {
    const bool sim = std::strcmp(name, kSimName) == 0;
    return SANE_Device{name, "TRQ", sim ? "USB flatbed scanner (simulated)" : "USB flatbed scanner",
                       sim ? "virtual device" : "flatbed scanner"};
}

void ReadBackendConfig() {
    for (const std::string& dir : ConfigDirs()) {
        const std::string path = dir + "/trq.conf";
        std::FILE* file = std::fopen(path.c_str(), "r");
        if (file == nullptr) {
            continue;
        }
        char line[256];
        while (std::fgets(line, sizeof line, file) != nullptr) {
            std::string text = line;
            text = text.substr(0, text.find('#'));
            const auto first = text.find_first_not_of(" \t\r\n");
            if (first == std::string::npos) {
                continue;
            }
            const auto last = text.find_last_not_of(" \t\r\n");
            if (text.substr(first, last - first + 1) == kSimName) {
                Debug(1, "%s: the 'sim' line no longer selects a device; put 'device = sim' in "
                      "trqscan.conf or set TRQSCAN_DEVICE=sim", path.c_str());
            }
        }
        std::fclose(file);
        return;  // the first trq.conf found counts
    }
}

}  // namespace trqsane
