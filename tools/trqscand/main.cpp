// trqscand: an eSCL scan server for the TRQ scanner, with a web page. It uses
// the library through its twelve exports, as any host application does.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "announce.h"
#include "device_choice.h"
#include "http_server.h"
#include "log.h"
#include "own_names.h"
#include "router.h"
#include "scan_service.h"
#include "scan_settings.h"
#include "sim_page.h"
#include "trqscan_version.h"

// Called from many threads at once; the mutex keeps the lines whole. The time is taken before the
// lock, so neighbouring lines may be slightly out of time order.
void LogLine(const std::string& line) {
    static std::mutex mutex;
    std::timespec now{};
    std::timespec_get(&now, TIME_UTC);
    std::tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::lock_guard<std::mutex> lock(mutex);
    // Nanoseconds are cut to whole milliseconds and padded to three digits: 7,900,000 gives .007.
    std::fprintf(stderr, "%s.%03ldZ trqscand: %s\n", stamp, now.tv_nsec / 1000000, line.c_str());
}

namespace {

struct DaemonOptions {
    std::string host = "127.0.0.1";
    int port = 8080;
    std::string device;  // empty: TRQSCAN_DEVICE or usb
    bool announce = true;
    std::string name;
    int jpegQuality = 85;
    int jobTimeout = 300;
    std::string buttonFolder;
};

// The defaults in this text are written out by hand and must be kept in step with DaemonOptions.
std::string Usage() {
    return "Usage: trqscand [OPTION]...\n"
           "An eSCL (driverless) scan server for the TRQ scanner, with a web page at /.\n\n"
           "  --listen ADDR:PORT   address to listen on (default 127.0.0.1:8080; [::1]:PORT for\n"
           "                       IPv6; port 0 takes a free port, logged at start)\n"
           "  --device DEVICE      usb (default), sim, sim:FILE or sim:FILE@DPI\n"
           "  --no-announce        do not announce the scanner over mDNS (_uscan._tcp)\n"
           "  --name NAME          the announced name (default: TRQ scanner on HOSTNAME)\n"
           "  --jpeg-quality N     JPEG quality, 1 to 100 (default 85)\n"
           "  --job-timeout SEC    drop a scanned document nobody fetches after SEC seconds\n"
           "                       (default 300)\n"
           "  --button-folder DIR  scan when the scanner's button is pressed, with the last\n"
           "                       settings used from the page, into DIR\n"
           "  -h, --help           show this help\n"
           "  -V, --version        show the version\n";
}

// Accepts a decimal number within low to high and leaves value untouched otherwise. Trailing
// characters fail, so 80x is refused, and a number too long for the type is clamped by strtol and
// then fails the range check.
bool ParseInt(const std::string& text, int low, int high, int& value) {
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

bool ParseListen(const std::string& text, DaemonOptions& options) {
    // Split at the last colon, because an IPv6 address has colons of its own: [::1]:8080 gives
    // [::1] and 8080. An empty host, as in :8080, is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        // The size check refuses empty brackets.
        if (host.back() != ']' || host.size() < 3) {
            return false;
        }
        host = host.substr(1, host.size() - 2);
    }
    options.host = host;
    // The host is stored before the port is checked, so after a false result options may be half
    // changed; the caller then exits.
    return ParseInt(text.substr(colon + 1), 0, 65535, options.port);
}

// 0: run; 1: done (help, version); 2: usage error.
int ParseArguments(int argc, char** argv, DaemonOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it as an option.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "trqscand: %s needs a value\n", arg.c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string text;
        // Help and version end the parsing at once: later arguments are not looked at, but an
        // error before them has already returned 2.
        if (arg == "-h" || arg == "--help") {
            std::fputs(Usage().c_str(), stdout);
            return 1;
        } else if (arg == "-V" || arg == "--version") {
            std::printf("trqscand %s\n", TRQSCAN_VERSION);
            return 1;
        } else if (arg == "--no-announce") {
            options.announce = false;
        } else if (arg == "--listen") {
            if (!value(text)) {
                return 2;
            }
            if (!ParseListen(text, options)) {
                std::fprintf(stderr, "trqscand: invalid --listen '%s' (ADDR:PORT)\n", text.c_str());
                return 2;
            }
        } else if (arg == "--device") {
            if (!value(options.device)) {
                return 2;
            }
            if (options.device != "usb" && options.device != "sim" && options.device.rfind("sim:", 0) != 0) {
                std::fprintf(stderr, "trqscand: invalid --device '%s' (usb, sim, sim:FILE)\n",
                             options.device.c_str());
                return 2;
            }
        } else if (arg == "--button-folder") {
            if (!value(options.buttonFolder)) {
                return 2;
            }
            // Creating a file in a directory needs both write and search permission. Testing at
            // start reports a bad folder before any button is pressed.
            if (access(options.buttonFolder.c_str(), W_OK | X_OK) != 0) {
                std::fprintf(stderr, "trqscand: cannot write into --button-folder '%s'\n",
                             options.buttonFolder.c_str());
                return 2;
            }
        } else if (arg == "--name") {
            if (!value(options.name)) {
                return 2;
            }
        } else if (arg == "--jpeg-quality" || arg == "--job-timeout") {
            if (!value(text)) {
                return 2;
            }
            const bool quality = arg == "--jpeg-quality";
            // The two numeric options share this branch: quality runs from 1 to 100, the timeout
            // from 1 to 86400 seconds, which is one day.
            if (!ParseInt(text, 1, quality ? 100 : 86400, quality ? options.jpegQuality : options.jobTimeout)) {
                std::fprintf(stderr, "trqscand: invalid %s '%s'\n", arg.c_str(), text.c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr, "trqscand: unknown option '%s' (see --help)\n", arg.c_str());
            return 2;
        }
    }
    return 0;
}

std::string Hostname() {
    char name[256] = {};
    // One byte is held back so that the name stays zero-terminated even if it is cut.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "localhost";
    }
    return name;
}

