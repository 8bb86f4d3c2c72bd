// trqscan as a user runs it: separate processes, real files, signals.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TRQScanSDK.h"
#include "image_decode.h"
#include "options.h"

namespace {

struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class Frontend : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/trqscan-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Logs live beside, not inside, the directory that must stay empty.
        outPath_ = dir_ + ".stdout";
        errPath_ = dir_ + ".stderr";
    }

    void TearDown() override {
        for (const std::string& name : Entries()) {
            std::remove((dir_ + "/" + name).c_str());
        }
        rmdir(dir_.c_str());
        std::remove(outPath_.c_str());
        std::remove(errPath_.c_str());
        // Left by a test that stopped at a failed assertion.
        std::remove((dir_ + ".trace").c_str());
        std::remove((dir_ + ".page.pgm").c_str());
    }

    // Starts trqscan with the arguments and TRQSCAN_DEVICE set to device.
    // With stdinFd >= 0 that descriptor becomes its standard input.
    pid_t Start(const std::vector<std::string>& args, const std::string& device, int stdinFd = -1) {
        // Emptied here too, so a wait on standard error never sees an earlier run's.
        std::remove(errPath_.c_str());
        const pid_t pid = fork();
        if (pid == 0) {
            if (stdinFd >= 0) {
                dup2(stdinFd, 0);
            }
            const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            setenv("TRQSCAN_DEVICE", device.c_str(), 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(TRQSCAN_BINARY));
            for (const std::string& arg : args) {
                argv.push_back(const_cast<char*>(arg.c_str()));
            }
            argv.push_back(nullptr);
            execv(TRQSCAN_BINARY, argv.data());
            _exit(127);
        }
        return pid;
    }

    Result Wait(pid_t pid) {
        Result result;
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            result.exitCode = WEXITSTATUS(status);
        }
        result.out = Slurp(outPath_);
        result.err = Slurp(errPath_);
        return result;
    }

    Result Run(const std::vector<std::string>& args, const std::string& device = "sim") {
        return Wait(Start(args, device));
    }

    std::vector<std::string> Entries() const { return DirectoryEntries(dir_); }

    static std::vector<std::string> DirectoryEntries(const std::string& dir) {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (const dirent* entry = readdir(d)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    names.push_back(name);
                }
            }
            closedir(d);
        }
        return names;
    }

    std::string dir_;
    std::string outPath_;
    std::string errPath_;
};

TEST_F(Frontend, RefusalsGiveTheirMessageAndCodeAndLeaveNoFile) {
    std::ofstream(dir_ + "/plain") << "x";  // a file, where a directory is expected
    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    } cases[] = {
        {{"--resolution", "250"}, kExitUsage,
         "trqscan: invalid resolution '250' (valid: 200, 300, 600, 1200, 2400)\n"},
        {{"--mode", "lineart"}, kExitUsage, "trqscan: invalid mode 'lineart' (valid: color, gray)\n"},
        {{"-l", "300", "-x", "20"}, kExitUsage,
         "trqscan: invalid scan area: -l + -x exceed the scan width of 307.5 mm\n"},
        {{"-y", "0"}, kExitUsage, "trqscan: invalid scan area: height 0 mm\n"},
        {{"-o", "/plain/scan.png"}, kExitOutput, "trqscan: cannot write '"},
        {{"-o", "/missing/scan.png"}, kExitOutput, "trqscan: cannot write '"},
        {{"--device", "sim:/nonexistent/page.pgm@600"}, kExitUsage,
         "trqscan: the simulated scanner's page cannot be used: '"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"-x", "5", "-y", "5", "-o", dir_ + "/scan.png"});
        for (std::string& arg : args) {
            if (arg[0] == '/' && arg.rfind("/tmp", 0) != 0) {
                arg = dir_ + arg;
            }
        }
        const Result result = Run(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.message;
        EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(Entries(), std::vector<std::string>{"plain"}) << c.message;
    }
}

TEST_F(Frontend, NoScannerAndClaimedScannerAreTold) {
    const Result missing = Run({"-x", "5", "-y", "5", "-o", dir_ + "/scan.png"}, "usb");
    EXPECT_EQ(missing.exitCode, kExitNoScanner);
    EXPECT_EQ(missing.err, "trqscan: no scanner found (try --device sim for the simulated scanner)\n");

    // This process claims the scanner; trqscan must not scan, nor read the button.
    ASSERT_EQ(LoadDriver(), 1);
    const Result claimed = Run({"-x", "5", "-y", "5", "-o", dir_ + "/scan.png"});
    const Result button = Run({"--button"});
    FreeDriver();
    EXPECT_EQ(claimed.exitCode, kExitClaimed);
    EXPECT_EQ(claimed.err, "trqscan: the scanner is claimed by another program\n");
    EXPECT_EQ(button.exitCode, kExitClaimed);
    EXPECT_TRUE(Entries().empty());
}

