// The trq SANE backend in this process, loaded by path with dlopen and driven
// through the standard calls, on the simulated scanner.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sane_api.h"
#include "sane_process.h"

namespace {

using namespace sanetest;
namespace fs = std::filesystem;

// Drives the backend through whole sessions: options, parameters, blocking and non-blocking reads,
// cancelling, claims held by another process, the choice of device and the output streams. Most
// tests share a fixture that initialises the backend, and open the simulated scanner themselves.
// Scans are judged mainly by their last status and by whether the bytes read equal bytes_per_line
// times lines. The environment belongs to the whole process, so a variable changed by one test is
// seen by later ones unless it is set again. The tests outside the fixture make their own init and
// exit calls.
constexpr double kBedWidthMm = 307.5;  // every resolution's usable width, rounded down
constexpr double kBedLengthMm = 297.0;

// Each test starts with the simulated scanner selected, no trq.conf and no
// trqscan.conf, and the backend initialised; it ends with sane_exit.
class SaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument overwrites an existing value, which matters because some tests change
        // these variables.
        setenv("TRQSCAN_DEVICE", "sim", 1);
        setenv("SANE_CONFIG_DIR", (ScratchDir() / "empty").c_str(), 1);
        // No configuration file of the user's chooses a device.
        setenv("XDG_CONFIG_HOME", (ScratchDir() / "empty").c_str(), 1);
        ASSERT_TRUE(LoadApi("sane", api_));
        SANE_Int version = 0;
        ASSERT_EQ(api_.init(&version, nullptr), SANE_STATUS_GOOD);
        EXPECT_EQ(SANE_VERSION_MAJOR(version), 1);
    }
    void TearDown() override {
        // Handles are closed before sane_exit. A test that closes its handle itself, or whose open
        // was refused, sets handle_ back to null so that it is not closed here again.
        if (handle_ != nullptr) {
            api_.close(handle_);
        }
        api_.exit();
    }
    void Open() { ASSERT_EQ(api_.open("sim", &handle_), SANE_STATUS_GOOD); }

    SaneApi api_;
    SANE_Handle handle_ = nullptr;
};

TEST_F(SaneTest, OptionsDescribeThemselvesWithTheirConstraints) {
    Open();
    struct Expected {
        const char* name;
        SANE_Value_Type type;
        SANE_Unit unit;
        SANE_Constraint_Type constraint;
        bool settable;
    };
    // In order: groups by their titles (name unused), then their options.
    const Expected expected[] = {
        {"Scan Mode", SANE_TYPE_GROUP, SANE_UNIT_NONE, SANE_CONSTRAINT_NONE, false},
        {"mode", SANE_TYPE_STRING, SANE_UNIT_NONE, SANE_CONSTRAINT_STRING_LIST, true},
        {"depth", SANE_TYPE_INT, SANE_UNIT_BIT, SANE_CONSTRAINT_WORD_LIST, true},
        {"resolution", SANE_TYPE_INT, SANE_UNIT_DPI, SANE_CONSTRAINT_WORD_LIST, true},
        {"preview", SANE_TYPE_BOOL, SANE_UNIT_NONE, SANE_CONSTRAINT_NONE, true},
        {"source", SANE_TYPE_STRING, SANE_UNIT_NONE, SANE_CONSTRAINT_STRING_LIST, true},
        {"Geometry", SANE_TYPE_GROUP, SANE_UNIT_NONE, SANE_CONSTRAINT_NONE, false},
        {"tl-x", SANE_TYPE_FIXED, SANE_UNIT_MM, SANE_CONSTRAINT_RANGE, true},
        {"tl-y", SANE_TYPE_FIXED, SANE_UNIT_MM, SANE_CONSTRAINT_RANGE, true},
        {"br-x", SANE_TYPE_FIXED, SANE_UNIT_MM, SANE_CONSTRAINT_RANGE, true},
        {"br-y", SANE_TYPE_FIXED, SANE_UNIT_MM, SANE_CONSTRAINT_RANGE, true},
        {"Sensors", SANE_TYPE_GROUP, SANE_UNIT_NONE, SANE_CONSTRAINT_NONE, false},
        {"scan", SANE_TYPE_BOOL, SANE_UNIT_NONE, SANE_CONSTRAINT_NONE, false},
    };
    // One more than the table, for option 0: 13 entries make 14 options with the indices 0 to 13.
    const SANE_Int total = static_cast<SANE_Int>(std::size(expected)) + 1;

    const SANE_Option_Descriptor* count = api_.get_option_descriptor(handle_, 0);
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->type, SANE_TYPE_INT);
    // The number of options can be read but not set, so soft detection is its only capability.
    EXPECT_EQ(count->cap, SANE_CAP_SOFT_DETECT);
    EXPECT_EQ(count->size, static_cast<SANE_Int>(sizeof(SANE_Word)));
    SANE_Int options = 0;
    ASSERT_EQ(api_.control_option(handle_, 0, SANE_ACTION_GET_VALUE, &options, nullptr),
              SANE_STATUS_GOOD);
    EXPECT_EQ(options, total);
    // The first index past the end and a negative one both give null; FindOption depends on the
    // former to end its search.
    EXPECT_EQ(api_.get_option_descriptor(handle_, total), nullptr);
    EXPECT_EQ(api_.get_option_descriptor(handle_, -1), nullptr);

    for (SANE_Int i = 1; i < total; ++i) {
        const Expected& e = expected[i - 1];
        const SANE_Option_Descriptor* d = api_.get_option_descriptor(handle_, i);
        ASSERT_NE(d, nullptr);
        SCOPED_TRACE(e.name);
        // A group is known by its title, every other option by its name.
        EXPECT_STREQ(e.type == SANE_TYPE_GROUP ? d->title : d->name, e.name);
        EXPECT_EQ(d->type, e.type);
        EXPECT_EQ(d->unit, e.unit);
        EXPECT_EQ(d->constraint_type, e.constraint);
        EXPECT_EQ(SANE_OPTION_IS_SETTABLE(d->cap), e.settable);
        EXPECT_TRUE(SANE_OPTION_IS_ACTIVE(d->cap));
        EXPECT_EQ(d->cap & SANE_CAP_HARD_SELECT, 0);
        // A group has no value to read or set, so the checks on capabilities and size below do not
        // apply to it.
        if (e.type == SANE_TYPE_GROUP) {
            EXPECT_EQ(d->cap, 0);
            continue;
        }
        EXPECT_NE(d->cap & SANE_CAP_SOFT_DETECT, 0);
        // Strings have sizes of their own; the other types used here take one word.
        if (e.type != SANE_TYPE_STRING) {
            EXPECT_EQ(d->size, static_cast<SANE_Int>(sizeof(SANE_Word)));
        }
        // The pointer stays where it is.
        EXPECT_EQ(api_.get_option_descriptor(handle_, i), d);
    }

    auto descriptor = [&](const char* name) {
        return api_.get_option_descriptor(handle_, FindOption(api_, handle_, name));
    };
    const SANE_Option_Descriptor* mode = descriptor("mode");
    ASSERT_STREQ(mode->constraint.string_list[0], "Color");
    ASSERT_STREQ(mode->constraint.string_list[1], "Gray");
    EXPECT_EQ(mode->constraint.string_list[2], nullptr);
    // Room for the longest mode, the five letters of Color, and the terminating zero.
    EXPECT_GE(mode->size, 6);
    EXPECT_STREQ(descriptor("source")->constraint.string_list[0], "Flatbed");
    EXPECT_EQ(descriptor("source")->constraint.string_list[1], nullptr);
    // A word list begins with the number of its values, so the three words copied are the count 2
    // and the depths 8 and 16.
    const std::vector<SANE_Word> depths(descriptor("depth")->constraint.word_list,
                                        descriptor("depth")->constraint.word_list + 3);
    EXPECT_EQ(depths, (std::vector<SANE_Word>{2, 8, 16}));
    const std::vector<SANE_Word> dpis(descriptor("resolution")->constraint.word_list,
                                      descriptor("resolution")->constraint.word_list + 6);
    EXPECT_EQ(dpis, (std::vector<SANE_Word>{5, 200, 300, 600, 1200, 2400}));
    for (const char* name : {"tl-x", "br-x", "tl-y", "br-y"}) {
        SCOPED_TRACE(name);
        const SANE_Range* range = descriptor(name)->constraint.range;
        EXPECT_EQ(range->min, 0);
        // The fourth character of the name, x or y, tells which side of the bed limits the option.
        const double max = name[3] == 'x' ? kBedWidthMm : kBedLengthMm;
        EXPECT_NEAR(SANE_UNFIX(range->max), max, 0.1);
    }
    EXPECT_NE(descriptor("scan")->cap & SANE_CAP_ADVANCED, 0);

    // Defaults: colour, 8 bits, 300 dpi, the whole area, no button event.
    char text[32] = {};
    ASSERT_EQ(api_.control_option(handle_, FindOption(api_, handle_, "mode"),
                                  SANE_ACTION_GET_VALUE, text, nullptr),
              SANE_STATUS_GOOD);
    EXPECT_STREQ(text, "Color");
    EXPECT_EQ(GetWord(api_, handle_, "depth"), 8);
    EXPECT_EQ(GetWord(api_, handle_, "resolution"), 300);
    EXPECT_EQ(GetWord(api_, handle_, "preview"), SANE_FALSE);
    EXPECT_EQ(GetWord(api_, handle_, "tl-x"), 0);
    // The far corner starts at the limit of its own range, so the default area is the whole bed
    // whatever the exact limits are.
    EXPECT_EQ(GetWord(api_, handle_, "br-x"), descriptor("br-x")->constraint.range->max);
    EXPECT_EQ(GetWord(api_, handle_, "br-y"), descriptor("br-y")->constraint.range->max);
    EXPECT_EQ(GetWord(api_, handle_, "scan"), SANE_FALSE);
}

