/*
 * Turns a parsed HTTP request into a response by checking who the request is addressed to,
 * matching method and path, and calling the scan service. Handle is the gate and Route the
 * dispatcher; the remaining methods translate the service's results into status codes, XML, JSON
 * or a stream. The router keeps no state for a request: jobs and open documents live in the
 * service. Documents are sent through callbacks that run after the handler has returned, so these
 * own what they read by shared pointer, and the service must outlive them.
 */
#include "router.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>

#include "page_assets.h"

namespace {

constexpr const char* kXmlType = "text/xml; charset=UTF-8";

HttpResponse Content(const std::string& body, const char* type) {
    HttpResponse response;
    response.headers.emplace_back("Content-Type", type);
    response.body = body;
    return response;
}

HttpResponse Status(int status) {
    HttpResponse response;
    response.status = status;
    return response;
}

// For refusals that may pass, such as a busy scanner or a document not made yet; the header asks
// the client to try again after a second.
HttpResponse Unavailable(const std::string& reason) {
    HttpResponse response = HttpResponse::Text(503, reason);
    response.headers.emplace_back("Retry-After", "1");
    return response;
}

bool ChangesState(const std::string& method) { return method == "POST" || method == "PUT" || method == "DELETE"; }

// text/xml or application/xml, with any parameters.
bool IsXmlType(const std::string& type) {
    std::string bare = type.substr(0, type.find(';'));
    bare.erase(std::remove(bare.begin(), bare.end(), ' '), bare.end());
    return EqualsNoCase(bare, "text/xml") || EqualsNoCase(bare, "application/xml");
}

// "/eSCL/ScanJobs/UUID" followed by suffix: the UUID, or empty.
std::string JobOf(const std::string& path, const std::string& suffix) {
    static const std::string prefix = "/eSCL/ScanJobs/";
    // The length test comes first: it demands at least one character between prefix and suffix,
    // and keeps the subtraction below from wrapping around when the two would overlap.
    if (path.size() <= prefix.size() + suffix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return "";
    }
    std::string uuid = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    // Lower-case hex digits and dashes are what NewUuid produces. A slash is refused too, so with
    // an empty suffix a longer path such as a job's "/NextDocument" does not count as the job
    // itself.
    const bool valid = uuid.size() <= 64 && std::all_of(uuid.begin(), uuid.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
                       });
    return valid ? uuid : "";
}

// Quotes and backslashes get a backslash and control characters become spaces. Bytes from 0x80 up
// pass unchanged, which keeps UTF-8 text whole; the cast is needed because a signed char would
// make them negative and so below 0x20.
std::string JsonEscaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// Both checks apply only when the header is present, so a client that sends no Origin is not held
// to it. The Host check covers all methods, the Origin check only those that change state.
HttpResponse Router::Handle(const HttpRequest& request) {
    // A name that is not the server's is a page of another site that the DNS
    // has pointed here.
    if (request.Has("Host") && !names_.IsOwnHost(request.Header("Host"))) {
        return HttpResponse::Text(421, "this server does not answer to that name");
    }
    if (ChangesState(request.method) && request.Has("Origin") &&
        !names_.IsOwnOrigin(request.Header("Origin"), request.localPort)) {
        return HttpResponse::Text(403, "requests from other sites are refused");
    }
    return Route(request);
}