TEST_F(Frontend, DeviceTestVersionAndHelp) {
    const Result test = Run({"--test"}, "usb");
    EXPECT_EQ(test.exitCode, kExitOk);
    EXPECT_EQ(test.out, "device test: passed\n");
    const Result version = Run({"--version"});
    EXPECT_EQ(version.exitCode, kExitOk);
    EXPECT_EQ(version.out.rfind("trqscan ", 0), 0u);
    const Result help = Run({"--help"});
    EXPECT_EQ(help.exitCode, kExitOk);
    EXPECT_NE(help.out.find("--resolution DPI"), std::string::npos);
}


// Mean of one channel over rows [first, end) of an image.
double RowMean(const Decoded& image, std::uint32_t first, std::uint32_t end, int channel) {
    double sum = 0.0;
    std::size_t n = 0;
    for (std::uint32_t row = first; row < end; ++row) {
        for (std::uint32_t col = 0; col < image.width; ++col) {
            sum += image.samples[(static_cast<std::size_t>(row) * image.width + col) *
                                     static_cast<std::size_t>(image.channels) +
                                 static_cast<std::size_t>(channel)];
            ++n;
        }
    }
    return n ? sum / static_cast<double>(n) : 0.0;
}

// A page of one's own under the simulated glass: a black PGM at 150 dpi (4 x 4
// inches), scanned where the built-in page has its white band.
TEST_F(Frontend, ScansAPageFileGivenAsTheSimulatedScannersPage) {
    const std::string page = dir_ + ".page.pgm";
    {
        std::ofstream out(page, std::ios::binary);
        out << "P5\n600 600\n255\n" << std::string(600 * 600, '\0');
    }
    const Result result = Run({"--device", "sim:" + page + "@150", "--mode", "gray", "--resolution",
                               "200", "-l", "10", "-t", "70", "-x", "10", "-y", "10", "-o",
                               dir_ + "/scan.pgm"});
    std::remove(page.c_str());
    ASSERT_EQ(result.exitCode, kExitOk) << result.err;
    Decoded image;
    ASSERT_TRUE(DecodeImage(ImageFormat::Pnm, dir_ + "/scan.pgm", image));
    ASSERT_EQ(image.width, 79u);
    ASSERT_EQ(image.height, 79u);
    EXPECT_LT(RowMean(image, 0, image.height, 0), 0.1 * 255);
}

// An existing FIFO (or device such as /dev/null) as -o is written in place:
// renaming the finished file over it would replace the node itself.
TEST_F(Frontend, AFifoAsTheOutputIsWrittenInPlaceAndStaysAFifo) {
    const std::vector<std::string> area = {"--mode", "gray", "--resolution", "200", "-x", "20",
                                           "-y", "5", "--format", "pnm"};
    std::vector<std::string> toFile = area;
    toFile.insert(toFile.end(), {"-o", dir_ + "/plain.pnm"});
    const Result plain = Run(toFile);
    ASSERT_EQ(plain.exitCode, kExitOk) << plain.err;

    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open for reading and writing, so trqscan's open does not wait for a
    // reader; the small image fits in the pipe's buffer and is read afterwards.
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::vector<std::string> toFifo = area;
    toFifo.insert(toFifo.end(), {"-o", fifo});
    const Result result = Run(toFifo);
    std::string received;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        received.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    ASSERT_EQ(result.exitCode, kExitOk) << result.err;
    struct stat node {};
    ASSERT_EQ(stat(fifo.c_str(), &node), 0);
    EXPECT_TRUE(S_ISFIFO(node.st_mode));
    EXPECT_EQ(received, Slurp(dir_ + "/plain.pnm"));
    std::remove(fifo.c_str());
    std::remove((dir_ + "/plain.pnm").c_str());
    for (const std::string& name : Entries()) {
        EXPECT_EQ(name.find(".part-"), std::string::npos) << name;
    }
}

// The last read of the status register (0x101) before the device was closed.
int LastStatusBeforeClose(const std::string& trace) {
    std::istringstream lines(trace);
    std::string line;
    int status = -1;
    int lastBeforeClose = -1;
    while (std::getline(lines, line)) {
        if (line.rfind("cin 018e 0122 2 1 ", 0) == 0 && line.size() >= 22) {
            status = std::stoi(line.substr(18, 2), nullptr, 16);
        } else if (line == "close") {
            lastBeforeClose = status;
        }
    }
    return lastBeforeClose;
}