TEST_F(SaneTest, SettingOptionsReadsBackAndReportsRoundingAndReloads) {
    Open();
    struct Case {
        const char* name;
        SANE_Word set;
        SANE_Status status;
        SANE_Word stored;  // read back, and written back into the value
        SANE_Int info;
    };
    // Every accepted change in the table asks the frontend to fetch the parameters again, even
    // when the new value equals the old one.
    constexpr SANE_Int kParams = SANE_INFO_RELOAD_PARAMS;
    // The rows run in order on one handle, so a refused row expects the value left by the row
    // before: depth 1 and depth 12 are refused and 16 stays. Numbers outside a range are moved to
    // its limit, and a resolution goes to the nearest listed one, 350 to 300.
    const Case cases[] = {
        {"resolution", 600, SANE_STATUS_GOOD, 600, kParams},
        {"resolution", 2400, SANE_STATUS_GOOD, 2400, kParams},
        {"resolution", 350, SANE_STATUS_GOOD, 300, kParams | SANE_INFO_INEXACT},
        {"resolution", 1, SANE_STATUS_GOOD, 200, kParams | SANE_INFO_INEXACT},
        {"resolution", 100000, SANE_STATUS_GOOD, 2400, kParams | SANE_INFO_INEXACT},
        {"depth", 16, SANE_STATUS_GOOD, 16, kParams},
        {"depth", 1, SANE_STATUS_INVAL, 16, 0},
        {"depth", 12, SANE_STATUS_INVAL, 16, 0},
        {"preview", SANE_TRUE, SANE_STATUS_GOOD, SANE_TRUE, kParams},
        {"preview", 2, SANE_STATUS_INVAL, SANE_TRUE, 0},
        {"preview", SANE_FALSE, SANE_STATUS_GOOD, SANE_FALSE, kParams},
        {"tl-x", SANE_FIX(12.5), SANE_STATUS_GOOD, SANE_FIX(12.5), kParams},
        {"tl-x", SANE_FIX(-3.0), SANE_STATUS_GOOD, 0, kParams | SANE_INFO_INEXACT},
        {"br-y", SANE_FIX(400.0), SANE_STATUS_GOOD, SANE_FIX(297.0), kParams | SANE_INFO_INEXACT},
        {"br-y", SANE_FIX(100.25), SANE_STATUS_GOOD, SANE_FIX(100.25), kParams},
        {"scan", SANE_TRUE, SANE_STATUS_INVAL, SANE_FALSE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + std::to_string(c.set));
        SANE_Word value = c.set;
        // Neither a valid set of flags nor zero, so a backend that leaves info alone is noticed.
        SANE_Int info = -1;
        EXPECT_EQ(api_.control_option(handle_, FindOption(api_, handle_, c.name),
                                      SANE_ACTION_SET_VALUE, &value, &info),
                  c.status);
        EXPECT_EQ(GetWord(api_, handle_, c.name), c.stored);
        // After a refusal only the stored value is checked, not what info and value hold.
        if (c.status == SANE_STATUS_GOOD) {
            EXPECT_EQ(info, c.info);
            EXPECT_EQ(value, c.stored);
        }
    }

    // Strings: the list's values only.
    SANE_Int info = 0;
    EXPECT_EQ(SetString(api_, handle_, "mode", "Gray", &info), SANE_STATUS_GOOD);
    EXPECT_EQ(info, SANE_INFO_RELOAD_PARAMS);
    EXPECT_EQ(SetString(api_, handle_, "mode", "Lineart"), SANE_STATUS_INVAL);
    // The comparison is by exact spelling, so a lower-case first letter is refused like an unknown
    // mode.
    EXPECT_EQ(SetString(api_, handle_, "mode", "gray"), SANE_STATUS_INVAL);
    char text[32] = {};
    api_.control_option(handle_, FindOption(api_, handle_, "mode"), SANE_ACTION_GET_VALUE, text,
                        nullptr);
    EXPECT_STREQ(text, "Gray");
    EXPECT_EQ(SetString(api_, handle_, "source", "Flatbed"), SANE_STATUS_GOOD);
    EXPECT_EQ(SetString(api_, handle_, "source", "ADF"), SANE_STATUS_INVAL);

    // The count, groups and automatic values cannot be set.
    SANE_Word word = 3;
    EXPECT_EQ(api_.control_option(handle_, 0, SANE_ACTION_SET_VALUE, &word, nullptr),
              SANE_STATUS_INVAL);
    // Index 1 is the first group, which has no value to set.
    EXPECT_EQ(api_.control_option(handle_, 1, SANE_ACTION_SET_VALUE, &word, nullptr),
              SANE_STATUS_INVAL);
    EXPECT_EQ(api_.control_option(handle_, FindOption(api_, handle_, "resolution"),
                                  SANE_ACTION_SET_AUTO, nullptr, nullptr),
              SANE_STATUS_INVAL);
    EXPECT_EQ(api_.control_option(handle_, 99, SANE_ACTION_GET_VALUE, &word, nullptr),
              SANE_STATUS_INVAL);
}

