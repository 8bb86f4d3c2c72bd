#include "session.h"

#include <algorithm>

#include "TRQScanSDK.h"

namespace trqhost {

namespace {

// ReadScanData's channel order that delivers colour pixels as R, G, B.
constexpr std::uint8_t kRgbOrder = 0;

// The started session: the progress function is a plain C function without
// user data, and one scan runs per process.
std::atomic<Session*> g_current{nullptr};

}  // namespace

std::int32_t ProgressTrampoline(std::uint32_t progress, std::uint16_t total) {
    Session* session = g_current.load();
    if (session == nullptr) {
        return 1;
    }
    if (session->Stopping()) {
        return 0;  // aborts the scan
    }
    session->Progress(progress, total);
    return 1;
}

extern "C" int32_t TRQSCAN_CALL SessionProgress(uint32_t progress, uint16_t total) {
    return ProgressTrampoline(progress, total);
}

std::int32_t PixelTypeFor(bool color, int depth) {
    if (color) {
        return depth == 16 ? TRQSCAN_COLOR48 : TRQSCAN_COLOR24;
    }
    return depth == 16 ? TRQSCAN_GRAY16 : TRQSCAN_GRAY8;
}

int BytesPerPixel(std::int32_t type) {
    switch (type) {
    case TRQSCAN_COLOR24: return 3;
    case TRQSCAN_GRAY8: return 1;
    case TRQSCAN_COLOR48: return 6;
    case TRQSCAN_GRAY16: return 2;
    default: return 0;
    }
}

Status ProbeScanner(std::uint8_t* key) {
    std::uint8_t code = 0;
    const bool found = GetKeyStatus(&code) == 1;
    if (key != nullptr) {
        *key = found ? code : 0;
    }
    if (found) {
        return Status::Ok;
    }
    return code == 0xFF ? Status::Claimed : Status::NoScanner;
}

Session::~Session() { Close(); }

bool Session::AbortRequested() const {
    return abort_.load() || (watched_ != nullptr && watched_->load() != 0);
}

void Session::Progress(std::uint32_t percent, std::uint16_t total) {
    if (!progress_ || total == 0) {
        return;
    }
    percent = std::min<std::uint32_t>(percent, total);
    progress_(static_cast<std::int32_t>(delivered_ + static_cast<std::int64_t>(request_) * percent / total));
}

Status Session::Claim(bool probe) {
    detail_.clear();
    if (probe) {
        if (const Status found = ProbeScanner(); found != Status::Ok) {
            return found;
        }
    }
    if (LoadDriver() != 1) {
        return Status::Claimed;
    }
    claimed_ = true;
    return Status::Ok;
}

Status Session::Configure(const Window& window) {
    detail_.clear();
    configured_ = false;
    if (SetParameter(window.type, window.resolution, window.offsetX, window.offsetY, window.width,
                     window.lines) != 1) {
        return Status::Refused;
    }
    Layout got;
    if (GetParameter(&got.resolution, &got.width, &got.bytesPerLine, &got.lines, &got.linesPerRead) != 1 ||
        got.linesPerRead < 1 || got.width != window.width || got.lines != window.lines ||
        got.resolution != window.resolution ||
        static_cast<std::int64_t>(got.bytesPerLine) !=
            static_cast<std::int64_t>(got.width) * BytesPerPixel(window.type)) {
        return Status::Unexpected;
    }
    layout_ = got;
    buffer_.assign(static_cast<std::size_t>(got.linesPerRead) * static_cast<std::size_t>(got.bytesPerLine), 0);
    configured_ = true;
    return Status::Ok;
}

Status Session::Start() {
    detail_.clear();
    if (!claimed_ || !configured_ || started_) {
        return Status::Unexpected;
    }
    if (AbortRequested()) {
        return Status::Aborted;  // nothing has moved yet
    }
    stopping_.store(false);
    delivered_ = 0;
    request_ = 0;
    g_current.store(this);
    started_ = true;  // StopScan ends even a failed start
    if (StartScan(SessionProgress) != 1) {
        return AbortRequested() ? Status::Aborted : Status::StartFailed;
    }
    // An abort during calibration is seen here; Close parks the carriage.
    return AbortRequested() ? Status::Aborted : Status::Ok;
}

Status Session::ReadPage(const RowSink& sink) {
    detail_.clear();
    if (!started_) {
        return Status::Unexpected;
    }
    while (delivered_ < layout_.lines) {
        if (AbortRequested()) {
            return Status::Aborted;
        }
        // Whole blocks, and exactly the rest in the last call.
        const std::int32_t count = std::min(layout_.linesPerRead, layout_.lines - delivered_);
        request_ = count;
        std::int32_t got = 0;
        const bool ok = ReadScanData(buffer_.data(), count, &got, kRgbOrder) == 1 && got == count;
        if (AbortRequested()) {
            return Status::Aborted;  // the lines of an aborted request were not delivered
        }
        if (!ok) {
            detail_ = std::to_string(delivered_ + std::max(got, 0)) + " of " + std::to_string(layout_.lines) +
                      " lines arrived";
            stopping_.store(true);
            return Status::DeviceFault;
        }
        if (!sink(buffer_.data(), count)) {
            stopping_.store(true);
            return Status::OutputError;
        }
        delivered_ += count;
        request_ = 0;
        if (progress_) {
            progress_(delivered_);
        }
    }
    return Status::Ok;
}

Status Session::Close() {
    bool stopped = true;
    const bool complete = started_ && delivered_ >= layout_.lines;
    if (started_) {
        if (!complete) {
            // A request of no lines still asks the progress function, whose
            // 0 makes the library stop reading before its next block.
            stopping_.store(true);
            std::int32_t ignored = 0;
            std::uint8_t none = 0;
            ReadScanData(buffer_.empty() ? &none : buffer_.data(), 0, &ignored, kRgbOrder);
        }
        stopped = StopScan() == 1;
        g_current.store(nullptr);
        started_ = false;
    }
    if (claimed_) {
        FreeDriver();
        claimed_ = false;
    }
    configured_ = false;
    return complete && !stopped ? Status::StopFailed : Status::Ok;
}

}  // namespace trqhost
