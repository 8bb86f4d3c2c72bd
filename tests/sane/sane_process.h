// Child processes for the SANE tests: programs run with a changed
// environment and their output in files, and a child of this test program
// that holds the scanner's claim.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TRQScanSDK.h"

extern char** environ;

namespace sanetest {

// This test process's scratch directory, made anew at first use, with an
// empty subdirectory "empty" (a SANE_CONFIG_DIR without trq.conf).
inline std::filesystem::path ScratchDir() {
    static const std::filesystem::path dir = [] {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("trqsane-test-" + std::to_string(getpid()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path / "empty");
        return path;
    }();
    return dir;
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The environment of this process with changes: a value of std::nullopt unsets.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

inline std::vector<std::string> EnvironmentWith(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (changes.count(text.substr(0, text.find('='))) == 0) {
            env.push_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            env.push_back(name + "=" + *value);
        }
    }
    return env;
}

struct Child {
    pid_t pid = -1;
    int stdinFd = -1;  // write end of the child's stdin, when asked for
    int stdoutFd = -1;  // read end of the child's stdout, when asked for
};

// Starts argv with the environment changed; stdout and stderr go to the files
// given (or stay this process's), or, with pipes, to pipes for the caller.
inline Child Spawn(const std::vector<std::string>& argv, const EnvChanges& changes,
                   const std::string& stdoutFile, const std::string& stderrFile,
                   bool pipes = false) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (pipes) {
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return {};
        }
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (!stdoutFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (!stderrFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> envStrings = EnvironmentWith(changes);
    std::vector<char*> env;
    for (std::string& entry : envStrings) {
        env.push_back(entry.data());
    }
    env.push_back(nullptr);
    Child child;
    if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
        child.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pipes) {
        close(in[0]);
        close(out[1]);
        child.stdinFd = in[1];
        child.stdoutFd = out[0];
    }
    return child;
}

// The exit code, 128 + the signal for a killed child, -1 after the time-out
// (the child is then killed).
inline int Wait(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    if (pid < 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

inline int RunProgram(const std::vector<std::string>& argv, const EnvChanges& changes,
               const std::string& stdoutFile, const std::string& stderrFile) {
    return Wait(Spawn(argv, changes, stdoutFile, stderrFile).pid);
}

// A child that holds the scanner's claim until it is released: the test
// program run again with the argument kHoldClaim.
constexpr const char* kHoldClaim = "--hold-claim";

class ClaimHolder {
public:
    // Starts the child and waits until it has claimed the scanner.
    bool Start() {
        child_ = Spawn({"/proc/self/exe", kHoldClaim}, {}, "", "", true);
        if (child_.pid < 0) {
            return false;
        }
        char answer = 0;
        return read(child_.stdoutFd, &answer, 1) == 1 && answer == '1';
    }
    // Lets the child release the claim and end; its exit code.
    int Release() {
        if (child_.pid < 0) {
            return -1;
        }
        close(child_.stdinFd);
        close(child_.stdoutFd);
        const int code = Wait(child_.pid);
        child_ = {};
        return code;
    }
    ~ClaimHolder() { Release(); }

private:
    Child child_;
};

// The child's side: claims the scanner, says so with "1" on stdout, and
// releases it when its stdin closes.
inline int HoldClaimUntilStdinCloses() {
    if (LoadDriver() != 1) {
        return write(1, "0", 1) == 1 ? 1 : 2;
    }
    if (write(1, "1", 1) != 1) {
        return 2;
    }
    char byte = 0;
    while (read(0, &byte, 1) > 0) {
    }
    FreeDriver();
    return 0;
}

// main of a SANE test program: the claim-holding child when run with
// kHoldClaim, the tests otherwise.
inline int RunTestsOrHoldClaim(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == kHoldClaim) {
        return HoldClaimUntilStdinCloses();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace sanetest