HttpResponse Router::Route(const HttpRequest& request) {
    const std::string& path = request.path;
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (get && path == "/") {
        return Content(kPageHtml, "text/html; charset=UTF-8");
    }
    if (get && path == "/page.js") {
        return Content(kPageJs, "text/javascript; charset=UTF-8");
    }
    if (get && path == "/page.css") {
        return Content(kPageCss, "text/css; charset=UTF-8");
    }
    if (get && (path == "/favicon.svg" || path == "/favicon.ico")) {
        return Content(kFaviconSvg, "image/svg+xml");
    }
    if (get && path == "/eSCL/ScannerCapabilities") {
        return Content(CapabilitiesXml(device_), kXmlType);
    }
    if (get && path == "/eSCL/ScannerStatus") {
        // The reason stays empty while the scanner is idle or processing.
        std::string reason;
        const std::string state = service_.ScannerState(reason);
        return Content(StatusXml(state, reason, service_.Jobs(), service_.LastButtonScan()), kXmlType);
    }
    if (get && path == "/api/bed") {
        return Content("{\"width\":" + std::to_string(BedWidth300()) + ",\"height\":" +
                           std::to_string(BedHeight300()) + "}",
                       "application/json");
    }
    if (request.method == "POST" && path == "/eSCL/ScanJobs") {
        return PostJob(request, false);
    }
    // The page's multi-page PDF: pages added one scan at a time, then the document.
    if (request.method == "POST" && path == "/api/document/pages") {
        return PostJob(request, true);
    }
    if (request.method == "POST" && path == "/api/document/finish") {
        return FinishDocument(request);
    }
    // PageCount gives -1 when this client has no open document, which the page sees as 0. The
    // answer changes with each added page, hence no caching.
    if (get && path == "/api/document") {
        HttpResponse response =
            Content("{\"pages\":" + std::to_string(std::max(0, service_.PageCount(request.peer))) + "}",
                    "application/json");
        response.headers.emplace_back("Cache-Control", "no-store");
        return response;
    }
    if (get) {
        if (const std::string uuid = JobOf(path, "/NextDocument"); !uuid.empty()) {
            return NextDocument(uuid);
        }
        if (const std::string uuid = JobOf(path, "/ScanImageInfo"); !uuid.empty()) {
            return ImageInfo(uuid);
        }
        // The rest of the path is not checked for form: it is only compared with the ids of known
        // jobs, and anything else ends in a 404.
        if (path.rfind("/api/jobs/", 0) == 0) {
            return JobProgress(path.substr(std::strlen("/api/jobs/")));
        }
    }
    if (request.method == "DELETE") {
        if (const std::string uuid = JobOf(path, ""); !uuid.empty()) {
            // A job that has already ended also gives 200; 404 means the id is unknown.
            return Status(service_.Cancel(uuid) ? 200 : 404);
        }
    }
    return HttpResponse::Text(404, "not found");
}

// Starts a scan, either as a document of its own or, with page set, as one more page of the
// client's open PDF. The body is checked fully before the service is asked, so a bad request gets
// its own error even while the scanner is busy.
HttpResponse Router::PostJob(const HttpRequest& request, bool page) {
    if (!IsXmlType(request.Header("Content-Type"))) {
        return HttpResponse::Text(415, "ScanSettings must be sent as text/xml");
    }
    const SettingsResult settings = ParseScanSettings(request.body);
    if (settings.status != 0) {
        return HttpResponse::Text(settings.status, settings.error);
    }
    if (page && settings.request.format != DocFormat::Pdf) {
        return HttpResponse::Text(409, "pages are added to PDF documents only");
    }
    std::string refusal;
    // Both calls return null and fill in the refusal when no scan can start now.
    std::shared_ptr<Job> job = page ? service_.SubmitPage(settings.request, request.peer, refusal)
                                    : service_.Submit(settings.request, refusal);
    if (!job) {
        return Unavailable(refusal);
    }
    // The job's URL names the address the client reached, never its Host header.
    HttpResponse response = Status(201);
    response.headers.emplace_back("Location", "http://" + request.localAddress + ":" +
                                                  std::to_string(request.localPort) + "/eSCL/ScanJobs/" + job->uuid);
    return response;
}

HttpResponse Router::FinishDocument(const HttpRequest& request) {
    std::string refusal;
    // The service has let go of the document by now, so this response is its only way out: if
    // sending fails, the pages must be scanned again.
    std::shared_ptr<OpenDocument> document = service_.FinishDocument(request.peer, refusal);
    if (!document) {
        return HttpResponse::Text(409, refusal);
    }
    HttpResponse response;
    response.headers.emplace_back("Content-Type", "application/pdf");
    response.headers.emplace_back("Content-Disposition", "attachment; filename=\"scan.pdf\"");
    // The captured pointer keeps the file open until the callback is destroyed; the document's
    // destructor then closes it.
    response.stream = [document](char* buffer, std::size_t size) -> long {
        const std::size_t got = std::fread(buffer, 1, size, document->file);
        if (got > 0) {
            return static_cast<long>(got);
        }
        // A read of zero bytes means either the end or an error, and only the error flag tells
        // them apart. Taking an error for the end would pass off a cut PDF as complete.
        return std::ferror(document->file) ? kStreamFail : kStreamEnd;
    };
    return response;
}