TEST_F(SaneTest, ParametersAreExactBeforeAndDuringTheScan) {
    Open();
    struct Case {
        const char* mode;
        SANE_Int depth;
        SANE_Int dpi;
        double tlx, tly, brx, bry;
        SANE_Frame format;
        SANE_Int pixels, lines, bytesPerLine;
    };
    // Sizes in pixels: millimetres * dpi / 25.4, rounded to the nearest.
    const Case cases[] = {
        {"Color", 8, 300, 0, 0, 20, 10, SANE_FRAME_RGB, 236, 118, 708},
        {"Color", 16, 200, 5, 5, 30.4, 17.7, SANE_FRAME_RGB, 200, 100, 1200},
        {"Gray", 8, 300, 30, 20, 10, 10, SANE_FRAME_GRAY, 236, 118, 236},  // corners swapped
        {"Gray", 16, 600, 100, 250, 110, 253, SANE_FRAME_GRAY, 236, 71, 472},
        {"Gray", 8, 300, 300, 290, 307.5, 297, SANE_FRAME_GRAY, 89, 83, 89},  // the far corner
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.depth) + " bit " +
                     std::to_string(c.dpi) + " dpi at " + std::to_string(c.tlx));
        ASSERT_EQ(SetString(api_, handle_, "mode", c.mode), SANE_STATUS_GOOD);
        ASSERT_EQ(SetWord(api_, handle_, "depth", c.depth), SANE_STATUS_GOOD);
        ASSERT_EQ(SetWord(api_, handle_, "resolution", c.dpi), SANE_STATUS_GOOD);
        ASSERT_TRUE(SetArea(api_, handle_, c.tlx, c.tly, c.brx, c.bry));
        SANE_Parameters before{};
        ASSERT_EQ(api_.get_parameters(handle_, &before), SANE_STATUS_GOOD);
        EXPECT_EQ(before.format, c.format);
        // Colour comes as one RGB frame, not as three frames of one colour each.
        EXPECT_EQ(before.last_frame, SANE_TRUE);
        EXPECT_EQ(before.depth, c.depth);
        EXPECT_EQ(before.pixels_per_line, c.pixels);
        EXPECT_EQ(before.lines, c.lines);
        EXPECT_EQ(before.bytes_per_line, c.bytesPerLine);

        ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
        // Options cannot change under a running scan, so neither can the parameters.
        EXPECT_EQ(SetWord(api_, handle_, "resolution", 1200), SANE_STATUS_DEVICE_BUSY);
        // None of the line lengths in the table divides 4096, so reads end in the middle of lines.
        std::vector<SANE_Byte> buffer(4096);
        std::size_t total = 0;
        SANE_Status status = SANE_STATUS_GOOD;
        while (status == SANE_STATUS_GOOD) {
            SANE_Parameters during{};
            ASSERT_EQ(api_.get_parameters(handle_, &during), SANE_STATUS_GOOD);
            EXPECT_EQ(std::memcmp(&during, &before, sizeof during), 0);
            SANE_Int length = 0;
            status = api_.read(handle_, buffer.data(), static_cast<SANE_Int>(buffer.size()), &length);
            // Also adds the length of the read that ends the frame, which therefore has to be 0
            // for the total to match.
            total += static_cast<std::size_t>(length);
        }
        EXPECT_EQ(status, SANE_STATUS_EOF);
        EXPECT_EQ(total, static_cast<std::size_t>(c.bytesPerLine) * c.lines);
        // Ends the scan so that the next row can set its options on the same handle.
        api_.cancel(handle_);
    }
}

TEST_F(SaneTest, AnAreaOfLessThanAPixelCannotStart) {
    Open();
    // Left and right edge are both at 40 mm. The area can be set and its parameters read; only the
    // start refuses it.
    ASSERT_TRUE(SetArea(api_, handle_, 40, 40, 40, 60));
    SANE_Parameters params{};
    ASSERT_EQ(api_.get_parameters(handle_, &params), SANE_STATUS_GOOD);
    EXPECT_EQ(params.pixels_per_line, 0);
    EXPECT_EQ(api_.start(handle_), SANE_STATUS_INVAL);
    // The backend stays usable: a proper area scans.
    ASSERT_TRUE(SetArea(api_, handle_, 40, 40, 45, 45));
    const Frame frame = ScanFrame(api_, handle_);
    EXPECT_EQ(frame.status, SANE_STATUS_EOF);
    EXPECT_EQ(frame.data.size(), static_cast<std::size_t>(frame.params.bytes_per_line) *
                                     frame.params.lines);
}