constexpr int kAtHome = 0x08;     // status bit: carriage at the home sensor
constexpr int kMotorBusy = 0x01;  // status bit: a carriage run is under way

TEST_F(Frontend, ListsHomesAndReadsTheButtonOfTheSimulatedScanner) {
    const Result list = Run({"-L"}, "");
    EXPECT_EQ(list.exitCode, kExitOk) << list.err;
    EXPECT_NE(list.out.find("sim          2e5a:d041  simulated TRQ scanner\n"), std::string::npos)
        << list.out;
    EXPECT_EQ(list.out.find("usb "), std::string::npos) << list.out;  // no hardware here

    // A carriage left an inch and a half out comes home.
    const std::string trace = dir_ + ".trace";
    std::remove(trace.c_str());
    setenv("TRQSCAN_SIM_START", "900", 1);
    const Result home = Run({"--home", "--trace", trace});
    unsetenv("TRQSCAN_SIM_START");
    EXPECT_EQ(home.exitCode, kExitOk) << home.err;
    EXPECT_EQ(LastStatusBeforeClose(Slurp(trace)) & (kAtHome | kMotorBusy), kAtHome);
    std::remove(trace.c_str());

    const Result button = Run({"--button"});
    EXPECT_EQ(button.exitCode, kExitOk) << button.err;
    EXPECT_EQ(button.out, "no button event\n");
}

// Each mode, depth and format on a small area of the simulated test page. The
// area 8..20 mm across and 17..27 mm down holds, from the top, the black step
// of the grey wedge (page rows 40..240 at 300 dpi), white paper (240..280) and
// the red patch (from 280).
TEST_F(Frontend, EveryModeDepthAndFormatGivesADecodableImageOfTheArea) {
    const struct {
        const char* mode;
        int depth;
        ImageFormat format;
        const char* name;  // empty: standard output
        std::int32_t dpi;
    } cases[] = {
        {"color", 8, ImageFormat::Png, "scan.png", 300},
        {"gray", 8, ImageFormat::Png, "scan.png", 300},
        {"color", 16, ImageFormat::Png, "scan.png", 200},
        {"gray", 16, ImageFormat::Png, "scan.png", 200},
        {"color", 8, ImageFormat::Tiff, "scan.tif", 200},
        {"gray", 16, ImageFormat::Tiff, "scan.tiff", 200},
        {"color", 16, ImageFormat::Pnm, "scan.ppm", 200},
        {"gray", 8, ImageFormat::Pnm, "", 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.depth) + " " + FormatName(c.format) +
                     " " + std::to_string(c.dpi));
        std::vector<std::string> args = {"--mode", c.mode, "--depth", std::to_string(c.depth),
                                         "--resolution", std::to_string(c.dpi), "-l", "8", "-t", "17",
                                         "-x", "12", "-y", "10"};
        const std::string path = *c.name ? dir_ + "/" + c.name : outPath_;
        if (*c.name) {
            args.insert(args.end(), {"-o", path});
        }
        const Result result = Run(args);
        ASSERT_EQ(result.exitCode, kExitOk) << result.err;
        Decoded image;
        ASSERT_TRUE(DecodeImage(c.format, path, image));
        ASSERT_EQ(image.width, static_cast<std::uint32_t>(MmToPixels(12, c.dpi)));
        ASSERT_EQ(image.height, static_cast<std::uint32_t>(MmToPixels(10, c.dpi)));
        const bool color = std::string(c.mode) == "color";
        ASSERT_EQ(image.channels, color ? 3 : 1);
        EXPECT_EQ(image.depth, c.depth);
        ASSERT_EQ(image.samples.size(), std::size_t{image.width} * image.height * image.channels);

        const double full = c.depth == 16 ? 65535.0 : 255.0;
        const std::uint32_t h = image.height;
        for (int ch = 0; ch < image.channels; ++ch) {
            SCOPED_TRACE("channel " + std::to_string(ch));
            EXPECT_LT(RowMean(image, 0, h / 4, ch), 0.25 * full);              // wedge
            EXPECT_GT(RowMean(image, h * 2 / 5, h * 3 / 5, ch), 0.55 * full);  // paper
        }
        if (color) {
            EXPECT_GT(RowMean(image, h * 4 / 5, h, 0), 0.5 * full);  // red patch: R, G, B
            EXPECT_LT(RowMean(image, h * 4 / 5, h, 1), 0.25 * full);
            EXPECT_LT(RowMean(image, h * 4 / 5, h, 2), 0.25 * full);
        }
        if (*c.name) {
            EXPECT_EQ(Entries(), std::vector<std::string>{c.name});
            std::remove(path.c_str());
        }
    }
}

