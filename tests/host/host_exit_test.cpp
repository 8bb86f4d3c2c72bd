// C hosts that load the shared library at run time: one scans the simulated
// scanner and leaves in each of the ways hosts leave, one calls the exports at
// random. Each must exit with status 0, in time, and leave no cache file in
// its temporary directory.
// ctest: threaded
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>

#include "support/env.h"
#include "support/scratch_temp_dir.h"

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;

constexpr int kTimeLimitSeconds = 60;
constexpr const char* kCacheFileName = "Q370wia.tmp";

struct HostCase {
    const char* mode;
    bool realTiming;  // the simulated scanner takes the real device's time
};

void PrintTo(const HostCase& c, std::ostream* out) {
    *out << c.mode << (c.realTiming ? " (real timing)" : "");
}

// How the child ended.
struct Outcome {
    bool started = false;
    bool hung = false;      // killed at the time limit
    bool exited = false;    // ended by returning or exit()
    int status = -1;        // exit status, or the signal that ended it
    std::string Describe() const {
        if (!started) return "could not be started";
        if (hung) return "still running after " + std::to_string(kTimeLimitSeconds) + " s (killed)";
        if (exited) return "exit status " + std::to_string(status);
        return "killed by signal " + std::to_string(status);
    }
};


// The host programs lie next to this test program.
fs::path HostProgram(const char* name = TRQSCAN_HOST_PROGRAM) {
#if defined(_WIN32)
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return fs::path(std::string(path, length)).parent_path() / name;
#else
    return fs::canonical("/proc/self/exe").parent_path() / name;
#endif
}

Outcome RunHost(const fs::path& program, const std::string& mode) {
    Outcome outcome;
#if defined(_WIN32)
    std::string command = "\"" + program.string() + "\" " + mode;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(program.string().c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &process)) {
        return outcome;
    }
    outcome.started = true;
    if (WaitForSingleObject(process.hProcess, kTimeLimitSeconds * 1000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        outcome.hung = true;
    } else {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        outcome.exited = true;
        outcome.status = static_cast<int>(code);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
#else
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(mode.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
        return outcome;
    }
    outcome.started = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeLimitSeconds);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0) {
            outcome.started = false;
            return outcome;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            outcome.hung = true;
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.exited = WIFEXITED(status);
    outcome.status = outcome.exited ? WEXITSTATUS(status) : WTERMSIG(status);
#endif
    return outcome;
}

class HostExitTest : public ::testing::TestWithParam<HostCase> {
protected:
    void SetUp() override {
        const HostCase& c = GetParam();
        scratch_ = Test_UseScratchTempDir(std::string("host-") + c.mode + (c.realTiming ? "-real" : ""));
        Test_SetEnv("TRQSCAN_DEVICE", "sim");
        Test_SetEnv("TRQSCAN_TRACE", "");
        Test_SetEnv("TRQSCAN_SIM_TIMING", c.realTiming ? "real" : "");
    }
    void TearDown() override {
        Test_SetEnv("TRQSCAN_SIM_TIMING", "");
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
    }

    fs::path scratch_;
};

// Runs a host program, which must end in time with status 0 and leave no
// cache file in the scratch directory.
void ExpectCleanRun(const fs::path& program, const std::string& argument, const fs::path& scratch) {
    ASSERT_TRUE(fs::exists(program)) << program;
    const Outcome outcome = RunHost(program, argument);
    ASSERT_TRUE(outcome.started) << program;
    EXPECT_FALSE(outcome.hung) << outcome.Describe();
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome.Describe();
    const fs::path cache = scratch / kCacheFileName;
    std::error_code error;
    const bool left = fs::exists(cache, error);
    EXPECT_FALSE(left) << "cache file left behind, "
                       << (left ? std::to_string(fs::file_size(cache, error)) : "0") << " bytes";
}

TEST_P(HostExitTest, ExitsCleanlyAndLeavesNoCacheFile) {
    ExpectCleanRun(HostProgram(), GetParam().mode, scratch_);
}

// Every export called at random, with good and bad arguments, from two
// threads and from inside the progress function, and a random way out: the
// host checks the promises of the header on the way and that a scan set up
// afresh still delivers all its lines. The seeds follow the test seed, so each
// shuffled run tries other sequences; the failing one is printed.
TEST(HostRandomTest, RandomCallsFromTwoThreadsLeaveALibraryThatStillScans) {
    const fs::path scratch = Test_UseScratchTempDir("host-random");
    Test_SetEnv("TRQSCAN_DEVICE", "sim");
    Test_SetEnv("TRQSCAN_TRACE", "");
    Test_SetEnv("TRQSCAN_SIM_TIMING", "");
    const unsigned base = static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed());
    for (unsigned i = 0; i < 16; ++i) {
        const std::string seed = std::to_string(base * 1000u + i);
        SCOPED_TRACE("host_random " + seed);
        ExpectCleanRun(HostProgram(TRQSCAN_RANDOM_HOST_PROGRAM), seed, scratch);
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

const HostCase kCases[] = {
    {"stop-close", false},   {"stop-noclose", false},  {"abort", false},
    {"midscan", false},      {"midscan-close", false}, {"midscan-exit", false},
    {"loaddriver-midscan", false},
    // One host on the real device's time: it unloads the library while the
    // acquisition thread sits in a real wait, so the unload hook has to cut
    // the wait short before the code goes away. The other ways out are the
    // same paths with the waits passing at once.
    {"midscan-close", true},
};

INSTANTIATE_TEST_SUITE_P(Modes, HostExitTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostCase>& info) {
                             std::string name = info.param.mode;
                             for (char& ch : name) {
                                 if (ch == '-') ch = '_';
                             }
                             return name + (info.param.realTiming ? "_real" : "");
                         });

}  // namespace