TEST_F(SaneTest, NonBlockingReadsFollowTheSelectFd) {
    Open();
    SANE_Int fd = -1;
    // Both calls concern a running scan and are refused before one has been started.
    EXPECT_EQ(api_.set_io_mode(handle_, SANE_TRUE), SANE_STATUS_INVAL);  // no scan yet
    EXPECT_EQ(api_.get_select_fd(handle_, &fd), SANE_STATUS_INVAL);
    // At the default colour mode and 300 dpi this is 3632 pixels by 472 lines, about 5 MB, so the
    // loop below has to wait and read many times.
    ASSERT_TRUE(SetArea(api_, handle_, 0, 0, 307.5, 40));
    ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
    SANE_Parameters params{};
    api_.get_parameters(handle_, &params);
    ASSERT_EQ(api_.set_io_mode(handle_, SANE_TRUE), SANE_STATUS_GOOD);
    ASSERT_EQ(api_.get_select_fd(handle_, &fd), SANE_STATUS_GOOD);
    ASSERT_GE(fd, 0);

    std::vector<SANE_Byte> buffer(100003);
    std::size_t total = 0;
    SANE_Status status = SANE_STATUS_GOOD;
    while (status == SANE_STATUS_GOOD) {
        pollfd p{fd, POLLIN, 0};
        // Waits up to ten seconds. poll also returns 1 for a hang-up, so the end of the data wakes
        // the loop as new data does, and the read that follows reports the end.
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "the select fd never became readable";
        // Readable means a read that returns data or ends the frame at once.
        SANE_Int length = -1;
        status = api_.read(handle_, buffer.data(), static_cast<SANE_Int>(buffer.size()), &length);
        if (status == SANE_STATUS_GOOD) {
            // Success without bytes straight after poll would leave a frontend spinning on a
            // descriptor that claims to be ready.
            EXPECT_GT(length, 0);
        } else {
            EXPECT_EQ(length, 0);
        }
        // Keeps the marker -1 out of the unsigned sum if a failing read did not set the length.
        total += static_cast<std::size_t>(std::max(length, 0));
    }
    EXPECT_EQ(status, SANE_STATUS_EOF);
    EXPECT_EQ(total, static_cast<std::size_t>(params.bytes_per_line) * params.lines);
    api_.cancel(handle_);

    // A read that finds nothing yet returns at once with no bytes; blocking mode can come back.
    ASSERT_TRUE(SetArea(api_, handle_, 0, 0, 10, 10));
    ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
    ASSERT_EQ(api_.set_io_mode(handle_, SANE_TRUE), SANE_STATUS_GOOD);
    SANE_Int length = -1;
    status = api_.read(handle_, buffer.data(), 1, &length);
    EXPECT_EQ(status, SANE_STATUS_GOOD);
    // Whether the first byte has arrived already depends on timing, so both answers are right.
    EXPECT_TRUE(length == 0 || length == 1);
    ASSERT_EQ(api_.set_io_mode(handle_, SANE_FALSE), SANE_STATUS_GOOD);
    // The byte that may have been read counts towards the page; the switch back to blocking must
    // neither lose nor repeat data.
    total = static_cast<std::size_t>(length);
    while ((status = api_.read(handle_, buffer.data(), 1000, &length)) == SANE_STATUS_GOOD) {
        EXPECT_GT(length, 0);  // blocking reads wait for data
        total += static_cast<std::size_t>(length);
    }
    EXPECT_EQ(status, SANE_STATUS_EOF);
    api_.get_parameters(handle_, &params);
    EXPECT_EQ(total, static_cast<std::size_t>(params.bytes_per_line) * params.lines);
    api_.cancel(handle_);
}

// A colour page 100 mm long over the whole width: about 13 MB.
void SetLongPage(const SaneApi& api, SANE_Handle handle) {
    // Relies on the defaults of colour, 8 bits and 300 dpi: 3632 pixels * 3 bytes * 1181 lines =
    // 12,868,176 bytes. The tests that use it need a page too long to be finished before they
    // interrupt it.
    ASSERT_TRUE(SetArea(api, handle, 0, 0, 307.5, 100));
}

TEST_F(SaneTest, CancelFromAnotherThreadEndsTheScanMidPage) {
    Open();
    SetLongPage(api_, handle_);
    ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
    SANE_Parameters params{};
    api_.get_parameters(handle_, &params);
    const std::size_t page = static_cast<std::size_t>(params.bytes_per_line) * params.lines;

    // Atomic because the reading thread adds to it while the cancelling thread watches it.
    std::atomic<std::size_t> total{0};
    std::thread canceller([&] {
        // Waits for a million bytes, so that the cancel comes well after the start and long before
        // the end of the page.
        while (total.load() < 1000000) {
            std::this_thread::yield();
        }
        api_.cancel(handle_);
    });
    std::vector<SANE_Byte> buffer(65536);
    SANE_Status status = SANE_STATUS_GOOD;
    while (status == SANE_STATUS_GOOD) {
        SANE_Int length = 0;
        status = api_.read(handle_, buffer.data(), static_cast<SANE_Int>(buffer.size()), &length);
        total += static_cast<std::size_t>(length);
    }
    canceller.join();
    EXPECT_EQ(status, SANE_STATUS_CANCELLED);
    EXPECT_GE(total.load(), 1000000u);
    // Fewer bytes than the page show that the cancel cut the scan short instead of arriving after
    // its end.
    EXPECT_LT(total.load(), page);
    SANE_Int length = -1;
    // A cancelled scan stays ended: one more read has to fail and set the length to 0.
    EXPECT_NE(api_.read(handle_, buffer.data(), 1, &length), SANE_STATUS_GOOD);
    EXPECT_EQ(length, 0);

    // The scan has stopped and the claim is released: another process can take it.
    ClaimHolder other;
    ASSERT_TRUE(other.Start());
    EXPECT_EQ(other.Release(), 0);
    // The handle outlives the cancel and can scan again without being reopened.
    ASSERT_TRUE(SetArea(api_, handle_, 0, 0, 20, 20));
    const Frame frame = ScanFrame(api_, handle_);
    EXPECT_EQ(frame.status, SANE_STATUS_EOF);
    EXPECT_EQ(frame.data.size(), static_cast<std::size_t>(frame.params.bytes_per_line) *
                                     frame.params.lines);
}

