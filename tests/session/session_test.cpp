// The host session on the simulated scanner: whole pages, aborts from the
// progress function and from a watched flag, a sink that gives up, refused
// windows, and the claim released on every way out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "TRQScanSDK.h"
#include "device_choice.h"
#include "scan_area.h"
#include "session.h"

namespace {

using trqhost::Session;
using trqhost::Status;

// A window small enough to scan quickly, in the given mode; tests that need another shape change
// fields of the returned copy. At the default 8-bit colour one line is 400 * 3 = 1200 bytes.
trqhost::Window SmallWindow(bool color = true, int depth = 8) {
    trqhost::Window w;
    w.type = trqhost::PixelTypeFor(color, depth);
    w.resolution = 300;
    w.offsetX = 100;
    w.offsetY = 50;
    w.width = 400;
    w.lines = 300;
    return w;
}

// The claim is free again: a plain LoadDriver succeeds.
bool ClaimIsFree() {
    if (LoadDriver() != 1) {
        return false;
    }
    // The probe itself took the claim, so it has to give it back, or the next Claim() in the same
    // test would find the scanner taken.
    FreeDriver();
    return true;
}

TEST(Session, ReadsEveryLineOfEachModeAndReleasesTheClaim) {
    // Only the first element names std::pair: the list's element type is deduced from it, and the
    // other braces convert to it.
    for (const auto& [color, depth] : {std::pair{true, 8}, {false, 8}, {true, 16}, {false, 16}}) {
        SCOPED_TRACE(std::to_string(color) + "/" + std::to_string(depth));
        const trqhost::Window window = SmallWindow(color, depth);
        Session session;
        // Starts below zero so that a first report of 0 lines does not count as a step back.
        std::int32_t lastProgress = -1;
        bool progressWentBack = false;
        session.SetProgress([&](std::int32_t lines) {
            // The |= keeps an earlier step back on record even if later reports rise again; a
            // repeated equal count is allowed.
            progressWentBack |= lines < lastProgress;
            lastProgress = lines;
        });
        ASSERT_EQ(session.Claim(), Status::Ok);
        ASSERT_EQ(session.Configure(window), Status::Ok);
        // For example, 400 pixels of 16-bit colour take 400 * 3 * 16 / 8 = 2400 bytes, and 8-bit
        // grey takes 400.
        EXPECT_EQ(session.layout().bytesPerLine, window.width * (color ? 3 : 1) * depth / 8);
        ASSERT_EQ(session.Start(), Status::Ok);
        std::int64_t rows = 0;
        std::uint64_t bytes = 0;
        ASSERT_EQ(session.ReadPage([&](const std::uint8_t*, std::int32_t count) {
            rows += count;
            bytes += static_cast<std::uint64_t>(count) * session.layout().bytesPerLine;
            return true;
        }),
                  Status::Ok);
        EXPECT_EQ(rows, window.lines);
        EXPECT_EQ(session.delivered(), window.lines);
        EXPECT_EQ(lastProgress, window.lines);
        EXPECT_FALSE(progressWentBack);
        EXPECT_FALSE(ClaimIsFree()) << "the session holds the claim until it closes";
        // Closed by hand because the session lives to the end of the loop body, and the claim is
        // probed before that.
        EXPECT_EQ(session.Close(), Status::Ok);
        EXPECT_EQ(session.Close(), Status::Ok) << "a second close does nothing";
        EXPECT_TRUE(ClaimIsFree());
    }
}

// Each way of stopping a page mid-scan ends the scan early and frees the claim.
TEST(Session, StopsMidPageAndTheNextScanIsWhole) {
    // Declared outside the loop so that it outlives each session that holds a pointer to it.
    std::atomic<int> flag{0};
    struct Case {
        const char* name;
        Status expected;
    };
    for (const Case& c : {Case{"abort from progress", Status::Aborted}, Case{"watched flag", Status::Aborted},
                          Case{"sink refuses", Status::OutputError}}) {
        SCOPED_TRACE(c.name);
        trqhost::Window window = SmallWindow();
        // Longer than the usual 300 lines, so that part of the page is still undelivered when the
        // stop takes effect.
        window.lines = 2000;
        // The watched-flag case leaves this at 1; without the reset the sink case after it would
        // start with an abort already raised.
        flag = 0;
        {
            // The inner scope destroys this session before the claim is probed and the next
            // session starts.
            Session session;
            session.WatchFlag(&flag);
            // A std::string, so that the == and != in the callbacks compare the text and not
            // pointers.
            const std::string name = c.name;
            session.SetProgress([&](std::int32_t lines) {
                // Waits for a first delivered line, so the abort lands inside the page and not
                // ahead of it.
                if (lines > 0 && name == "abort from progress") {
                    session.RequestAbort();
                }
            });
            ASSERT_EQ(session.Claim(), Status::Ok);
            ASSERT_EQ(session.Configure(window), Status::Ok);
            ASSERT_EQ(session.Start(), Status::Ok);
            const Status read = session.ReadPage([&](const std::uint8_t*, std::int32_t) {
                // The sink raises the flag yet still returns true, so the Aborted status can only
                // come from the watched flag, not from a refusal.
                if (name == "watched flag") {
                    flag = 1;
                }
                return name != "sink refuses";
            });
            EXPECT_EQ(read, c.expected);
            EXPECT_LT(session.delivered(), window.lines);
            // Stopped early, the page is not complete: StopScan's answer is
            // not a failure of its own.
            EXPECT_EQ(session.Close(), Status::Ok);
        }
        EXPECT_TRUE(ClaimIsFree());
        // A fresh session without the flag: it must deliver its whole page even in the case that
        // left the flag at 1.
        Session next;
        ASSERT_EQ(next.Claim(), Status::Ok);
        ASSERT_EQ(next.Configure(SmallWindow()), Status::Ok);
        ASSERT_EQ(next.Start(), Status::Ok);
        EXPECT_EQ(next.ReadPage([](const std::uint8_t*, std::int32_t) { return true; }), Status::Ok);
        EXPECT_EQ(next.delivered(), SmallWindow().lines);
    }
}

TEST(Session, AnAbortBeforeTheStartMovesNothing) {
    Session session;
    // Requested before the claim: Claim() and Configure() still succeed, and Start() is the call
    // that reports the abort.
    session.RequestAbort();
    ASSERT_EQ(session.Claim(), Status::Ok);
    ASSERT_EQ(session.Configure(SmallWindow()), Status::Ok);
    EXPECT_EQ(session.Start(), Status::Aborted);
    EXPECT_FALSE(session.started());
    // With no scan started, ReadPage answers Unexpected rather than repeating Aborted.
    EXPECT_EQ(session.ReadPage([](const std::uint8_t*, std::int32_t) { return true; }), Status::Unexpected);
    session.Close();
    EXPECT_TRUE(ClaimIsFree());
}

TEST(Session, RefusedWindowsAreRefusedAndTheClaimIsFreedByTheDestructor) {
    const std::int32_t usable = UsableWidthPixels(300);
    // In turn: one pixel too wide from the left edge, one pixel starting just past the last usable
    // one, a negative offset, and an empty width.
    for (const auto& [offsetX, width] : {std::pair{0, usable + 1}, {usable, 1}, {-1, 10}, {0, 0}}) {
        SCOPED_TRACE(std::to_string(offsetX) + "+" + std::to_string(width));
        {
            trqhost::Window window = SmallWindow();
            window.offsetX = offsetX;
            window.width = width;
            // Never closed explicitly, so the claim probed after this block can only have been
            // freed by the destructor.
            Session session;
            ASSERT_EQ(session.Claim(), Status::Ok);
            EXPECT_EQ(session.Configure(window), Status::Refused);
            EXPECT_EQ(session.Start(), Status::Unexpected) << "no start without an accepted window";
        }
        EXPECT_TRUE(ClaimIsFree());
    }
}

TEST(Session, TheStatusTextsAreDistinctAndMessagesCarryTheDetail) {
    std::vector<std::string> texts;
    for (const trqhost::StatusEntry& entry : trqhost::kStatusTable) {
        // Compares each text with all earlier ones, which covers every pair once.
        for (const std::string& seen : texts) {
            EXPECT_NE(seen, entry.text);
        }
        texts.push_back(entry.text);
    }
    EXPECT_EQ(trqhost::StatusMessage(Status::DeviceFault, "3 of 9 lines arrived"),
              "the scanner stopped delivering lines: 3 of 9 lines arrived");
    EXPECT_EQ(trqhost::StatusMessage(Status::Claimed), "the scanner is claimed by another program");
}

#if !defined(_WIN32)
// The device choice, read as the library reads it: the environment first,
// then the user's file, then the system's.
TEST(DeviceChoice, EnvironmentThenTheUsersConfigurationFile) {
    namespace fs = std::filesystem;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path home = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "session_test_config";
    // Clears what an interrupted earlier run may have left behind.
    fs::remove_all(home);
    fs::create_directories(home / "trqscan");
    // Copied into a string because later setenv calls may invalidate getenv's pointer; the null
    // check is needed since a std::string cannot be built from null.
    const std::string savedDevice = std::getenv("TRQSCAN_DEVICE") ? std::getenv("TRQSCAN_DEVICE") : "";
    // Points the lookup of the user's file at the scratch directory, so it has to come before any
    // device choice is read.
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);

