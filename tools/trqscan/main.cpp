// trqscan: scans with the TRQ scanner through the library's twelve exports,
// as any host application would, by way of the host session.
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
#include "device_choice.h"
#include "image_writer.h"
#include "interrupts.h"
#include "options.h"
#include "output_file.h"
#include "progress.h"
#include "session.h"
#include "sim_page.h"

#ifndef TRQSCAN_VERSION
#define TRQSCAN_VERSION "unknown"
#endif

namespace {

using trqhost::InterruptHandlers;
using trqhost::Status;

void Fail(const std::string& message) { std::fprintf(stderr, "trqscan: %s\n", message.c_str()); }

int ExitCodeFor(Status status) {
    switch (status) {
    case Status::Ok: return kExitOk;
    case Status::NoScanner: return kExitNoScanner;
    case Status::Claimed: return kExitClaimed;
    case Status::BadPage: return kExitUsage;
    case Status::Aborted: return kExitInterrupted;
    case Status::OutputError: return kExitOutput;
    default: return kExitScanFailed;
    }
}

// Says why, in the status's own words, and returns the exit code for it.
int Report(Status status, const std::string& detail = std::string()) {
    std::string message = trqhost::StatusMessage(status, detail);
    if (status == Status::NoScanner) {
        message += " (try --device sim for the simulated scanner)";
    }
    Fail(message);
    return ExitCodeFor(status);
}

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

int ListDevices(const Options& options) {
    std::vector<std::string> devices;
    if (options.deviceGiven) {
        devices.push_back(options.device);
    } else {
        devices = {"usb", "sim"};
    }
    int found = 0;
    for (const std::string& device : devices) {
        // Before any thread: the library reads the variable at every open.
        SetEnvironment("TRQSCAN_DEVICE", device);
        const Status probe = trqhost::ProbeScanner();
        if (probe == Status::NoScanner) {
            continue;
        }
        ++found;
        const bool simulated = device != "usb";
        std::printf("%-12s 2e5a:d041  %s%s\n", device.c_str(),
                    simulated ? "simulated TRQ scanner" : "TRQ USB flatbed scanner",
                    probe == Status::Claimed ? " (claimed by another program)" : "");
    }
    return found == 0 ? Report(Status::NoScanner) : kExitOk;
}

int Home() {
    if (LoadDriver() != 1) {
        return Report(Status::Claimed);
    }
    const int32_t result = CarriageHome();
    FreeDriver();
    return result == 1 ? kExitOk : Report(Status::NoScanner);
}

int Button() {
    std::uint8_t key = 0;
    if (const Status probe = trqhost::ProbeScanner(&key); probe != Status::Ok) {
        return Report(probe);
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

// Scans one image into writer, which Begin and Finish frame. Returns an exit
// code; on any but kExitOk the caller discards the image.
int ScanPage(const Options& options, const ScanWindow& window, ImageWriter& writer) {
    trqhost::Session session;
    session.WatchFlag(&InterruptHandlers::Flag());
    if (const Status claimed = session.Claim(); claimed != Status::Ok) {
        return Report(claimed);
    }
    trqhost::Window request;
    request.type = PixelTypeFor(options);
    request.resolution = options.resolution;
    request.offsetX = window.offsetX;
    request.offsetY = window.offsetY;
    request.width = window.width;
    request.lines = window.lines;
    if (const Status configured = session.Configure(request); configured != Status::Ok) {
        return Report(configured);
    }
    ImageLayout layout;
    layout.width = static_cast<std::uint32_t>(session.layout().width);
    layout.height = static_cast<std::uint32_t>(session.layout().lines);
    layout.channels = options.color ? 3 : 1;
    layout.depth = options.depth;
    layout.dpi = session.layout().resolution;
    if (!writer.Begin(layout)) {
        Fail(CannotWrite(options) + ": " + writer.Error());
        return kExitOutput;
    }

    std::unique_ptr<ProgressBar> bar;
    if (options.progress) {
        bar = std::make_unique<ProgressBar>(stderr, session.layout().lines);
        session.SetProgress([&bar](std::int32_t lines) { bar->Update(lines); });
    }
    // Ctrl-C during calibration is seen when StartScan returns; the session
    // then parks the carriage.
    Status status = session.Start();
    if (status == Status::Ok) {
        if (bar) {
            bar->Start();
        }
        // A threaded writer reports its encoder's failure here, a block or two late.
        status = session.ReadPage([&writer](const std::uint8_t* rows, std::int32_t count) {
            return writer.WriteRows(rows, static_cast<std::uint32_t>(count));
        });
    }
    if (bar && status != Status::Ok) {
        std::fputc('\n', stderr);
    }
    if (status == Status::Aborted && session.started()) {
        std::fprintf(stderr, "trqscan: interrupted; parking the carriage\n");
    }
    const Status closed = session.Close();
    if (status == Status::Ok) {
        if (bar) {
            bar->Finish(session.delivered());
        }
        status = closed;
    }
    switch (status) {
    case Status::Ok: break;
    case Status::OutputError: Fail(CannotWrite(options) + ": " + writer.Error()); return kExitOutput;
    default: return Report(status, session.detail());
    }
    if (!writer.Finish()) {
        Fail(CannotWrite(options) + ": " + writer.Error());
        return kExitOutput;
    }
    return kExitOk;
}

enum class Answer { ScanNext, Finish, Interrupted };

// One line of standard input without its end; false at its end with nothing
// read. An interrupt ends a blocked read (the handlers do not restart it).
bool ReadAnswerLine(std::string& line) {
    line.clear();
#if defined(_WIN32)
    for (int c = std::fgetc(stdin); c != EOF && !InterruptHandlers::Interrupted(); c = std::fgetc(stdin)) {
        if (c == '\n') {
            return true;
        }
        line += static_cast<char>(c);
    }
    return !line.empty() && !InterruptHandlers::Interrupted();
#else
    for (;;) {
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR && !InterruptHandlers::Interrupted()) {
            continue;
        }
        if (n <= 0 || InterruptHandlers::Interrupted()) {
            return !line.empty() && !InterruptHandlers::Interrupted();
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
        if (InterruptHandlers::Interrupted()) {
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

// A batch that ends early (code): the pages scanned so far stay as a
// document of their own, and trqscan says so.
int EndBatchEarly(DocumentWriter& document, OutputFile& output, const Options& options, int code) {
    const std::uint32_t pages = document.Pages();
    std::string error;
    if (pages == 0 || !document.Finish() || !output.Commit(error)) {
        output.Discard();
        return code;
    }
    std::fprintf(stderr, "trqscan: kept %u page%s in '%s'\n", static_cast<unsigned>(pages),
                 pages == 1 ? "" : "s", options.output.c_str());
    return code;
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

    // From here on an interrupt only sets a flag: the temporary file must go,
    // and a started scan must end with the carriage parked. A second one
    // leaves at once, without the partial image.
    InterruptHandlers interrupts;
    InterruptHandlers::SetLastResort(OutputFile_RemoveFromSignal);
#if !defined(_WIN32)
    // A closed pipe on standard output becomes a write error, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    OutputFile output;
    if (!output.Open(options.output, error)) {
        // Opening a FIFO that nobody reads waits until an interrupt.
        return InterruptHandlers::Interrupted() ? Report(Status::Aborted) : (Fail(error), kExitOutput);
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
            writer.reset();  // an unfinished page is dropped
            if (code != kExitOk) {
                return EndBatchEarly(*document, output, options, code);
            }
            std::fprintf(stderr, "trqscan: page %u scanned\n", static_cast<unsigned>(page));
            const Answer answer = AskForNextPage(page + 1);
            if (answer == Answer::Interrupted) {
                return EndBatchEarly(*document, output, options, Report(Status::Aborted));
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
    // Without --device the library's own choice stands, as for any host: the
    // environment's, else its configuration file's.
    if (!options.deviceGiven) {
        options.device = trqhost::ChosenDevice().device;
    }
    // A page the simulated scanner cannot load would look like a missing
    // scanner; say what is wrong with it.
    if (const std::string problem = trqhost::SimulatedPageProblem(options.device); !problem.empty()) {
        return Report(Status::BadPage, problem);
    }
    // The library reads both at every device open. This is trqscan's own
    // process, and no thread runs yet.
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