// A signal handler receives no data of the caller's, so the table and the handle reach it through
// these globals. They have to be set before the signal is raised.
SaneApi* g_signalApi = nullptr;
SANE_Handle g_signalHandle = nullptr;
extern "C" void CancelOnSignal(int) { g_signalApi->cancel(g_signalHandle); }

TEST_F(SaneTest, CancelFromASignalHandlerWhileNothingIsRead) {
    Open();
    SetLongPage(api_, handle_);
    ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
    // The reader fills the pipe and waits; the frontend reads nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_signalApi = &api_;
    g_signalHandle = handle_;
    struct sigaction action {};
    action.sa_handler = CancelOnSignal;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    // raise returns only after the handler has run in this thread, so the cancel has been made by
    // the time of the read below.
    raise(SIGUSR1);
    // Puts back the former handler, since the globals point into this test's fixture, which is
    // gone once the test ends.
    sigaction(SIGUSR1, &previous, nullptr);

    std::vector<SANE_Byte> buffer(1024);
    SANE_Int length = -1;
    // Data was waiting when the cancel came, yet the first read reports the cancel and hands none
    // of it out.
    EXPECT_EQ(api_.read(handle_, buffer.data(), 1024, &length), SANE_STATUS_CANCELLED);
    EXPECT_EQ(length, 0);
    // The next scan runs as usual.
    ASSERT_TRUE(SetArea(api_, handle_, 0, 0, 15, 15));
    const Frame frame = ScanFrame(api_, handle_);
    EXPECT_EQ(frame.status, SANE_STATUS_EOF);
    EXPECT_EQ(frame.data.size(), static_cast<std::size_t>(frame.params.bytes_per_line) *
                                     frame.params.lines);
}

TEST_F(SaneTest, StartingAgainWithoutReadingEndsTheFirstScan) {
    Open();
    SetLongPage(api_, handle_);
    ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
    std::vector<SANE_Byte> buffer(1000);
    SANE_Int length = 0;
    // Takes only the first 1000 bytes and leaves the scan running, without a cancel.
    ASSERT_EQ(api_.read(handle_, buffer.data(), 1000, &length), SANE_STATUS_GOOD);
    const Frame frame = ScanFrame(api_, handle_);  // the long page again, from its start
    // The exact size below shows that nothing left over from the first scan is mixed into the
    // second.
    EXPECT_EQ(frame.status, SANE_STATUS_EOF);
    EXPECT_EQ(frame.data.size(), static_cast<std::size_t>(frame.params.bytes_per_line) *
                                     frame.params.lines);
}

// Mean of the source box each preview pixel covers, 16-bit grey.
std::vector<std::uint16_t> BoxAverage(const std::vector<std::uint16_t>& source, int width,
                                      int lines, int outWidth, int outLines) {
    std::vector<std::uint16_t> out(static_cast<std::size_t>(outWidth) * outLines);
    for (int y = 0; y < outLines; ++y) {
        const int y0 = y * lines / outLines, y1 = (y + 1) * lines / outLines;
        for (int x = 0; x < outWidth; ++x) {
            const int x0 = x * width / outWidth, x1 = (x + 1) * width / outWidth;
            double sum = 0;
            for (int sy = y0; sy < y1; ++sy) {
                for (int sx = x0; sx < x1; ++sx) {
                    sum += source[static_cast<std::size_t>(sy) * width + sx];
                }
            }
            // Adding 0.5 before the cut to an integer rounds to the nearest, so a mean of 2.5
            // becomes 3.
            out[static_cast<std::size_t>(y) * outWidth + x] =
                static_cast<std::uint16_t>(sum / ((y1 - y0) * (x1 - x0)) + 0.5);
        }
    }
    return out;
}

std::vector<std::uint16_t> Samples16(const std::vector<SANE_Byte>& data) {
    // Two bytes make one sample; an odd last byte would be left out.
    std::vector<std::uint16_t> samples(data.size() / 2);
    std::memcpy(samples.data(), data.data(), samples.size() * 2);  // host order
    return samples;
}

