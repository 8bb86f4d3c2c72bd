// The directory the front end's tests write their files into, with a
// trailing slash: TMPDIR (else /tmp), on Windows TEMP (else the current one).
#pragma once

#include <cstdlib>
#include <string>

inline std::string TestTempDir() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = dir != nullptr && *dir != '\0' ? dir : "/tmp";
#if defined(_WIN32)
    const char* temp = std::getenv("TEMP");
    path = temp != nullptr ? temp : ".";
#endif
    return path + "/";
}
