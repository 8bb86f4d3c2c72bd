// Sets or clears an environment variable for the rest of the test.
#pragma once

#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

inline void Test_SetEnv(const char* name, const std::string& value) {
#if defined(_WIN32)
    // Child processes get the process environment block, not the C runtime's copy.
    SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
    _putenv_s(name, value.c_str());
#else
    if (value.empty()) {
        unsetenv(name);
    } else {
        setenv(name, value.c_str(), 1);
    }
#endif
}
