// The front end's wall time for a 300 dpi A4 colour scan to PNG on the fast
// simulated scanner: trqscan run as a user runs it, beside this program.
#include <benchmark/benchmark.h>

#if !defined(_WIN32)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child gets
// this process's environment.
extern char** environ;

namespace {

std::string TrqscanBesideThisProgram() {
    char self[4096];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return "";
    }
    std::string path(self, static_cast<std::size_t>(n));
    // Keeps everything up to and including the last slash: /a/b/bench becomes /a/b/.
    path.resize(path.rfind('/') + 1);
    path += "trqscan";
    return access(path.c_str(), X_OK) == 0 ? path : "";
}

void BM_FrontendPngA4At300(benchmark::State& state) {
    const std::string trqscan = TrqscanBesideThisProgram();
    if (trqscan.empty()) {
        state.SkipWithError("trqscan is not built beside the benchmark");
        return;
    }
    const char* dir = std::getenv("TMPDIR");
    const std::string output = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/trqscan_bench_a4.png";
    std::vector<std::string> args = {trqscan,       "--device", "sim",  "--mode", "color",
                                     "--resolution", "300",     "-o",   output};
    // These pointers lead into the strings of args, which must stay unchanged while argv is in
    // use.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    double best = std::numeric_limits<double>::infinity();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        int status = 0;
        // The order matters: waitpid needs the pid of a successful spawn, and status means
        // something only once waitpid has returned that pid. Death by a signal fails just as a
        // nonzero exit code does.
        if (posix_spawn(&pid, trqscan.c_str(), nullptr, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("trqscan failed");
            break;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        // Stays infinite until a run succeeds, so the test below reports nothing when none did.
        best = std::min(best, seconds);
    }
    std::remove(output.c_str());
    if (best < std::numeric_limits<double>::infinity()) {
        state.counters["seconds"] = best;
        std::printf("ratio frontend/png_a4_300_seconds %.3f\n", best);
    }
}
// The time is set by hand from the wall clock, since the work is done in another process.
BENCHMARK(BM_FrontendPngA4At300)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
#endif
