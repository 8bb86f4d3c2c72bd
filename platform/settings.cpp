// Settings from the environment or from the library's configuration files.
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace {

std::string Trim(const std::string& value) {
    const std::size_t first = value.find_first_not_of(" \t\r\n");
    const std::size_t last = value.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

// The value of the first "key = VALUE" line of a configuration file; "" when
// the file cannot be read or has none.
std::string ConfiguredValue(const std::string& path, const std::string& key) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        return std::string();
    }
    std::string value;
    char line[512];
    // A configuration file is a few lines long; a huge one is not read through.
    for (int n = 0; n < 1000 && value.empty() && std::fgets(line, sizeof line, file); ++n) {
        const std::string text = Trim(line);
        const std::size_t equals = text.find('=');
        if (!text.empty() && text[0] != '#' && equals != std::string::npos &&
            Trim(text.substr(0, equals)) == key) {
            value = Trim(text.substr(equals + 1));
        }
    }
    std::fclose(file);
    return value;
}

}  // namespace

std::string Platform_Setting(const char* variable, const char* key) {
    std::string value = Platform_GetEnv(variable);
    if (!value.empty()) {
        return value;
    }
    for (const std::string& path : Platform_ConfigFiles()) {
        value = ConfiguredValue(path, key);
        if (!value.empty()) {
            break;
        }
    }
    return value;
}
