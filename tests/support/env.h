// Sets or clears an environment variable for the rest of the test.
#pragma once

#include <cstdlib>
#include <string>

inline void Test_SetEnv(const char* name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    if (value.empty()) {
        unsetenv(name);
    } else {
        setenv(name, value.c_str(), 1);
    }
#endif
}
