// The library's configuration files and their "key = value" lines. Header-only,
// so that a front end, which sees only the exports, finds a setting exactly as
// the library does.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace trqconfig {

inline std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The files, the first to consult first: the user's ($XDG_CONFIG_HOME or
// ~/.config, then trqscan/trqscan.conf) and the system's (/etc/trqscan.conf);
// on Windows %APPDATA%\TRQScan\trqscan.conf.
inline std::vector<std::string> Files() {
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

inline std::string Trim(const std::string& value) {
    const std::size_t first = value.find_first_not_of(" \t\r\n");
    const std::size_t last = value.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

// The value of the first "key = VALUE" line of a file ('#' starts a comment
// line); "" when the file cannot be read or has none.
inline std::string FileValue(const std::string& path, const std::string& key) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return std::string();
    }
    std::string value;
    char line[512];
    // A configuration file is a few lines long; a huge one is not read through.
    for (int n = 0; n < 1000 && value.empty() && std::fgets(line, sizeof line, file) != nullptr; ++n) {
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

struct Setting {
    std::string value;  // "" when nothing sets it
    std::string from;   // the variable's name, a file's path, or ""
};

// The environment variable when set and not empty, else the first file that
// has a line for the key.
inline Setting Lookup(const char* variable, const char* key) {
    const std::string fromEnvironment = Environment(variable);
    if (!fromEnvironment.empty()) {
        return {fromEnvironment, variable};
    }
    for (const std::string& path : Files()) {
        std::string value = FileValue(path, key);
        if (!value.empty()) {
            return {value, path};
        }
    }
    return {};
}

}  // namespace trqconfig