// A device UUID that stays the same for a host and port across restarts.
std::string StableUuid(const std::string& seed) {
    // Two FNV-1a style hashes run over the same seed, with different starting values and an extra
    // addition in the second, to fill 128 bits. Changing any constant here would give every
    // installation a new UUID.
    std::uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    for (unsigned char c : seed) {
        a = (a ^ c) * 0x100000001b3ull;
        b = (b ^ c) * 0x100000001b3ull + 0x9E37ull;
    }
    // Sets the fixed UUID bits: the third group starts with 5, the version, and the fourth with 8,
    // 9, a or b, the variant.
    a = (a & 0xFFFFFFFFFFFF0FFFull) | 0x5000ull;
    b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
    char text[40];
    // The groups have 8, 4, 4, 4 and 12 hex digits, 36 characters with the hyphens, which fits the
    // buffer.
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                  static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    DaemonOptions options;
    if (const int parsed = ParseArguments(argc, argv, options); parsed != 0) {
        return parsed == 1 ? 0 : 2;
    }
    // The library's set-up line would clutter the log; the user's choice stands.
    setenv("TRQSCAN_SETUP_LINE", "off", 0);
    if (!options.device.empty()) {
        setenv("TRQSCAN_DEVICE", options.device.c_str(), 1);
    }
    // The device as the library will choose it (the environment, else its configuration file).
    const std::string device = trqhost::ChosenDevice().device;
    // Checked here so that an unreadable page stops the start instead of failing the first scan.
    if (const std::string problem = trqhost::SimulatedPageProblem(device); !problem.empty()) {
        std::fprintf(stderr, "trqscand: cannot read the simulated scanner's page: %s\n", problem.c_str());
        return 2;
    }

    // SIGTERM and SIGINT are taken by one thread with sigwait; every other
    // thread, started later, inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a connection the client has closed then returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    int port = 0;
    std::string error;
    // Done before the service and router are set up, because the UUID and the page address below
    // need the port really bound.
    const int listening = ListenOn(options.host, options.port, port, error);
    if (listening < 0) {
        std::fprintf(stderr, "trqscand: cannot listen on %s:%d: %s\n", options.host.c_str(), options.port,
                     error.c_str());
        return 1;
    }

    // An IPv6 address goes in brackets in a URL, so that its colons are not taken for the one
    // before the port.
    const std::string hostLiteral = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    DeviceInfo info;
    info.makeAndModel = "TRQ USB flatbed scanner";
    // The device is part of the seed, so usb and sim on the same host and port get different
    // UUIDs. With port 0 the UUID follows whichever port was assigned.
    info.uuid = StableUuid(Hostname() + ":" + std::to_string(port) + ":" + device);
    // On every address the page is best found by the host's mDNS name.
    const bool wildcard = options.host == "0.0.0.0" || options.host == "::";
    info.adminUri = "http://" + (wildcard ? Hostname() + ".local" : hostLiteral) + ":" + std::to_string(port) + "/";

    ScanService::Config config;
    config.jpegQuality = options.jpegQuality;
    config.abandonAfter = std::chrono::seconds(options.jobTimeout);
    config.buttonFolder = options.buttonFolder;
    // The order of these declarations matters: the server's handler refers to the router, which is
    // given the service, and locals are destroyed in reverse, so the server goes first.
    ScanService service(config);
    Router router(service, info, OwnNames(options.host, Hostname()));
    std::unique_ptr<HttpServer> server =
        StartHttpServer(listening, HttpLimits{}, [&router](const HttpRequest& r) { return router.Handle(r); }, error);
    // The listening socket is not closed here, since StartHttpServer has already done so on
    // failure.
    if (!server) {
        std::fprintf(stderr, "trqscand: %s\n", error.c_str());
        return 1;
    }

    std::unique_ptr<Announcer> announcer;
    // The announcement carries the host's network addresses, which a server on
    // loopback does not answer.
    const bool loopback = options.host.rfind("127.", 0) == 0 || options.host == "::1" || options.host == "localhost";
    if (options.announce && loopback) {
        LogLine("mDNS: not announced: listening on loopback only (--listen 0.0.0.0:PORT serves the network)");
    } else if (options.announce) {
        const std::string name = options.name.empty() ? "TRQ scanner on " + Hostname() : options.name;
        // A DNS label holds at most 63 bytes, so a longer name is cut. The port is the bound one,
        // not the requested one, which may be 0.
        announcer = StartAnnouncer(name.substr(0, 63), static_cast<std::uint16_t>(port), TxtRecords(info));
    }

    LogLine("listening on http://" + hostLiteral + ":" + std::to_string(port) + "/ (device " + device + ")");
    // SIGTERM or SIGINT stops the scan in progress, which parks the carriage, then the server.
    int signal = 0;
    // The main thread sleeps here while the server's threads do the work. The signals must already
    // be blocked, or they would end the process instead of being returned.
    sigwait(&stopSignals, &signal);
    LogLine(std::string("stopping on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
    service.Shutdown();
    // Stop waits for the connection threads, so it comes after the service their requests depend
    // on has been told to shut down.
    server->Stop();
    announcer.reset();
    LogLine("stopped");
    return 0;
}