TEST_F(SaneTest, PreviewIsTheWholeBedAtAbout75DpiAndLeavesTheOptions) {
    Open();
    ASSERT_EQ(SetString(api_, handle_, "mode", "Gray"), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(api_, handle_, "depth", 16), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(api_, handle_, "resolution", 1200), SANE_STATUS_GOOD);
    ASSERT_TRUE(SetArea(api_, handle_, 10, 20, 30, 40));
    SANE_Parameters small{};
    // Taken before preview is switched on, for the comparison after it is switched off again.
    api_.get_parameters(handle_, &small);
    ASSERT_EQ(SetWord(api_, handle_, "preview", SANE_TRUE), SANE_STATUS_GOOD);

    const Frame preview = ScanFrame(api_, handle_, 30000);
    ASSERT_EQ(preview.status, SANE_STATUS_EOF);
    const SANE_Parameters& p = preview.params;
    // Mode and depth still apply to a preview; only resolution and area are replaced.
    EXPECT_EQ(p.format, SANE_FRAME_GRAY);
    EXPECT_EQ(p.depth, 16);
    // Works the resolution out from the size: 908 pixels over 307.5 mm, for example, are 75.0 dpi.
    EXPECT_NEAR(p.pixels_per_line * 25.4 / kBedWidthMm, 75.0, 1.0);
    EXPECT_NEAR(p.lines * 25.4 / kBedLengthMm, 75.0, 1.0);
    EXPECT_EQ(p.bytes_per_line, p.pixels_per_line * 2);
    ASSERT_EQ(preview.data.size(), static_cast<std::size_t>(p.bytes_per_line) * p.lines);

    // Nothing else changed: without preview the small area at 1200 dpi comes back.
    EXPECT_EQ(GetWord(api_, handle_, "resolution"), 1200);
    EXPECT_EQ(GetWord(api_, handle_, "tl-x"), SANE_FIX(10.0));
    EXPECT_EQ(GetWord(api_, handle_, "br-y"), SANE_FIX(40.0));
    ASSERT_EQ(SetWord(api_, handle_, "preview", SANE_FALSE), SANE_STATUS_GOOD);
    SANE_Parameters after{};
    api_.get_parameters(handle_, &after);
    EXPECT_EQ(std::memcmp(&after, &small, sizeof after), 0);

    // The preview is the whole bed at the lowest resolution, averaged: compare
    // it with a full 200 dpi scan averaged here (the noise differs between scans).
    ASSERT_EQ(SetWord(api_, handle_, "resolution", 200), SANE_STATUS_GOOD);
    // Moves all four corners to 0; the far one is then set again on its own.
    ASSERT_TRUE(SetArea(api_, handle_, 0, 0, 0, 0));
    const SANE_Option_Descriptor* brX =
        api_.get_option_descriptor(handle_, FindOption(api_, handle_, "br-x"));
    // The right edge comes from the option's own limit, because kBedWidthMm is rounded down and
    // could miss the exact width that the preview covers.
    ASSERT_EQ(SetWord(api_, handle_, "br-x", brX->constraint.range->max), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(api_, handle_, "br-y", SANE_FIX(kBedLengthMm)), SANE_STATUS_GOOD);
    const Frame full = ScanFrame(api_, handle_);
    ASSERT_EQ(full.status, SANE_STATUS_EOF);
    const int width = full.params.pixels_per_line;
    ASSERT_EQ(width, 2421);  // 307.5 mm at 200 dpi
    // 297 mm * 200 / 25.4 = 2338.6, rounded to 2339.
    ASSERT_EQ(full.params.lines, 2339);
    const std::vector<std::uint16_t> expected =
        BoxAverage(Samples16(full.data), width, 2339, p.pixels_per_line, p.lines);
    const std::vector<std::uint16_t> got = Samples16(preview.data);
    // Fatal, because the loop below uses one index for both pictures.
    ASSERT_EQ(got.size(), expected.size());
    double sumDiff = 0;
    int maxDiff = 0;
    int minValue = 65535, maxValue = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const int diff = std::abs(static_cast<int>(got[i]) - static_cast<int>(expected[i]));
        sumDiff += diff;
        maxDiff = std::max(maxDiff, diff);
        minValue = std::min<int>(minValue, got[i]);
        maxValue = std::max<int>(maxValue, got[i]);
    }
    // Two blank pictures would agree as well, so the preview must first show a clear difference
    // between dark and light.
    EXPECT_GT(maxValue - minValue, 20000) << "the preview shows no page";
    // Noise alone gives a mean near 30 and a maximum near 1300 counts; a box
    // one source pixel off gives thousands at the page's edges.
    EXPECT_LT(sumDiff / got.size(), 60.0);
    EXPECT_LT(maxDiff, 4096);
}

TEST_F(SaneTest, ClaimedScannerIsBusyAtOpenAndAtStart) {
    {
        ClaimHolder other;
        ASSERT_TRUE(other.Start());
        // With the claim held by another process, even opening the device is refused.
        EXPECT_EQ(api_.open("sim", &handle_), SANE_STATUS_DEVICE_BUSY);
        ASSERT_EQ(other.Release(), 0);
    }
    Open();
    ASSERT_TRUE(SetArea(api_, handle_, 0, 0, 10, 10));
    {
        ClaimHolder other;
        // The other process gets the claim although handle_ is open, so an open handle without a
        // scan does not hold it; the start has to take it.
        ASSERT_TRUE(other.Start());
        EXPECT_EQ(api_.start(handle_), SANE_STATUS_DEVICE_BUSY);
        ASSERT_EQ(other.Release(), 0);
    }
    // A refused start leaves the handle usable once the claim is free.
    const Frame frame = ScanFrame(api_, handle_);
    EXPECT_EQ(frame.status, SANE_STATUS_EOF);
    EXPECT_EQ(frame.data.size(), static_cast<std::size_t>(frame.params.bytes_per_line) *
                                     frame.params.lines);
}