HttpResponse Router::NextDocument(const std::string& uuid) {
    std::shared_ptr<Job> job;
    switch (service_.TakeDocument(uuid, job)) {
    case Fetch::Unknown: return Status(404);
    case Fetch::NotReady: return Unavailable("the document is not ready yet");
    case Fetch::Ready: break;
    }
    // The document's blocks go out as they come, each freed once sent.
    struct Transfer {
        std::vector<std::uint8_t> block;
        std::size_t at = 0;
    };
    // Holds the block being sent and the position in it between calls. A full block of 262144
    // bytes read through a 65536 byte buffer takes four calls.
    auto transfer = std::make_shared<Transfer>();
    HttpResponse response;
    response.headers.emplace_back("Content-Type", DocFormatMime(job->request.format));
    ScanService& service = service_;
    response.stream = [&service, job, transfer](char* buffer, std::size_t size) -> long {
        // TakeBytes may return true with an empty block when 500 ms pass without data. Position
        // and size are then both 0, so the loop waits again instead of returning a zero length.
        while (transfer->at == transfer->block.size()) {
            transfer->at = 0;
            if (!service.TakeBytes(*job, transfer->block, std::chrono::milliseconds(500))) {
                // A job still in Processing has simply run out of bytes, since it is marked
                // completed only after the transfer. If the job is no longer known, the state
                // stays empty and the stream fails as well.
                ScanService::Progress progress;
                service.ProgressOf(job->uuid, progress);
                // Canceled or failed: the document is cut off.
                return progress.state == "Processing" ? kStreamEnd : kStreamFail;
            }
        }
        const std::size_t n = std::min(size, transfer->block.size() - transfer->at);
        std::memcpy(buffer, transfer->block.data() + transfer->at, n);
        transfer->at += n;
        return static_cast<long>(n);
    };
    // This report ends the job. Expire does not touch a job whose transfer has started, so without
    // it the job would stay active and new scans would be refused.
    response.ended = [&service, job](bool complete) { service.TransferEnded(*job, complete); };
    return response;
}

HttpResponse Router::ImageInfo(const std::string& uuid) {
    std::shared_ptr<Job> job = service_.Find(uuid);
    if (!job) {
        return Status(404);
    }
    // The sizes are those of the request. A line of 2550 pixels with 3 channels of 8 bits gives
    // 2550 * 3 * 8 / 8 = 7650 bytes.
    const ScanRequest& r = job->request;
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<scan:ScanImageInfo xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
                            "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\">\n"
                            "  <pwg:JobUri>/eSCL/ScanJobs/" + job->uuid + "</pwg:JobUri>\n"
                            "  <pwg:JobUuid>" + job->uuid + "</pwg:JobUuid>\n"
                            "  <scan:ActualWidth>" + std::to_string(r.width) + "</scan:ActualWidth>\n"
                            "  <scan:ActualHeight>" + std::to_string(r.lines) + "</scan:ActualHeight>\n"
                            "  <scan:ActualBytesPerLine>" +
                            std::to_string(r.width * Channels(r.mode) * Depth(r.mode) / 8) +
                            "</scan:ActualBytesPerLine>\n</scan:ScanImageInfo>\n";
    return Content(xml, kXmlType);
}

// Only the failure text is escaped; the state is one of the fixed names from JobStateName and
// needs none.
HttpResponse Router::JobProgress(const std::string& uuid) {
    ScanService::Progress p;
    if (!service_.ProgressOf(uuid, p)) {
        return Status(404);
    }
    HttpResponse response =
        Content("{\"state\":\"" + p.state + "\",\"lines\":" + std::to_string(p.lines) + ",\"total\":" +
                    std::to_string(p.total) + ",\"bytes\":" + std::to_string(p.bytes) +
                    ",\"started\":" + (p.started ? "true" : "false") + ",\"ready\":" + (p.ready ? "true" : "false") + ",\"reason\":\"" + JsonEscaped(p.reason) +
                    "\"}",
                "application/json");
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}