    struct Case {
        const char* environment;
        const char* file;  // nullptr: no file
        const char* device;
        bool fromFile;
    };
    // An empty environment value counts as unset. The rows show the environment beating the file,
    // blanks trimmed around key and value, a commented-out device ignored, and the first of two
    // device lines winning.
    const Case cases[] = {
        {"sim:page.pgm", "device = usb\n", "sim:page.pgm", false},
        {"", "# a comment\n  device   =  sim:page.ppm@600  \n", "sim:page.ppm@600", true},
        {"", "#device = sim\nname = x\ndevice=sim\ndevice = usb\n", "sim", true},
        {"", "nothing here\n", nullptr, false},
        {"", nullptr, nullptr, false},
    };
    const std::string userFile = (home / "trqscan" / "trqscan.conf").string();
    // Read from the machine running the test, so the fall-through rows hold whether or not a
    // system file names a device.
    const std::string systemDevice = trqhost::ConfiguredDevice("/etc/trqscan.conf");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.environment) + " | " + (c.file ? c.file : "(no file)"));
        setenv("TRQSCAN_DEVICE", c.environment, 1);
        // Removes the previous row's file, so that the row without a file really has none.
        fs::remove(userFile);
        if (c.file != nullptr) {
            // The temporary stream closes at the end of the statement, so the text is written out
            // before ChosenDevice() reads it.
            std::ofstream(userFile) << c.file;
        }
        const trqhost::DeviceChoice choice = trqhost::ChosenDevice();
        if (c.device != nullptr) {
            EXPECT_EQ(choice.device, c.device);
            EXPECT_EQ(choice.from, c.fromFile ? userFile : "TRQSCAN_DEVICE");
        } else {
            // Falls through to the system's file, else the scanner on USB.
            EXPECT_EQ(choice.device, systemDevice.empty() ? "usb" : systemDevice);
        }
    }
    EXPECT_EQ(trqhost::ConfigFiles().front(), userFile);
    setenv("TRQSCAN_DEVICE", savedDevice.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(home);

    // The name must be "sim" alone or be followed by a colon; "simulated" shares the prefix and is
    // still not a simulator.
    for (const auto& [device, simulated] : {std::pair{"sim", true}, {"sim:a.pgm", true}, {"simulated", false},
                                             {"usb", false}, {"", false}}) {
        EXPECT_EQ(trqhost::IsSimulated(device), simulated) << device;
    }
}
#endif

}  // namespace