TEST_F(SaneTest, NoScannerIsInvalAtOpen) {
    // Changed after sane_init, so the answers below depend on the backend reading the variable at
    // each call.
    setenv("TRQSCAN_DEVICE", "usb", 1);
    const SANE_Device** devices = nullptr;
    ASSERT_EQ(api_.get_devices(&devices, SANE_FALSE), SANE_STATUS_GOOD);
    ASSERT_NE(devices, nullptr);
    // No device means a list that holds only its closing null, not a null list.
    EXPECT_EQ(devices[0], nullptr);
    // The simulated scanner is refused under its own name too: a name cannot select a device that
    // is not offered.
    for (const char* name : {"", "usb", "sim", "trq:sim", "other"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(api_.open(name, &handle_), SANE_STATUS_INVAL);
    }
    handle_ = nullptr;
    EXPECT_STREQ(std::getenv("TRQSCAN_DEVICE"), "usb");
}

// Resolutions from INT_MIN to INT_MAX come to the nearest one the scanner
// has; an action that SANE does not define is refused.
TEST_F(SaneTest, AnyResolutionComesToTheNearestAndUnknownActionsAreRefused) {
    Open();
    const struct {
        SANE_Int asked;
        SANE_Int got;
    } cases[] = {{INT_MIN, 200}, {-300, 200}, {0, 200}, {249, 200}, {251, 300},
                 {600, 600},     {1799, 1200}, {1801, 2400}, {INT_MAX, 2400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        SANE_Int info = 0;
        EXPECT_EQ(SetWord(api_, handle_, "resolution", c.asked, &info), SANE_STATUS_GOOD);
        EXPECT_EQ(GetWord(api_, handle_, "resolution"), c.got);
        EXPECT_EQ((info & SANE_INFO_INEXACT) != 0, c.asked != c.got);
    }
    const SANE_Int resolution = FindOption(api_, handle_, "resolution");
    // SANE defines the actions 0 to 2, so 3 is the first number past them.
    for (const int action : {99, -1, 3}) {
        SCOPED_TRACE(action);
        SANE_Word word = 300;
        // Starts at something other than 0, so the check below shows that the refused call cleared
        // it.
        SANE_Int info = 7;
        // A prvalue of the enum type: this side loads nothing out of its range.
        EXPECT_EQ(api_.control_option(handle_, resolution, static_cast<SANE_Action>(action), &word, &info),
                  SANE_STATUS_INVAL);
        EXPECT_EQ(word, 300);
        EXPECT_EQ(info, 0);
    }
    // The last row above asked for INT_MAX and left 2400; the refused actions have not changed it.
    EXPECT_EQ(GetWord(api_, handle_, "resolution"), 2400);
}

// sane_close while another thread is inside sane_read: the read is ended and
// waited for, the handle freed only after it left, and the scanner released.
TEST_F(SaneTest, CloseWhileAnotherThreadReadsWaitsForTheRead) {
    // Where the reader stands when the close arrives differs from run to run, so several rounds
    // are tried.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        Open();
        SetLongPage(api_, handle_);
        ASSERT_EQ(api_.start(handle_), SANE_STATUS_GOOD);
        std::atomic<std::size_t> total{0};
        std::atomic<int> last{SANE_STATUS_GOOD};
        // The threads work on a copy of their own, apart from the fixture's member.
        SANE_Handle handle = handle_;
        std::thread reader([&] {
            std::vector<SANE_Byte> buffer(4096);
            SANE_Status status = SANE_STATUS_GOOD;
            while (status == SANE_STATUS_GOOD) {
                SANE_Int length = 0;
                status = api_.read(handle, buffer.data(), static_cast<SANE_Int>(buffer.size()), &length);
                total += static_cast<std::size_t>(length);
            }
            last = status;
        });
        // Waits for 100,000 bytes so that the reader is at work when the handle is closed, and
        // gives up waiting if its loop has ended already.
        while (total.load() < 100000 && last.load() == SANE_STATUS_GOOD) {
            std::this_thread::yield();
        }
        std::atomic<bool> closed{false};
        // The close runs in a thread of its own, so that this one can notice when it does not
        // return.
        std::thread closer([&] {
            api_.close(handle);
            closed = true;
        });
        // 2000 waits of 10 ms make the limit of 20 seconds.
        for (int i = 0; i < 2000 && !closed.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!closed.load()) {
            std::fprintf(stderr, "sane_close still waits after 20 s: the backend hangs\n");
            // A thread stuck in the backend cannot be joined, so the whole process is ended
            // instead of hanging the test run.
            std::abort();
        }
        closer.join();
        reader.join();
        // The handle no longer exists; null keeps TearDown from closing it a second time, and the
        // next round opens a new one.
        handle_ = nullptr;
        const int status = last.load();
        // Which one it is depends on timing: the close may interrupt a read, come between two
        // reads, or find the page finished.
        EXPECT_TRUE(status == SANE_STATUS_CANCELLED || status == SANE_STATUS_INVAL || status == SANE_STATUS_EOF)
            << status;
        // The scan has stopped and the claim is released: another process can take it.
        ClaimHolder other;
        ASSERT_TRUE(other.Start());
        EXPECT_EQ(other.Release(), 0);
    }
}

// The backend offers the device the library opens: the one TRQSCAN_DEVICE
// names, else the library's configuration file's. trq.conf chooses nothing,
// and the environment is only read.
TEST_F(SaneTest, TheOfferedDeviceIsTheLibrarysChoice) {
    const fs::path conf = ScratchDir() / "conf";
    const fs::path xdg = ScratchDir() / "xdg";
    const std::string empty = (ScratchDir() / "empty").string();
    struct Case {
        const char* device;      // TRQSCAN_DEVICE, nullptr: unset
        const char* trqscanConf;  // the user's trqscan.conf, nullptr: none
        const char* trqConf;      // trq.conf, nullptr: none
        bool listed;
    };
    const Case cases[] = {
        {"sim", nullptr, nullptr, true},
        {"usb", nullptr, nullptr, false},
        {"usb", "device = sim\n", nullptr, false},  // the environment comes first
        {nullptr, "device = sim\n", nullptr, true},
        {nullptr, "# mine\n  device =   sim  \n", "sim\n", true},
        {nullptr, "device = usb\n", nullptr, false},
        {nullptr, nullptr, "sim\n", false},  // trq.conf's old "sim" line selects nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device ? c.device : "(unset)") + " / " +
                     (c.trqscanConf ? c.trqscanConf : "(no trqscan.conf)") + " / " +
                     (c.trqConf ? c.trqConf : "(no trq.conf)"));
        // Removes the files of the row before; a row without a configuration file must not find an
        // old one.
        fs::remove_all(conf);
        fs::remove_all(xdg);
        fs::create_directories(conf);
        fs::create_directories(xdg / "trqscan");
        const auto write = [](const fs::path& path, const char* text) {
            std::FILE* file = std::fopen(path.c_str(), "w");
            std::fputs(text, file);
            std::fclose(file);
        };
        if (c.trqscanConf != nullptr) {
            write(xdg / "trqscan" / "trqscan.conf", c.trqscanConf);
        }
        if (c.trqConf != nullptr) {
            write(conf / "trq.conf", c.trqConf);
        }
        if (c.device) {
            setenv("TRQSCAN_DEVICE", c.device, 1);
        } else {
            // Unset and not just empty, so that the configuration file decides.
            unsetenv("TRQSCAN_DEVICE");
        }
        // The backend was initialised with other settings in SetUp, so a row can pass only if the
        // choice is made again when devices are listed or opened.
        setenv("SANE_CONFIG_DIR", conf.c_str(), 1);
        setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
        // With neither the variable nor a file of the user's, the system-wide file would be
        // consulted, and this test does not control it.
        if (c.device == nullptr && c.trqscanConf == nullptr && fs::exists("/etc/trqscan.conf")) {
            continue;  // this machine's own choice would decide
        }
        const SANE_Device** devices = nullptr;
        ASSERT_EQ(api_.get_devices(&devices, SANE_FALSE), SANE_STATUS_GOOD);
        ASSERT_NE(devices, nullptr);
        if (!c.listed) {
            EXPECT_EQ(devices[0], nullptr);
            EXPECT_EQ(api_.open("sim", &handle_), SANE_STATUS_INVAL);
            handle_ = nullptr;
        } else {
            ASSERT_NE(devices[0], nullptr);
            EXPECT_STREQ(devices[0]->name, "sim");
            EXPECT_STREQ(devices[0]->vendor, "TRQ");
            EXPECT_STREQ(devices[0]->type, "virtual device");
            EXPECT_NE(devices[0]->model, nullptr);
            EXPECT_EQ(devices[1], nullptr);
            EXPECT_EQ(api_.open("usb", &handle_), SANE_STATUS_INVAL) << "not the library's choice";
            // Opened by name or as the first device, it scans.
            ASSERT_EQ(api_.open(c.device ? "sim" : "", &handle_), SANE_STATUS_GOOD);
            ASSERT_TRUE(SetArea(api_, handle_, 0, 0, 5, 5));
            const Frame frame = ScanFrame(api_, handle_);
            EXPECT_EQ(frame.status, SANE_STATUS_EOF);
            EXPECT_EQ(frame.data.size(), static_cast<std::size_t>(frame.params.bytes_per_line) *
                                             frame.params.lines);
            // Each row opens a handle of its own, so this one is closed before the configuration
            // changes.
            api_.close(handle_);
            handle_ = nullptr;
        }
        if (c.device) {
            EXPECT_STREQ(std::getenv("TRQSCAN_DEVICE"), c.device);
        } else {
            EXPECT_EQ(std::getenv("TRQSCAN_DEVICE"), nullptr);
        }
    }
    // Tests outside the fixture do not set this variable and would otherwise find the
    // configuration of the last row.
    setenv("XDG_CONFIG_HOME", empty.c_str(), 1);
}

