/*
 * Drives one scan through the library's function table. Start claims the scanner, sets the
 * parameters, reads them back and starts the scan; Read fetches lines and counts them; Finish and
 * Abort both end in Release, which gives the claim back. The library's progress callback finds its
 * session through g_current, set just before StartScan and cleared in Release. claimed_ and
 * running_ record how far a scan got, so a teardown undoes just that much.
 */
#include "scan_session.h"

#include <algorithm>

namespace {

// ReadScanData's channel order for R, G, B.
constexpr std::uint8_t kRgbOrder = 0;

// The progress function carries no user data; one scan runs at a time.
ScanSession* g_current = nullptr;
bool g_refuse = false;  // set while a scan is aborted

}  // namespace

// Returns 1 to let the library go on and 0 to stop it. With 100 lines delivered, 50 requested and
// progress 30 of 60, the observer hears 100 + 50 * 30 / 60 = 125. During StartScan request_ is 0,
// so it hears 0.
int32_t TRQSCAN_CALL ScanSession::OnProgress(uint32_t progress, uint16_t total) {
    if (g_refuse) {
        return 0;
    }
    ScanSession* session = g_current;
    if (session == nullptr || !session->observer_) {
        return 1;
    }
    const std::uint32_t percent = total == 0 ? 0 : std::min<std::uint32_t>(progress, total);
    const std::int32_t done = session->delivered_ +
                              (total == 0 ? 0 : static_cast<std::int32_t>(
                                                    static_cast<std::int64_t>(session->request_) * percent / total));
    if (!session->observer_(done, session->lines_)) {
        session->cancelled_ = true;
        return 0;
    }
    return 1;
}

ScanSession::~ScanSession() {
    if (claimed_) {
        Abort();
    }
}

// Can run twice without harm: g_current is cleared only when it points here, and FreeDriver is
// called only while the claim is held.
void ScanSession::Release() {
    if (g_current == this) {
        g_current = nullptr;
    }
    if (claimed_) {
        api_.FreeDriver();
        claimed_ = false;
    }
    running_ = false;
}

ScanResult ScanSession::Start(const ScanRequest& request, ProgressObserver observer) {
    if (claimed_) {
        Abort();
    }
    observer_ = std::move(observer);
    cancelled_ = false;
    delivered_ = 0;
    request_ = 0;
    if (api_.LoadDriver() != 1) {
        return ScanResult::Claimed;
    }
    claimed_ = true;
    if (api_.SetParameter(request.pixelType, request.resolution, request.offsetX, request.offsetY, request.width,
                          request.lines) != 1) {
        Release();
        return ScanResult::Refused;
    }
    std::int32_t linesPerRead = 0;
    // The values in force are read back; another width or line count than requested counts as a
    // refusal.
    if (api_.GetParameter(&resolution_, &width_, &bytesPerLine_, &lines_, &linesPerRead) != 1 ||
        width_ != request.width || lines_ != request.lines) {
        Release();
        return ScanResult::Refused;
    }
    // Must come before StartScan, which may already call OnProgress.
    g_current = this;
    if (api_.StartScan(&ScanSession::OnProgress) != 1) {
        // running_ is still false, so Abort would skip StopScan; it is called here directly.
        api_.StopScan();
        Release();
        return cancelled_ ? ScanResult::Cancelled : ScanResult::Failed;
    }
    running_ = true;
    return ScanResult::Ok;
}

ScanResult ScanSession::Read(std::uint8_t* out, std::int32_t count) {
    if (!running_) {
        return ScanResult::Failed;
    }
    // Trims the last read: with 1000 lines and 900 delivered, a count of 200 becomes 100.
    count = std::min(count, lines_ - delivered_);
    request_ = count;
    std::int32_t linesRead = 0;
    const std::int32_t ok = api_.ReadScanData(out, count, &linesRead, kRgbOrder);
    // A cancel stops the scan even when the lines it asked for had arrived.
    if (ok != 1 || linesRead != count || cancelled_) {
        const bool cancelled = cancelled_;
        Abort();
        return cancelled ? ScanResult::Cancelled : ScanResult::Failed;
    }
    delivered_ += count;
    return ScanResult::Ok;
}

ScanResult ScanSession::Finish() {
    if (!claimed_) {
        return ScanResult::Failed;
    }
    const bool stopped = api_.StopScan() == 1;
    Release();
    return stopped ? ScanResult::Ok : ScanResult::Failed;
}

void ScanSession::Abort() {
    if (!claimed_) {
        return;
    }
    if (running_) {
        // A request of no lines still asks the progress function, whose 0
        // stops the reading before its next chunk; StopScan then ends at once.
        g_refuse = true;
        std::int32_t ignored = 0;
        std::uint8_t none = 0;
        api_.ReadScanData(&none, 0, &ignored, kRgbOrder);
        g_refuse = false;
        api_.StopScan();
    }
    Release();
}
