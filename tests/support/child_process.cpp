/*
 * Starts the running executable a second time with one argument and blocks until it ends, through
 * CreateProcessA on Windows and posix_spawn on the /proc/self/exe path elsewhere.
 */
#include "support/child_process.h"

#include <string>

#if defined(_WIN32)
#include <windows.h>

int Test_RunSelf(const char* argument) {
    char path[MAX_PATH];
    if (GetModuleFileNameA(nullptr, path, MAX_PATH) == 0) {
        return -1;
    }
    // The quotes keep a path with spaces together as the first argument; the argument itself goes
    // in unquoted.
    std::string command = std::string("\"") + path + "\" " + argument;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(path, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return -1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int Test_RunSelf(const char* argument) {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return -1;
    }
    // readlink writes no terminator, hence the byte kept free above.
    path[length] = '\0';
    char* argv[] = {path, const_cast<char*>(argument), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    int status = 0;
    // A child ended by a signal has no exit code, so it is reported as -1.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}
#endif