TEST_F(SaneTest, NothingReachesStandardOutput) {
    // The backend keeps the library's set-up line off standard output without
    // changing the environment.
    EXPECT_EQ(std::getenv("TRQSCAN_SETUP_LINE"), nullptr);
    // Empties the buffer first, or text printed earlier by the test framework would end up in the
    // capture.
    std::fflush(stdout);
    const fs::path capture = ScratchDir() / "stdout.txt";
    const int saved = dup(1);
    std::FILE* file = std::fopen(capture.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // Redirects the descriptor itself, so output is caught whether it goes through stdio or
    // straight to descriptor 1.
    dup2(fileno(file), 1);
    Open();
    ASSERT_TRUE(SetArea(api_, handle_, 0, 0, 10, 10));
    const Frame frame = ScanFrame(api_, handle_);
    const SANE_Device** devices = nullptr;
    api_.get_devices(&devices, SANE_FALSE);
    api_.close(handle_);
    handle_ = nullptr;
    // Flushed while descriptor 1 still leads to the file, so that buffered output of the backend
    // lands in the capture and is not missed.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(file);
    // Checked after standard output is back, so that a message is seen. The completed scan also
    // shows that the empty capture is not due to a backend that did nothing.
    EXPECT_EQ(frame.status, SANE_STATUS_EOF);
    EXPECT_EQ(ReadFile(capture), "");
}

// A user's choice of standard error for the library's set-up line stands: the
// line arrives there, and the environment is as the user left it.
TEST(SaneInit, TheUsersSetUpLineChoiceStands) {
    SaneApi api;
    ASSERT_TRUE(LoadApi("sane", api));
    setenv("TRQSCAN_DEVICE", "sim", 1);
    setenv("TRQSCAN_SETUP_LINE", "stderr", 1);
    const fs::path capture = ScratchDir() / "stderr.txt";
    std::fflush(stderr);
    const int saved = dup(2);
    // This is the system call, not the backend's open, which is reached through the table.
    const int file = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, 2);
    close(file);
    // The version pointer may be null when the caller does not want the version.
    ASSERT_EQ(api.init(nullptr, nullptr), SANE_STATUS_GOOD);
    SANE_Handle handle = nullptr;
    // The outcome is only remembered here and asserted once descriptor 2 is restored, so that a
    // failure to open does not leave standard error redirected.
    const bool opened = api.open("sim", &handle) == SANE_STATUS_GOOD;
    Frame frame;
    if (opened) {
        SetArea(api, handle, 0, 0, 5, 5);
        frame = ScanFrame(api, handle);
        api.close(handle);
    }
    api.exit();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    ASSERT_TRUE(opened);
    EXPECT_EQ(frame.status, SANE_STATUS_EOF);
    EXPECT_NE(ReadFile(capture).find(" TG Line period "), std::string::npos) << ReadFile(capture);
    EXPECT_STREQ(std::getenv("TRQSCAN_SETUP_LINE"), "stderr");
    // Other tests in this process expect the variable to be unset, whatever the order they run in.
    unsetenv("TRQSCAN_SETUP_LINE");
}

TEST(SaneAliases, ThePrefixedEntryPointsScanAsThePlainOnes) {
    SaneApi api;
    ASSERT_TRUE(LoadApi("sane_trq", api));
    SaneApi plain;
    ASSERT_TRUE(LoadApi("sane", plain));
    // Shows that the two prefixes lead to different functions; otherwise this test would only
    // repeat the plain calls.
    EXPECT_NE(reinterpret_cast<void*>(api.read), reinterpret_cast<void*>(plain.read));
    setenv("TRQSCAN_DEVICE", "sim", 1);
    SANE_Int version = 0;
    ASSERT_EQ(api.init(&version, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(SANE_VERSION_MAJOR(version), 1);
    const SANE_Device** devices = nullptr;
    ASSERT_EQ(api.get_devices(&devices, SANE_FALSE), SANE_STATUS_GOOD);
    ASSERT_NE(devices[0], nullptr);
    EXPECT_STREQ(devices[0]->name, "sim");
    SANE_Handle handle = nullptr;
    ASSERT_EQ(api.open(devices[0]->name, &handle), SANE_STATUS_GOOD);
    ASSERT_EQ(SetString(api, handle, "mode", "Gray"), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(api, handle, "depth", 16), SANE_STATUS_GOOD);
    ASSERT_EQ(SetWord(api, handle, "resolution", 600), SANE_STATUS_GOOD);
    ASSERT_TRUE(SetArea(api, handle, 1, 2, 11, 7));
    // An odd request size splits 16-bit samples between two reads, and the page's 55,696 bytes are
    // no multiple of it, so the last one comes up short.
    const Frame frame = ScanFrame(api, handle, 777);
    EXPECT_EQ(frame.status, SANE_STATUS_EOF);
    // 10 mm * 600 / 25.4 = 236.2 gives 236 pixels and 5 mm gives 118 lines; each grey sample takes
    // two bytes.
    EXPECT_EQ(frame.params.pixels_per_line, 236);
    EXPECT_EQ(frame.params.lines, 118);
    EXPECT_EQ(frame.data.size(), 236u * 2 * 118);
    api.close(handle);
    api.exit();
}

}  // namespace

int main(int argc, char** argv) { return sanetest::RunTestsOrHoldClaim(argc, argv); }
