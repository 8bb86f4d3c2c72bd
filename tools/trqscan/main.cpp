// trqscan: scans with the TRQ scanner through the library's twelve exports,
// as any host application would.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "TRQScanSDK.h"
#include "image_writer.h"
#include "options.h"
#include "output_file.h"
#include "progress.h"
#include "trqscan_version.h"

namespace {

// ReadScanData's channel order argument that delivers colour pixels as R, G, B.
constexpr std::uint8_t kRgbOrder = 0;

volatile std::sig_atomic_t g_interrupted = 0;
// Set when the front end itself gives up on a running scan (write error).
bool g_stopReading = false;

extern "C" void OnSignal(int) {
    if (g_interrupted) {
        // A second Ctrl-C: give up at once, but leave no partial image.
        OutputFile_RemoveFromSignal();
        std::_Exit(kExitInterrupted);
    }
    g_interrupted = 1;
}

// What the progress function needs: it is a plain C function without user data.
struct ScanProgress {
    ProgressBar* bar = nullptr;
    std::int32_t linesBefore = 0;  // lines delivered before the current request
    std::int32_t request = 0;      // lines of the current request
};
ScanProgress g_progress;

extern "C" int32_t OnProgress(uint32_t progress, uint16_t total) {
    if (g_interrupted || g_stopReading) {
        return 0;  // aborts the scan
    }
    if (g_progress.bar != nullptr && total > 0) {
        const std::uint32_t percent = std::min<std::uint32_t>(progress, total);
        const auto lines = static_cast<std::int32_t>(
            g_progress.linesBefore +
            static_cast<std::int64_t>(g_progress.request) * percent / total);
        g_progress.bar->Update(lines);
    }
    return 1;
}

void Fail(const std::string& message) { std::fprintf(stderr, "trqscan: %s\n", message.c_str()); }

void SetEnvironment(const char* name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
    SetEnvironmentVariableA(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

bool IsTerminal(std::FILE* file) {
#if defined(_WIN32)
    return _isatty(_fileno(file)) != 0;
#else
    return isatty(fileno(file)) != 0;
#endif
}

enum class Probe { Found, Claimed, Missing };

// Opens and closes the selected device without claiming it.
Probe ProbeDevice() {
    std::uint8_t key = 0;
    if (GetKeyStatus(&key) == 1) {
        return Probe::Found;
    }
    return key == 0xFF ? Probe::Claimed : Probe::Missing;
}

const char* kNoScanner = "no scanner found (try --device sim for the simulated scanner)";
const char* kClaimed = "the scanner is claimed by another program";

int ListDevices(const Options& options) {
    std::vector<std::string> devices;
    if (options.deviceGiven) {
        devices.push_back(options.device);
    } else {
        devices = {"usb", "sim"};
    }
    int found = 0;
    for (const std::string& device : devices) {
        SetEnvironment("TRQSCAN_DEVICE", device);
        const Probe probe = ProbeDevice();
        if (probe == Probe::Missing) {
            continue;
        }
        ++found;
        const bool simulated = device != "usb";
        std::printf("%-12s 2e5a:d041  %s%s\n", device.c_str(),
                    simulated ? "simulated TRQ scanner" : "TRQ USB flatbed scanner",
                    probe == Probe::Claimed ? " (claimed by another program)" : "");
    }
    if (found == 0) {
        Fail(kNoScanner);
        return kExitNoScanner;
    }
    return kExitOk;
}

int Home() {
    if (LoadDriver() != 1) {
        Fail(kClaimed);
        return kExitClaimed;
    }
    const int32_t result = CarriageHome();
    FreeDriver();
    if (result != 1) {
        Fail(kNoScanner);
        return kExitNoScanner;
    }
    return kExitOk;
}

int Button() {
    std::uint8_t key = 0;
    if (GetKeyStatus(&key) != 1) {
        Fail(key == 0xFF ? kClaimed : kNoScanner);
        return key == 0xFF ? kExitClaimed : kExitNoScanner;
    }
    if (key == 0) {
        std::printf("no button event\n");
    } else {
        std::printf("button 0x%02x\n", key);
    }
    return kExitOk;
}

int Test() {
    const int32_t result = TestEntry(1);
    std::printf("device test: %s\n", result == 1 ? "passed" : "failed");
    return result == 1 ? kExitOk : kExitScanFailed;
}

// Makes the library stop reading: a request of no lines still asks the
// progress function, whose 0 answer aborts the scan before its next chunk.
// Without it StopScan would wait for the whole page to be read.
void AbortScan(std::vector<std::uint8_t>& buffer) {
    g_stopReading = true;
    int32_t ignored = 0;
    ReadScanData(buffer.data(), 0, &ignored, kRgbOrder);
}

// Ends a started scan: the scanner parks its carriage and is closed.
int EndScan(bool reportFailure) {
    const int32_t stopped = StopScan();
    FreeDriver();
    if (stopped != 1 && reportFailure) {
        Fail("scan failed: the scanner did not stop cleanly");
        return kExitScanFailed;
    }
    return kExitOk;
}

std::string CannotWrite(const Options& options) {
    return options.output.empty() ? "cannot write the standard output"
                                  : "cannot write '" + options.output + "'";
}

// Rows of one scanned page into a page of the batch's document.
class DocumentPage final : public ImageWriter {
public:
    explicit DocumentPage(DocumentWriter& document) : document_(document) {}
    bool Begin(const ImageLayout& layout) override { return Check(document_.BeginPage(layout)); }
    bool WriteRows(const std::uint8_t* rows, std::uint32_t count) override {
        return Check(document_.WriteRows(rows, count));
    }
    bool Finish() override { return Check(document_.EndPage()); }

private:
    bool Check(bool ok) {
        if (!ok) {
            error_ = document_.Error();
        }
        return ok;
    }
    DocumentWriter& document_;
};

// Clears the progress function's view of a page's bar when the page ends.
struct ProgressScope {
    ~ProgressScope() { g_progress = ScanProgress{}; }
};

// Scans one image into writer, which Begin and Finish frame. Returns an exit
// code; on kExitInterrupted the caller discards the output.
int ScanPage(const Options& options, const ScanWindow& window, ImageWriter& writer) {
    g_stopReading = false;
    switch (ProbeDevice()) {
    case Probe::Missing: Fail(kNoScanner); return kExitNoScanner;
    case Probe::Claimed: Fail(kClaimed); return kExitClaimed;
    case Probe::Found: break;
    }
    if (LoadDriver() != 1) {
        Fail(kClaimed);
        return kExitClaimed;
    }
    if (SetParameter(PixelTypeFor(options), options.resolution, window.offsetX, window.offsetY,
                     window.width, window.lines) != 1) {
        FreeDriver();
        Fail("the library refused the scan parameters");
        return kExitScanFailed;
    }
    int32_t resolution = 0, width = 0, bytesPerLine = 0, lines = 0, linesPerRead = 0;
    if (GetParameter(&resolution, &width, &bytesPerLine, &lines, &linesPerRead) != 1 ||
        linesPerRead < 1 || width != window.width || lines != window.lines) {
        FreeDriver();
        Fail("the library reported unexpected scan parameters");
        return kExitScanFailed;
    }

    ImageLayout layout;
    layout.width = static_cast<std::uint32_t>(width);
    layout.height = static_cast<std::uint32_t>(lines);
    layout.channels = options.color ? 3 : 1;
    layout.depth = options.depth;
    layout.dpi = resolution;
    if (RowBytes(layout) != static_cast<std::size_t>(bytesPerLine)) {
        FreeDriver();
        Fail("the library reported an unexpected line size");
        return kExitScanFailed;
    }
    if (!writer.Begin(layout)) {
        FreeDriver();
        Fail(CannotWrite(options) + ": " + writer.Error());
        return kExitOutput;
    }

    ProgressScope progressScope;
    std::unique_ptr<ProgressBar> bar;
    if (options.progress) {
        bar = std::make_unique<ProgressBar>(stderr, lines);
        g_progress.bar = bar.get();
    }
    if (g_interrupted) {
        // Nothing has moved yet: release the scanner and leave no file.
        FreeDriver();
        std::fprintf(stderr, "trqscan: interrupted\n");
        return kExitInterrupted;
    }
    // Ctrl-C during calibration is seen by the first ReadScanData, whose
    // progress call then aborts the scan.
    if (StartScan(OnProgress) != 1) {
        EndScan(false);
        Fail("scan failed: the scanner could not be calibrated or started");
        return kExitScanFailed;
    }
    if (bar) {
        bar->Start();
    }

    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(linesPerRead) *
                                     static_cast<std::size_t>(bytesPerLine));
    std::int32_t delivered = 0;
    while (delivered < lines) {
        // Whole chunks, and exactly the rest in the last call.
        const std::int32_t count = std::min(linesPerRead, lines - delivered);
        g_progress.linesBefore = delivered;
        g_progress.request = count;
        int32_t linesRead = 0;
        const int32_t ok = ReadScanData(buffer.data(), count, &linesRead, kRgbOrder);
        if (g_interrupted) {
            break;  // the lines of an aborted request were not delivered
        }
        if (ok != 1 || linesRead != count) {
            if (bar) {
                std::fputc('\n', stderr);
            }
            AbortScan(buffer);
            EndScan(false);
            Fail("scan failed: the scanner delivered " + std::to_string(delivered + std::max(linesRead, 0)) +
                 " of " + std::to_string(lines) + " lines");
            return kExitScanFailed;
        }
        // A threaded writer reports its encoder's failure here, a block or two late.
        if (!writer.WriteRows(buffer.data(), static_cast<std::uint32_t>(count))) {
            if (bar) {
                std::fputc('\n', stderr);
            }
            AbortScan(buffer);
            EndScan(false);
            Fail(CannotWrite(options) + ": " + writer.Error());
            return kExitOutput;
        }
        delivered += count;
        if (bar) {
            bar->Update(delivered);
        }
    }

    if (g_interrupted) {
        if (bar) {
            std::fputc('\n', stderr);
        }
        std::fprintf(stderr, "trqscan: interrupted; parking the carriage\n");
        // The signal may have come after the last progress call of a request.
        AbortScan(buffer);
        EndScan(false);
        return kExitInterrupted;
    }
    if (bar) {
        bar->Finish(delivered);
    }
    if (const int stopped = EndScan(true); stopped != kExitOk) {
        return stopped;
    }
    if (!writer.Finish()) {
        Fail(CannotWrite(options) + ": " + writer.Error());
        return kExitOutput;
    }
    return kExitOk;
}

enum class Answer { ScanNext, Finish, Interrupted };

#if !defined(_WIN32)
// While it is installed, Ctrl-C ends a blocked read of the answer (no SA_RESTART).
class PromptSignals {
public:
    PromptSignals() {
        struct sigaction action = {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &oldInt_);
        sigaction(SIGTERM, &action, &oldTerm_);
    }
    ~PromptSignals() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    PromptSignals(const PromptSignals&) = delete;
    PromptSignals& operator=(const PromptSignals&) = delete;

private:
    struct sigaction oldInt_ = {};
    struct sigaction oldTerm_ = {};
};
#endif

// One line of standard input without its end; false at its end with nothing read.
bool ReadAnswerLine(std::string& line) {
    line.clear();
#if defined(_WIN32)
    for (int c = std::fgetc(stdin); c != EOF; c = std::fgetc(stdin)) {
        if (c == '\n') {
            return true;
        }
        line += static_cast<char>(c);
    }
    return !line.empty();
#else
    PromptSignals signals;
    for (;;) {
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR && !g_interrupted) {
            continue;
        }
        if (n <= 0 || g_interrupted) {
            return !line.empty() && !g_interrupted;
        }
        if (c == '\n') {
            return true;
        }
        line += c;
    }
#endif
}

// Asks on the terminal whether to scan the next page. The answers are lines of
// standard input (which carries no image data in a batch): an empty line scans,
// q finishes, and the input's end finishes as q does.
Answer AskForNextPage(std::uint32_t next) {
    for (;;) {
        std::fprintf(stderr, "trqscan: place page %u and press Enter to scan it, or q and Enter to finish: ",
                     static_cast<unsigned>(next));
        std::fflush(stderr);
        std::string line;
        const bool got = ReadAnswerLine(line);
        if (g_interrupted) {
            std::fputc('\n', stderr);
            return Answer::Interrupted;
        }
        if (!got) {
            std::fputc('\n', stderr);
            return Answer::Finish;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            return Answer::ScanNext;
        }
        if (line == "q" || line == "Q") {
            return Answer::Finish;
        }
    }
}

int Scan(const Options& options) {
    ScanWindow window;
    std::string error;
    if (!ComputeWindow(options, window, error)) {
        Fail(error);
        return kExitUsage;
    }
    if (options.output.empty() && IsTerminal(stdout)) {
        Fail("will not write image data to a terminal; use -o FILE or redirect the output");
        return kExitUsage;
    }

    // From here on Ctrl-C only sets a flag: the temporary file must go, and a
    // started scan must end with the carriage parked.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
#if !defined(_WIN32)
    // A closed pipe on standard output becomes a write error, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    OutputFile output;
    if (!output.Open(options.output, error)) {
        Fail(error);
        return kExitOutput;
    }
    SilenceStandardOutput();

    WriterOptions writerOptions;
    writerOptions.jpegQuality = options.jpegQuality;

    if (!options.batch) {
        // Encoding runs on a thread of its own, beside the scan.
        std::unique_ptr<ImageWriter> writer =
            CreateThreadedWriter(CreateImageWriter(options.format, output.Stream(), writerOptions));
        if (!writer) {
            Fail(CannotWrite(options) + ": no writer");
            return kExitOutput;
        }
        const int code = ScanPage(options, window, *writer);
        writer.reset();  // its thread is done with the file before the file goes
        if (code != kExitOk) {
            output.Discard();
            return code;
        }
    } else {
        std::unique_ptr<DocumentWriter> document = CreatePdfWriter(output.Stream(), writerOptions);
        if (!document) {
            Fail(CannotWrite(options) + ": no writer");
            return kExitOutput;
        }
        for (std::uint32_t page = 1;; ++page) {
            std::unique_ptr<ImageWriter> writer = CreateThreadedWriter(std::make_unique<DocumentPage>(*document));
            const int code = ScanPage(options, window, *writer);
            writer.reset();
            if (code != kExitOk) {
                output.Discard();
                return code;
            }
            std::fprintf(stderr, "trqscan: page %u scanned\n", static_cast<unsigned>(page));
            const Answer answer = AskForNextPage(page + 1);
            if (answer == Answer::Interrupted) {
                std::fprintf(stderr, "trqscan: interrupted\n");
                output.Discard();
                return kExitInterrupted;
            }
            if (answer == Answer::Finish) {
                break;
            }
        }
        if (!document->Finish()) {
            output.Discard();
            Fail(CannotWrite(options) + ": " + document->Error());
            return kExitOutput;
        }
    }
    if (!output.Commit(error)) {
        Fail(error);
        return kExitOutput;
    }
    return kExitOk;
}

int Run(int argc, char** argv) {
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) {
        Fail(error);
        return kExitUsage;
    }
    switch (options.command) {
    case Command::Help: std::fputs(UsageText().c_str(), stdout); return kExitOk;
    case Command::Version: std::printf("trqscan %s\n", TRQSCAN_VERSION); return kExitOk;
    default: break;
    }
    // Without --device the environment's choice stands, as for any host.
    if (!options.deviceGiven) {
        const char* fromEnvironment = std::getenv("TRQSCAN_DEVICE");
        if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
            options.device = fromEnvironment;
        }
    }
    // A missing page would look like a missing scanner; say what it is.
    if (const std::string page = SimPageFile(options.device); !page.empty()) {
        std::FILE* file = std::fopen(page.c_str(), "rb");
        if (file == nullptr) {
            Fail("cannot read the simulated scanner's page '" + page + "'");
            return kExitUsage;
        }
        std::fclose(file);
    }
    // The library reads both at every device open.
    if (options.deviceGiven) {
        SetEnvironment("TRQSCAN_DEVICE", options.device);
    }
    if (!options.trace.empty()) {
        SetEnvironment("TRQSCAN_TRACE", options.trace);
    }
    switch (options.command) {
    case Command::ListDevices: return ListDevices(options);
    case Command::Home: return Home();
    case Command::Button: return Button();
    case Command::Test: return Test();
    default: return Scan(options);
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        Fail(std::string("scan failed: ") + e.what());
    } catch (...) {
        Fail("scan failed");
    }
    return kExitScanFailed;
}
