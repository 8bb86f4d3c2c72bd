// libFuzzer target: the request handling behind the HTTP library. The input is
// read as a request's text: "METHOD PATH" on the first line, header lines up
// to an empty line, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "router.h"

namespace {

// Both are built once in LLVMFuzzerInitialize and kept for the whole run, so state left by one
// input can affect the next, and a crash may need the earlier inputs to repeat.
ScanService* g_service = nullptr;
Router* g_router = nullptr;

// Cuts the first line off text and returns it without its LF or CRLF. Without a newline the whole
// text is the line and nothing is left. The result points into the caller's buffer, so whatever
// must outlive that is copied.
std::string_view NextLine(std::string_view& text) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

}  // namespace

void LogLine(const std::string&) {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Set before the service is built; the 1 replaces values already in the environment.
    setenv("TRQSCAN_DEVICE", "sim", 1);
    setenv("TRQSCAN_SETUP_LINE", "off", 1);
    ScanService::Config config;
    config.abandonAfter = std::chrono::seconds(0);  // each new job drops the last one's document
    g_service = new ScanService(config);
    DeviceInfo device{"TRQ USB flatbed scanner", "00000000-0000-5000-8000-000000000000", "http://127.0.0.1:8080/"};
    g_router = new Router(*g_service, device, OwnNames("127.0.0.1", "scanhost"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    HttpRequest request;
    const std::string_view first = NextLine(text);
    const auto space = first.find(' ');
    request.method = std::string(first.substr(0, space));
    // Split at the first space only: "GET /a b" has the path "/a b", and a line without a space is
    // all method.
    request.path = space == std::string_view::npos ? "" : std::string(first.substr(space + 1));
    // Stops at an empty line or at the end of the text, where NextLine also returns an empty view.
    // What is left is the body.
    for (std::string_view line = NextLine(text); !line.empty(); line = NextLine(text)) {
        const auto colon = line.find(':');
        std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    request.body = std::string(text);
    request.localAddress = "127.0.0.1";
    request.localPort = 8080;
    request.peer = "127.0.0.1";
    HttpResponse response = g_router->Handle(request);
    if (response.status < 200 || response.status > 599) {
        __builtin_trap();
    }
    if (response.stream) {
        char buffer[4096];
        // At most 64 reads, 256 KiB in all, so a stream without an end can't hang the run.
        for (int i = 0; i < 64 && response.stream(buffer, sizeof buffer) > 0; ++i) {
        }
    }
    if (response.ended) {
        response.ended(false);
    }
    return 0;
}
