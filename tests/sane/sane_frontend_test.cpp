// trqsane-scan over the trq backend, run as separate processes on the
// simulated scanner: its images against trqscan's, its statuses and its exit.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sane_process.h"

namespace {

using namespace sanetest;
namespace fs = std::filesystem;

// The simulated scanner, no trq.conf, the library's set-up line as the user left it.
EnvChanges SimEnvironment(const std::string& seed) {
    return {{"TRQSCAN_DEVICE", "sim"},
            {"TRQSCAN_SIM_SEED", seed},
            {"SANE_CONFIG_DIR", (ScratchDir() / "empty").string()},
            {"TRQSCAN_SETUP_LINE", std::nullopt},
            {"TRQSCAN_SIM_FAULT", std::nullopt},
            {"TRQSCAN_SIM_TIMING", std::nullopt}};
}

// Prepends the program and its -b backend argument, so callers pass only the options under test:
// {"-L"} becomes TRQSANE_SCAN -b TRQSANE_BACKEND -L. The vector is taken by value, which leaves
// the caller's list unchanged.
std::vector<std::string> SaneScan(std::vector<std::string> args) {
    args.insert(args.begin(), {TRQSANE_SCAN, "-b", TRQSANE_BACKEND});
    return args;
}

// %g drops trailing zeros and keeps six significant digits, so 20.0 becomes "20". Both programs
// get their areas through this function, so rounding cannot differ between them.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Position and size, as trqscan takes them. The SANE options want two corners instead, so the
// tests derive the right and bottom edges by addition.
struct Area {
    double left, top, width, height;
};

struct ScanCase {
    const char* name;
    const char* mode;  // trqscan's spelling; the SANE option takes Color or Gray
    int depth;
    int dpi;
    Area area;
    std::vector<std::string> readArgs;  // how trqsane-scan reads
};

class PixelsTest : public ::testing::TestWithParam<ScanCase> {};

// Runs trqscan first for a reference image, then trqsane-scan with the equivalent options, and
// compares the two files byte for byte, header included.
TEST_P(PixelsTest, EqualTrqscansForTheSameSeedAndArea) {
    const ScanCase& c = GetParam();
    // Both runs must use the same seed. It is derived from the case, so 300 dpi at depth 8 gives
    // 1308 and 600 dpi at depth 8 gives 1608.
    const std::string seed = std::to_string(1000 + c.dpi + c.depth);
    const fs::path reference = ScratchDir() / (std::string(c.name) + "-trqscan.pnm");
    const fs::path image = ScratchDir() / (std::string(c.name) + "-sane.pnm");
    const fs::path errors = ScratchDir() / (std::string(c.name) + "-stderr.txt");
    // An ASSERT, because without a reference image the comparison below would mean nothing.
    ASSERT_EQ(RunProgram({TRQSCAN_BINARY, "--device", "sim", "--mode", c.mode, "--depth",
                   std::to_string(c.depth), "--resolution", std::to_string(c.dpi), "-l",
                   Number(c.area.left), "-t", Number(c.area.top), "-x", Number(c.area.width), "-y",
                   Number(c.area.height), "-o", reference.string()},
                  SimEnvironment(seed), "/dev/null", ""),
              0);
    // Size becomes a corner here: color8 has left 10, top 12, width 20 and height 15, so --br-x is
    // 30 and --br-y is 27.
    std::vector<std::string> args = {
        "-d", "sim", "--mode", std::string(c.mode) == "color" ? "Color" : "Gray", "--depth",
        std::to_string(c.depth), "--resolution", std::to_string(c.dpi), "--tl-x",
        Number(c.area.left), "--tl-y", Number(c.area.top), "--br-x",
        Number(c.area.left + c.area.width), "--br-y", Number(c.area.top + c.area.height)};
    args.insert(args.end(), c.readArgs.begin(), c.readArgs.end());
    // The image goes to standard output: nothing else may reach it.
    EXPECT_EQ(RunProgram(SaneScan(args), SimEnvironment(seed), image.string(), errors.string()), 0)
        << ReadFile(errors);
    // A successful scan must also stay silent on stderr.
    EXPECT_EQ(ReadFile(errors), "");
    const std::string expected = ReadFile(reference);
    const std::string got = ReadFile(image);
    // Guards against a hollow pass, where two empty or header-only files would compare equal.
    ASSERT_GT(expected.size(), 1000u);
    EXPECT_EQ(got.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary images; the size
    // check before it already reports both lengths.
    EXPECT_TRUE(got == expected) << "the images differ";
}

// The read sizes are chosen to cut the data at awkward places: one byte at a time, more than a
// line at once, or 4099, an odd count that splits a two-byte sample of the 16-bit case. The case
// name becomes part of both the test name and the scratch file names, so it has to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ModesDepthsAndReads, PixelsTest,
    ::testing::Values(
        ScanCase{"color8", "color", 8, 300, {10, 12, 20, 15}, {}},
        ScanCase{"gray8_onebyte", "gray", 8, 300, {0, 0, 25, 10}, {"-B", "1"}},
        ScanCase{"color16_1mb", "color", 16, 300, {50, 100, 100, 40}, {"-B", "1048576"}},
        ScanCase{"gray16_odd", "gray", 16, 300, {5, 5, 30, 20}, {"-B", "4099"}},
        ScanCase{"color8_nonblocking", "color", 8, 300, {100, 30, 60, 30}, {"-n", "-B", "10007"}},
        ScanCase{"gray8_aliases_600", "gray", 8, 600, {200, 200, 12, 9}, {"-p", "sane_trq"}}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// Exit codes of trqsane-scan: 10 + the SANE status of the call that failed.
constexpr int kExitCancelled = 12;
constexpr int kExitBusy = 13;
constexpr int kExitInval = 14;
// SANE_STATUS_IO_ERROR is 9, hence 19.
constexpr int kExitIoError = 19;

TEST(SaneFrontend, AFailingScannerIsAnIoErrorAndLeavesNoImage) {
    // A transfer failing in calibration ends sane_start, an unplugged scanner
    // in mid-page ends a read.
    const struct {
        const char* fault;
        // Names the SANE call that failed, which tells a failure at the start from one in
        // mid-page.
        const char* message;
    } cases[] = {{"bulkin:3:fail", "sane_start: Input/output error"},
                 {"any:400:unplug", "sane_start: Input/output error"},
                 {"any:1700:unplug", "sane_read: Input/output error"}};
    for (const auto& [fault, message] : cases) {
        SCOPED_TRACE(fault);
        EnvChanges env = SimEnvironment("5");
        env["TRQSCAN_SIM_FAULT"] = fault;
        const fs::path image = ScratchDir() / "failed.pnm";
        const fs::path errors = ScratchDir() / "failed-stderr.txt";
        // Written with -o rather than to standard output, so that trqsane-scan itself is
        // responsible for the file. After a failure in sane_read no partial image may remain.
        EXPECT_EQ(RunProgram(SaneScan({"-d", "sim", "--tl-x", "0", "--tl-y", "0", "--br-x", "100",
                                "--br-y", "100", "-o", image.string()}),
                      env, "", errors.string()),
                  kExitIoError);
        EXPECT_NE(ReadFile(errors).find(message), std::string::npos)
            << ReadFile(errors);
        EXPECT_FALSE(fs::exists(image));
    }
}

// The same failure reads the same in trqscan's error and the backend's log:
// both take the text from the host session's table.
TEST(SaneFrontend, AFailureReadsTheSameAsInTrqscan) {
    const struct {
        const char* fault;
        const char* text;  // the host session's text for the failure
    } cases[] = {{"bulkin:3:fail", "the scanner could not be calibrated or started"},
                 {"any:1700:unplug", "the scanner stopped delivering lines: "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        EnvChanges env = SimEnvironment("5");
        env["TRQSCAN_SIM_FAULT"] = c.fault;
        // SANE's debug variable for this backend; the "[trq] " lines checked below come from its
        // log.
        env["SANE_DEBUG_TRQ"] = "1";
        const fs::path errors = ScratchDir() / "same-stderr.txt";
        RunProgram({TRQSCAN_BINARY, "--device", "sim", "-x", "100", "-y", "100", "-o",
                    (ScratchDir() / "same.pnm").string()},
                   env, "/dev/null", errors.string());
        // Read before the next run, which sends its stderr to the same path.
        const std::string trqscan = ReadFile(errors);
        // rfind with position 0 is a prefix test. It has to be an ASSERT, since substr(9) below
        // skips the nine characters of "trqscan: " and would throw on a shorter string.
        ASSERT_EQ(trqscan.rfind(std::string("trqscan: ") + c.text, 0), 0u) << trqscan;
        RunProgram(SaneScan({"-d", "sim", "--br-x", "100", "--br-y", "100", "-o", (ScratchDir() / "same.pnm").string()}),
                   env, "", errors.string());
        const std::string sane = ReadFile(errors);
        EXPECT_NE(sane.find(std::string("[trq] ") + c.text), std::string::npos) << sane;
        // A text ending in a space is followed by a detail, and only its fixed part is compared.
        if (std::string(c.text).back() != ' ') {
            // Without a detail the whole line is the same.
            EXPECT_NE(sane.find("[trq] " + trqscan.substr(9)), std::string::npos) << sane;
        }
    }
}

TEST(SaneFrontend, MissingScannerIsInvalAndListsNothing) {
    EnvChanges env = SimEnvironment("1");
    env["TRQSCAN_DEVICE"] = "usb";
    const fs::path out = ScratchDir() / "missing-out.txt";
    const fs::path errors = ScratchDir() / "missing-stderr.txt";
    // Finding no scanner is not an error for a listing: it exits with 0 and prints nothing. Only
    // the attempt to open one fails.
    EXPECT_EQ(RunProgram(SaneScan({"-L"}), env, out.string(), errors.string()), 0);
    EXPECT_EQ(ReadFile(out), "");
    EXPECT_EQ(RunProgram(SaneScan({}), env, out.string(), errors.string()), kExitInval);
    EXPECT_NE(ReadFile(errors).find("sane_open: Invalid argument"), std::string::npos)
        << ReadFile(errors);
    EXPECT_EQ(ReadFile(out), "");
}

TEST(SaneFrontend, ListsTheSimulatedScannerAndItsOptions) {
    const fs::path out = ScratchDir() / "list.txt";
    ASSERT_EQ(RunProgram(SaneScan({"-L"}), SimEnvironment("1"), out.string(), ""), 0);
    // An exact match, so one additional device or a changed tab-separated field fails the test.
    EXPECT_EQ(ReadFile(out), "sim\tTRQ\tUSB flatbed scanner (simulated)\tvirtual device\n");
    ASSERT_EQ(RunProgram(SaneScan({"-d", "sim", "--resolution", "600", "-A"}), SimEnvironment("1"),
                  out.string(), ""),
              0);
    const std::string options = ReadFile(out);
    // The brackets hold the current value: [600] shows that --resolution was applied before -A
    // printed the options.
    for (const char* line : {"Scan Mode:\n", "  --mode string Color|Gray [Color]\n",
                             "  --resolution int dpi 200|300|600|1200|2400 [600]\n",
                             "  --tl-y fixed mm 0..297 [0]\n", "Sensors:\n",
                             "  --scan bool [no] read-only advanced\n"}) {
        EXPECT_NE(options.find(line), std::string::npos) << line << "in\n" << options;
    }
}

TEST(SaneFrontend, AClaimedScannerIsBusy) {
    ClaimHolder other;
    // Without the claim the scan below would not meet a busy scanner, so the test stops here if it
    // fails.
    ASSERT_TRUE(other.Start());
    const fs::path errors = ScratchDir() / "busy-stderr.txt";
    EXPECT_EQ(RunProgram(SaneScan({"-d", "sim"}), SimEnvironment("1"), "/dev/null", errors.string()),
              kExitBusy);
    EXPECT_NE(ReadFile(errors).find("Device busy"), std::string::npos) << ReadFile(errors);
    // Released only after the scan has ended, so the claim covers the whole run.
    EXPECT_EQ(other.Release(), 0);
}

TEST(SaneFrontend, CtrlCCancelsTheScanThroughTheSignalHandler) {
    // Paced like the hardware, so that the scan is still running when the signal comes.
    EnvChanges env = SimEnvironment("1");
    env["TRQSCAN_SIM_TIMING"] = "real";
    const fs::path image = ScratchDir() / "interrupted.pnm";
    const fs::path errors = ScratchDir() / "interrupted-stderr.txt";
    // Spawn returns while the child is still running, which gives the test a pid to signal.
    const Child child = Spawn(SaneScan({"-d", "sim", "--resolution", "200"}), env,
                              image.string(), errors.string());
    // A pid of 0 or -1 passed to kill would signal a whole group of processes, the test's own
    // included.
    ASSERT_GT(child.pid, 0);
    // Wait for image data beyond the header.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadFile(image).size() < 100000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The loop also ends at the deadline, so the size is checked again.
    ASSERT_GE(ReadFile(image).size(), 100000u);
    kill(child.pid, SIGINT);
    // Exit code 12 is 10 plus SANE_STATUS_CANCELLED, 2: the program ends by its own exit after the
    // cancel instead of being killed by SIGINT.
    EXPECT_EQ(Wait(child.pid, std::chrono::seconds(30)), kExitCancelled);
    EXPECT_NE(ReadFile(errors).find("sane_read: Operation cancelled"), std::string::npos)
        << ReadFile(errors);
    // The scanner was released: the next scan runs.
    EXPECT_EQ(RunProgram(SaneScan({"-d", "sim", "--br-x", "5", "--br-y", "5"}), SimEnvironment("1"),
                  "/dev/null", ""),
              0);
}

}  // namespace

int main(int argc, char** argv) { return sanetest::RunTestsOrHoldClaim(argc, argv); }
