// Points the user's temporary directory (TMPDIR, TMP, TEMP) at a fresh
// directory of this test program, so programs running side by side never
// share the cache file. Restores nothing: each program sets it once.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "support/env.h"

#if defined(_WIN32)
#include <process.h>
#define TRQSCAN_TEST_PID _getpid()
#else
#include <unistd.h>
#define TRQSCAN_TEST_PID getpid()
#endif

inline std::filesystem::path Test_UseScratchTempDir(const std::string& tag) {
    namespace fs = std::filesystem;
    static fs::path base = fs::temp_directory_path();
    const fs::path dir = base / ("trqscan-" + tag + "-" + std::to_string(TRQSCAN_TEST_PID));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::create_directories(dir);
    Test_SetEnv("TMPDIR", dir.string());
    Test_SetEnv("TMP", dir.string());
    Test_SetEnv("TEMP", dir.string());
    return dir;
}