// Waits until the progress bar on standard error shows lines coming in.
bool WaitForLines(const std::string& errPath) {
    for (int i = 0; i < 1200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string err = Slurp(errPath);
        const auto last = err.rfind('\r');
        if (last != std::string::npos && err.find(" 0/", last) == std::string::npos &&
            err.find(" lines", last) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Waits until the trace shows calibration's image reads and no line has been
// delivered yet.
bool WaitForCalibration(const std::string& tracePath, const std::string& errPath) {
    for (int i = 0; i < 600; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (Slurp(tracePath).find("\nbin ") != std::string::npos) {
            return Slurp(errPath).find(" lines") == std::string::npos;
        }
    }
    return false;
}

// Ctrl-C while lines come in, and during the calibration that StartScan runs
// before any line (the first read then aborts the scan).
// SIGTERM and SIGHUP (the terminal closed) are handled as Ctrl-C is; the
// library's temporary file goes with the scan.
TEST_F(Frontend, CtrlCInMidScanLeavesNoFileAndTheCarriageAtHome) {
    const std::string libraryTmp = dir_ + ".libtmp";
    mkdir(libraryTmp.c_str(), 0700);
    const char* savedTmp = std::getenv("TMPDIR");
    const std::string tmpBefore = savedTmp != nullptr ? savedTmp : "";
    const struct {
        bool calibrating;
        int signal;
    } cases[] = {{false, SIGINT}, {true, SIGINT}, {false, SIGTERM}, {false, SIGHUP}};
    for (const auto& c : cases) {
        const bool calibrating = c.calibrating;
        SCOPED_TRACE(std::string(calibrating ? "during calibration" : "while lines come in") + ", signal " +
                     std::to_string(c.signal));
        const std::string trace = dir_ + ".trace";
        std::remove(trace.c_str());
        setenv("TRQSCAN_SIM_TIMING", "real", 1);
        setenv("TMPDIR", libraryTmp.c_str(), 1);
        const pid_t pid = Start({"--mode", "gray", "--resolution", "200", "-p", "--trace", trace,
                                 "-o", dir_ + "/scan.png"},
                                "sim");
        unsetenv("TRQSCAN_SIM_TIMING");
        if (savedTmp != nullptr) {
            setenv("TMPDIR", tmpBefore.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        const bool reached = calibrating ? WaitForCalibration(trace, errPath_) : WaitForLines(errPath_);
        // While lines come in, the library keeps them in its temporary file.
        const bool cacheSeen = calibrating || !DirectoryEntries(libraryTmp).empty();
        kill(pid, c.signal);
        const Result result = Wait(pid);
        ASSERT_TRUE(reached) << result.err;
        EXPECT_TRUE(cacheSeen);
        EXPECT_EQ(result.exitCode, kExitInterrupted) << result.err;
        EXPECT_NE(result.err.find("trqscan: interrupted; parking the carriage\n"), std::string::npos);
        EXPECT_NE(result.err.find("trqscan: the scan was cancelled\n"), std::string::npos) << result.err;
        if (!calibrating) {
            EXPECT_NE(result.err.find("/2339 lines"), std::string::npos);
        }
        EXPECT_TRUE(Entries().empty());
        EXPECT_TRUE(DirectoryEntries(libraryTmp).empty());
        // StopScan parked the carriage before it closed the device.
        EXPECT_EQ(LastStatusBeforeClose(Slurp(trace)) & (kAtHome | kMotorBusy), kAtHome);
        std::remove(trace.c_str());
    }
    rmdir(libraryTmp.c_str());
}

// A reader that goes away mid-scan: trqscan reports it and still parks.
TEST_F(Frontend, AClosedPipeOnStandardOutputEndsTheScanWithTheCarriageAtHome) {
    const std::string trace = dir_ + ".trace";
    std::remove(trace.c_str());
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        dup2(pipeFds[1], 1);
        const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        setenv("TRQSCAN_DEVICE", "sim", 1);
        setenv("TRQSCAN_SIM_TIMING", "real", 1);
        execl(TRQSCAN_BINARY, TRQSCAN_BINARY, "--mode", "gray", "--resolution", "200", "-p",
              "--trace", trace.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    // Take the header and a few lines, then go away.
    char chunk[4096];
    std::size_t taken = 0;
    while (taken < 20000) {
        const ssize_t n = read(pipeFds[0], chunk, sizeof chunk);
        ASSERT_GT(n, 0);
        taken += static_cast<std::size_t>(n);
    }
    close(pipeFds[0]);
    const Result result = Wait(pid);
    EXPECT_EQ(result.exitCode, kExitOutput) << result.err;
    EXPECT_NE(result.err.find("trqscan: cannot write the standard output: "), std::string::npos)
        << result.err;
    EXPECT_EQ(LastStatusBeforeClose(Slurp(trace)) & (kAtHome | kMotorBusy), kAtHome);
    std::remove(trace.c_str());
}

// The same seed and area as PNM, then as JPEG and PDF: JPEG decodes within
// JPEG's error of the PNM's (high) bytes; a PDF page has the area's size, and
// renders to the PNM's pixels, exactly from a Flate page (pdftocairo maps
// pixels one to one) and near them with pdftoppm, which resamples by a
// fraction of a pixel.
TEST_F(Frontend, JpegAndPdfHoldThePixelsOfThePnmScan) {
    if (!HaveProgram("pdftoppm") || !HaveProgram("pdftocairo") || !HaveProgram("pdfinfo")) {
        GTEST_SKIP() << "poppler-utils (pdftoppm, pdftocairo, pdfinfo) not installed";
    }
    setenv("TRQSCAN_SIM_SEED", "4242", 1);
    const struct {
        const char* mode;
        int depth;
        const char* name;
    } cases[] = {
        {"color", 8, "scan.jpg"}, {"gray", 16, "scan.jpeg"}, {"color", 8, "scan.pdf"},
        {"color", 16, "scan.pdf"}, {"gray", 16, "scan.pdf"},
    };
    constexpr int kDpi = 200;
    std::map<std::string, Decoded> references;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.depth) + " " + c.name);
        const std::vector<std::string> area = {"--mode", c.mode, "--depth", std::to_string(c.depth), "--resolution",
                                               std::to_string(kDpi), "-l", "6", "-t", "15", "-x", "14", "-y", "16"};
        // One PNM scan per mode and depth.
        Decoded& reference = references[std::string(c.mode) + std::to_string(c.depth)];
        std::vector<std::string> args = area;
        if (reference.samples.empty()) {
            args.insert(args.end(), {"-o", dir_ + "/scan.pnm"});
            ASSERT_EQ(Run(args).exitCode, kExitOk);
            ASSERT_TRUE(DecodePnm(dir_ + "/scan.pnm", reference));
            std::remove((dir_ + "/scan.pnm").c_str());
        }
        std::vector<std::uint16_t> high = reference.samples;
        if (c.depth == 16) {
            for (std::uint16_t& v : high) {
                v = static_cast<std::uint16_t>(v >> 8);
            }
        }

        const std::string path = dir_ + "/" + c.name;
        args = area;
        args.insert(args.end(), {"--jpeg-quality", "95", "-o", path});
        const Result result = Run(args);
        ASSERT_EQ(result.exitCode, kExitOk) << result.err;
        EXPECT_EQ(Entries(), std::vector<std::string>{c.name});
        const bool pdf = std::string(c.name).find(".pdf") != std::string::npos;
        const bool gray = std::string(c.mode) == "gray";
        std::vector<Decoded> decoded(1);
        if (pdf) {
            const auto sizes = PdfPageSizes(path);
            ASSERT_EQ(sizes.size(), 1u);
            EXPECT_NEAR(sizes[0].first, reference.width * 72.0 / kDpi, 0.01);
            EXPECT_NEAR(sizes[0].second, reference.height * 72.0 / kDpi, 0.01);
            decoded.resize(2);
            ASSERT_TRUE(RenderPdfPage(path, 1, kDpi, gray, decoded[0], Renderer::Cairo));
            ASSERT_TRUE(RenderPdfPage(path, 1, kDpi, gray, decoded[1], Renderer::Splash));
        } else {
            ASSERT_TRUE(DecodeJpeg(path, decoded[0]));
        }
        for (std::size_t r = 0; r < decoded.size(); ++r) {
            SCOPED_TRACE(r == 0 ? "decoded" : "pdftoppm");
            const Decoded& image = decoded[r];
            ASSERT_EQ(image.width, reference.width);
            ASSERT_EQ(image.height, reference.height);
            ASSERT_EQ(image.channels, reference.channels);
            ASSERT_EQ(image.samples.size(), high.size());
            double sum = 0.0;
            int worst = 0;
            std::size_t far = 0;
            for (std::size_t i = 0; i < high.size(); ++i) {
                const int d = std::abs(static_cast<int>(image.samples[i]) - static_cast<int>(high[i]));
                sum += d;
                worst = std::max(worst, d);
                far += d > 32 ? 1 : 0;
            }
            const double mean = sum / static_cast<double>(high.size());
            if (pdf && c.depth == 16 && r == 0) {
                EXPECT_LE(worst, 1);  // 16-bit samples rounded to 8 bits by the renderer
            } else {
                // JPEG's error, or Splash's resampling: small on the whole,
                // large only on a few samples of the area's sharp edges.
                EXPECT_LT(mean, 3.0);
                EXPECT_LT(static_cast<double>(far), 0.02 * static_cast<double>(high.size())) << "worst " << worst;
            }
        }
        std::remove(path.c_str());
    }
    unsetenv("TRQSCAN_SIM_SEED");
}

// Waits until standard error holds the text count times.
bool WaitForText(const std::string& errPath, const std::string& text, int count) {
    for (int i = 0; i < 1200; ++i) {
        const std::string err = Slurp(errPath);
        int found = 0;
        for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) {
            ++found;
        }
        if (found >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// --batch answered through its prompt on a pipe: Enter scans a second page, q
// writes the document. 16-bit pages are Flate, so the first page holds exactly
// the samples of a PNM scan of the same seed and area; the second, scanned by
// the same process, has the simulated sensor's noise drawn further on.
TEST_F(Frontend, BatchScansPagesIntoOnePdfAsItsPromptIsAnswered) {
    setenv("TRQSCAN_SIM_SEED", "99", 1);
    const std::vector<std::string> area = {"--mode", "gray", "--depth", "16", "--resolution", "200",
                                           "-l", "40", "-t", "30", "-x", "9", "-y", "7"};
    std::vector<std::string> args = area;
    args.insert(args.end(), {"-o", dir_ + "/page.pnm"});
    ASSERT_EQ(Run(args).exitCode, kExitOk);
    Decoded reference;
    ASSERT_TRUE(DecodePnm(dir_ + "/page.pnm", reference));
    std::remove((dir_ + "/page.pnm").c_str());

    const std::string prompt = "press Enter to scan it, or q and Enter to finish: ";
    const std::string path = dir_ + "/pages.pdf";
    args = area;
    args.insert(args.end(), {"--batch", path});
    int answers[2];
    ASSERT_EQ(pipe(answers), 0);
    const pid_t pid = Start(args, "sim", answers[0]);
    close(answers[0]);
    const bool first = WaitForText(errPath_, prompt, 1);
    const std::vector<std::string> during = Entries();
    EXPECT_EQ(std::count(during.begin(), during.end(), "pages.pdf"), 0) << "no document before it is written";
    ASSERT_EQ(write(answers[1], "\n", 1), 1);
    const bool second = WaitForText(errPath_, prompt, 2);
    ASSERT_EQ(write(answers[1], "q\n", 2), 2);
    close(answers[1]);
    const Result result = Wait(pid);
    unsetenv("TRQSCAN_SIM_SEED");
    ASSERT_TRUE(first && second) << result.err;
    ASSERT_EQ(result.exitCode, kExitOk) << result.err;
    EXPECT_NE(result.err.find("trqscan: page 2 scanned\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("place page 3 and " + prompt), std::string::npos) << result.err;
    EXPECT_EQ(Entries(), std::vector<std::string>{"pages.pdf"});

    const std::vector<PdfImage> images = PdfImages(path);
    ASSERT_EQ(images.size(), 2u);
    for (std::size_t page = 0; page < images.size(); ++page) {
        SCOPED_TRACE("page " + std::to_string(page + 1));
        std::vector<std::uint16_t> samples;
        for (std::size_t i = 0; i + 1 < images[page].data.size(); i += 2) {
            samples.push_back(static_cast<std::uint16_t>(images[page].data[i] << 8 | images[page].data[i + 1]));
        }
        if (page == 0) {
            EXPECT_EQ(samples, reference.samples);
            continue;
        }
        ASSERT_EQ(samples.size(), reference.samples.size());
        double difference = 0.0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            difference += std::abs(static_cast<int>(samples[i]) - static_cast<int>(reference.samples[i]));
        }
        EXPECT_LT(difference / static_cast<double>(samples.size()), 0.01 * 65535);
    }
    if (HaveProgram("pdfinfo")) {
        const auto sizes = PdfPageSizes(path);
        ASSERT_EQ(sizes.size(), 2u);
        EXPECT_NEAR(sizes[1].first, reference.width * 72.0 / 200, 0.01);
        EXPECT_NEAR(sizes[1].second, reference.height * 72.0 / 200, 0.01);
    }
}

// Standard input that is not a terminal and ends at once: the first page is
// the document. Ctrl-C at the prompt keeps the page scanned before it.
TEST_F(Frontend, BatchFinishesAtTheEndOfItsInputAndLeavesNothingWhenInterrupted) {
    const std::vector<std::string> args = {"--mode", "gray", "--resolution", "200", "-x", "5", "-y", "5",
                                           "--batch", dir_ + "/pages.pdf"};
    const int empty = open("/dev/null", O_RDONLY);
    ASSERT_GE(empty, 0);
    const Result ended = Wait(Start(args, "sim", empty));
    close(empty);
    ASSERT_EQ(ended.exitCode, kExitOk) << ended.err;
    EXPECT_EQ(PdfImages(dir_ + "/pages.pdf").size(), 1u);
    std::remove((dir_ + "/pages.pdf").c_str());

    int answers[2];
    ASSERT_EQ(pipe(answers), 0);
    const pid_t pid = Start(args, "sim", answers[0]);
    close(answers[0]);
    const bool prompted = WaitForText(errPath_, "or q and Enter to finish: ", 1);
    kill(pid, SIGINT);
    const Result interrupted = Wait(pid);
    close(answers[1]);
    ASSERT_TRUE(prompted) << interrupted.err;
    EXPECT_EQ(interrupted.exitCode, kExitInterrupted) << interrupted.err;
    EXPECT_NE(interrupted.err.find("trqscan: the scan was cancelled\n"), std::string::npos) << interrupted.err;
    EXPECT_NE(interrupted.err.find("trqscan: kept 1 page in '" + dir_ + "/pages.pdf'\n"), std::string::npos)
        << interrupted.err;
    EXPECT_EQ(Entries(), std::vector<std::string>{"pages.pdf"});
    EXPECT_EQ(PdfImages(dir_ + "/pages.pdf").size(), 1u);
}

// Waits for a child to end, at most timeout; a child still running then is killed.
bool WaitWithin(pid_t pid, std::chrono::milliseconds timeout, int& status) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

// Where the kernel has a process waiting ("wait_for_partner": a FIFO's open).
std::string KernelWaitOf(pid_t pid) { return Slurp("/proc/" + std::to_string(pid) + "/wchan"); }

// An existing file is replaced with its permissions; a symbolic link is
// written through to its target, and a link to nothing is refused.
TEST_F(Frontend, ReplacedFilesKeepTheirModeAndLinksAreWrittenThrough) {
    const std::vector<std::string> area = {"--mode", "gray", "--resolution", "200", "-x", "4", "-y", "3"};
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0666}}) {
        SCOPED_TRACE(mode);
        const std::string path = dir_ + "/scan.pgm";
        std::ofstream(path) << "old";
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        std::vector<std::string> args = area;
        args.insert(args.end(), {"-o", path});
        const Result result = Run(args);
        ASSERT_EQ(result.exitCode, kExitOk) << result.err;
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(Slurp(path).rfind("P5", 0), 0u);
        std::remove(path.c_str());
    }

    const std::string target = dir_ + "/real.pgm";
    const std::string link = dir_ + "/link.pgm";
    std::ofstream(target) << "old";
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(symlink("real.pgm", link.c_str()), 0);
    std::vector<std::string> args = area;
    args.insert(args.end(), {"-o", link});
    Result result = Run(args);
    ASSERT_EQ(result.exitCode, kExitOk) << result.err;
    struct stat info {};
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link stays a link";
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(Slurp(target).rfind("P5", 0), 0u);
    std::vector<std::string> names = Entries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link.pgm", "real.pgm"}));

    std::remove(target.c_str());
    result = Run(args);
    EXPECT_EQ(result.exitCode, kExitOutput);
    EXPECT_EQ(result.err, "trqscan: cannot write '" + link +
                              "': it is a symbolic link to a file that does not exist\n");
    EXPECT_EQ(Entries(), std::vector<std::string>{"link.pgm"});
}

// Opening a FIFO that no one reads waits; SIGINT and SIGTERM end the wait.
TEST_F(Frontend, AnInterruptEndsTheWaitForAFifosReader) {
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const pid_t pid = Start({"--mode", "gray", "--resolution", "200", "-x", "4", "-y", "3", "-o", fifo}, "sim");
        bool waiting = false;
        for (int i = 0; i < 500 && !waiting; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            waiting = KernelWaitOf(pid).rfind("wait_for_partner", 0) == 0;
        }
        kill(pid, signal);
        int status = 0;
        const bool ended = WaitWithin(pid, std::chrono::seconds(10), status);
        EXPECT_TRUE(waiting) << "trqscan never waited in the FIFO's open";
        ASSERT_TRUE(ended) << "still waiting for a reader after the signal";
        ASSERT_TRUE(WIFEXITED(status)) << "killed by the signal instead of handling it";
        EXPECT_EQ(WEXITSTATUS(status), kExitInterrupted);
        EXPECT_EQ(Slurp(errPath_), "trqscan: the scan was cancelled\n");
    }
    EXPECT_EQ(Entries(), std::vector<std::string>{"fifo"});
}

// A page the simulated scanner cannot load is named with what is wrong with
// it, not taken for a missing scanner; a sound page scans.
TEST_F(Frontend, AMalformedSimulatedPageSaysWhatIsWrong) {
    const std::string page = dir_ + ".page.pgm";
    const std::string raster(6 * 4, '\x80');
    const struct {
        std::string content;
        std::string suffix;
        const char* problem;  // nullptr: the page scans
    } cases[] = {
        {"P5\n6 4\n255\n" + raster, "", nullptr},
        {"P5 6 4 255\n" + raster, "@600", nullptr},
        {"P2\n6 4\n255\n" + raster, "", "not a PGM (P5) or PPM (P6) image"},
        {"P5\n6\n", "", "its width and height are not two numbers from 1 to 65535"},
        {"P5\n6 4\n0\n" + raster, "", "its maximum sample value is not a number from 1 to 65535"},
        {"P5\n0 4\n255\n", "", "it has no pixels"},
        {"P5\n6 4\n255\n" + raster.substr(0, 10), "", "it ends early: 10 of the 24 bytes its header promises"},
        {"P6\n6 4\n255\n" + raster, "", "it ends early: 24 of the 72 bytes its header promises"},
        {"P5\n6 4\n255\n" + raster, "@0", "the resolution after '@' is not a positive number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 12) + c.suffix);
        std::ofstream(page, std::ios::binary) << c.content;
        const Result result = Run({"--mode", "gray", "--resolution", "200", "-x", "2", "-y", "2", "-o",
                                   dir_ + "/scan.pgm"},
                                  "sim:" + page + c.suffix);
        if (c.problem == nullptr) {
            EXPECT_EQ(result.exitCode, kExitOk) << result.err;
            std::remove((dir_ + "/scan.pgm").c_str());
            continue;
        }
        EXPECT_EQ(result.exitCode, kExitUsage);
        EXPECT_EQ(result.err, "trqscan: the simulated scanner's page cannot be used: '" + page + "': " +
                                  c.problem + "\n");
        EXPECT_TRUE(Entries().empty());
    }
    std::remove(page.c_str());
}

// A fault on page 3 of a batch: the scan fails, the carriage parks, and the
// two pages before it stay as a valid PDF.
TEST_F(Frontend, AFaultOnPageThreeOfABatchKeepsTheFirstTwoPages) {
    const std::string trace = dir_ + ".trace";
    const std::string path = dir_ + "/pages.pdf";
    const std::vector<std::string> area = {"--mode", "gray", "--resolution", "200", "-x", "10", "-y", "30",
                                           "--trace", trace, "--batch", path};
    // The bulk reads of the batch's pages, counted from a run of two.
    const auto bulkReads = [](const std::string& text) {
        int count = 0;
        for (auto at = text.find("\nbin "); at != std::string::npos; at = text.find("\nbin ", at + 1)) {
            ++count;
        }
        return count;
    };
    const auto runBatch = [&](const std::string& answers) {
        int input[2];
        EXPECT_EQ(pipe(input), 0);
        EXPECT_EQ(write(input[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
        close(input[1]);
        const Result result = Wait(Start(area, "sim", input[0]));
        close(input[0]);
        return result;
    };
    std::remove(trace.c_str());
    ASSERT_EQ(runBatch("q\n").exitCode, kExitOk);
    const int firstPage = bulkReads(Slurp(trace));
    std::remove(trace.c_str());
    ASSERT_EQ(runBatch("\nq\n").exitCode, kExitOk);
    const int twoPages = bulkReads(Slurp(trace));
    const int perPage = twoPages - firstPage;
    ASSERT_GT(perPage, 2);
    std::remove(trace.c_str());
    std::remove(path.c_str());

    // The last bulk read of page 3 fails.
    setenv("TRQSCAN_SIM_FAULT", ("bulkin:" + std::to_string(twoPages + perPage) + ":fail").c_str(), 1);
    const Result result = runBatch("\n\n\n");
    unsetenv("TRQSCAN_SIM_FAULT");
    EXPECT_EQ(result.exitCode, kExitScanFailed) << result.err;
    EXPECT_NE(result.err.find("trqscan: page 2 scanned\n"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("trqscan: page 3 scanned\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("trqscan: kept 2 pages in '" + path + "'\n"), std::string::npos) << result.err;
    EXPECT_EQ(Entries(), std::vector<std::string>{"pages.pdf"});
    EXPECT_EQ(PdfImages(path).size(), 2u);
    if (HaveProgram("pdfinfo")) {
        EXPECT_EQ(PdfPageSizes(path).size(), 2u);
    }
    EXPECT_EQ(LastStatusBeforeClose(Slurp(trace)) & (kAtHome | kMotorBusy), kAtHome);
    std::remove(trace.c_str());
}

}  // namespace
