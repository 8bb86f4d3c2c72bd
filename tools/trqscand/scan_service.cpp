/*
 * Runs one scan at a time on a worker thread and keeps each job, its bytes and the open PDF
 * documents until they are fetched or expire. A request thread queues a job, the worker scans it
 * and appends encoded bytes, and another request takes them out while the scan still runs. One
 * mutex guards the shared state: wake_ tells the worker of a job or of the stop, progress_ tells
 * both ends of a transfer about bytes and state changes. A fetched job stays in Processing until
 * its transfer ends, and that holds back the next scan.
 */
#include "scan_service.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <optional>
#include <cerrno>
#include <cstdlib>

#include <sys/random.h>

#include "session.h"
#include "document_writer.h"
#include "image_writer.h"
#include "log.h"
#include "scan_area.h"

namespace {

// A document is kept in blocks of this size, and a scan waits while this
// much is made and not yet sent: a job's memory does not grow with the page.
constexpr std::size_t kBlockSize = 256 * 1024;
// Equal to 32 full blocks. Append waits once this is reached and goes on when TakeBytes has
// removed a block.
constexpr std::size_t kMaxBuffered = 8 * 1024 * 1024;
// How often an idle server looks for the scanner.
constexpr std::chrono::seconds kProbeEvery{2};

// A version 4 UUID of 122 random bits from the operating system: a job's id
// is all a client needs to reach its document.
std::string NewUuid() {
    std::uint8_t bytes[16];
    std::size_t have = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all 16 are there.
    while (have < sizeof bytes) {
        const ssize_t got = getrandom(bytes + have, sizeof bytes - have, 0);
        if (got > 0) {
            have += static_cast<std::size_t>(got);
        } else if (errno != EINTR) {
            std::abort();  // no random source: no id that cannot be guessed
        }
    }
    // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
    // binary 10: 0xAB turns into 0x4B, and 0xFF into 0xBF. These 6 fixed bits leave 122 random
    // ones.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 dashes and the final zero. Each snprintf writes two digits and a zero that
    // the next character overwrites, so the last one ends the string.
    char text[37];
    char* out = text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            *out++ = '-';
        }
        out += std::snprintf(out, 3, "%02x", bytes[i]);
    }
    return text;
}

std::string Describe(const ScanRequest& r) {
    char text[160];
    std::snprintf(text, sizeof text, "%s %d dpi %dx%d px at %d,%d %s%s", ColorModeName(r.mode), r.dpi,
                  r.width, r.lines, r.offsetX, r.offsetY, DocFormatMime(r.format),
                  r.preview ? " preview" : "");
    return text;
}

}  // namespace

// The names are more than labels: the router's NextDocument compares one with "Processing" to tell
// a finished stream from a broken one.
const char* JobStateName(JobState state) {
    switch (state) {
    case JobState::Processing: return "Processing";
    case JobState::Completed: return "Completed";
    case JobState::Canceled: return "Canceled";
    case JobState::Aborted: return "Aborted";
    }
    return "";
}

// The first probe is done before the thread starts, so the scanner's state is known when the first
// request comes. The thread starts last because Run uses the members at once.
ScanService::ScanService(Config config) : config_(config) {
    scanner_ = Probe();
    probed_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] { Run(); });
}

ScanService::~ScanService() { Shutdown(); }

// True from queueing until the job ends, which includes the time a finished scan waits for its
// client. Caller holds the mutex.
bool ScanService::Active(const Job& job) const { return job.state == JobState::Processing; }

// Call with the mutex held. The new time restarts the clocks Expire reads, and the notification
// releases an Append or TakeBytes that waits on a job which has just ended.
void ScanService::SetState(Job& job, JobState state, const char* reason) {
    job.state = state;
    job.reason = reason;
    job.changed = std::chrono::steady_clock::now();
    progress_.notify_all();
}

// Call with the mutex held. Aborting comes before the clean-up, so the bytes of a job dropped here
// are freed in the same pass, while its entry stays for keepFinished so that clients can still see
// how it ended.
void ScanService::Expire(std::chrono::steady_clock::time_point now) {
    for (const auto& job : jobs_) {
        // A document nobody fetches frees the scanner after a while.
        const bool waited = (job->scanDone && now - job->changed > config_.abandonAfter) ||
                            (job->waitingSince && now - *job->waitingSince > config_.abandonAfter);
        if (Active(*job) && !job->transferStarted && waited) {
            SetState(*job, JobState::Aborted, "AbortedBySystem");
            job->failure = "Nobody fetched the document in time";
            LogLine("job " + job->uuid + ": document not fetched; dropped");
        }
    }
    std::erase_if(jobs_, [&](const std::shared_ptr<Job>& job) {
        return !Active(*job) && now - job->changed > config_.keepFinished;
    });
    // An open document nobody adds to or finishes is dropped.
    std::erase_if(documents_, [&](const std::shared_ptr<OpenDocument>& document) {
        // A slow page may take longer than abandonAfter, so a document that a running job adds to
        // is kept whatever its age.
        const bool busy = std::any_of(jobs_.begin(), jobs_.end(),
                                      [&](const auto& j) { return Active(*j) && j->addTo == document; });
        return !busy && now - document->used > config_.abandonAfter;
    });
    for (const auto& job : jobs_) {
        if (!Active(*job)) {
            job->blocks.clear();
            job->buffered = 0;
        }
    }
}

// An empty string means a scan may be queued. The scanner's state is that of the last probe or
// scan; no device is touched here. Caller holds the mutex.
std::string ScanService::Refusal() const {
    if (stopping_ || AnyActive()) {
        return stopping_ ? "The server is stopping" : "The scanner is busy with another scan";
    }
    return ScannerText(scanner_);
}

std::shared_ptr<Job> ScanService::Queue(const ScanRequest& request) {
    // The button repeats the last real scan, so a preview must not replace these settings.
    if (!request.preview) {
        lastRequest_ = request;
    }
    auto job = std::make_shared<Job>();
    job->uuid = NewUuid();
    job->request = request;
    job->created = job->changed = std::chrono::steady_clock::now();
    jobs_.push_front(job);
    // A single slot is enough because Refusal lets no second job in while one is active. A job
    // canceled while it waits here may be replaced, as it no longer counts as active.
    pending_ = job;
    wake_.notify_all();
    return job;
}

std::shared_ptr<Job> ScanService::Submit(const ScanRequest& request, std::string& refusal) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Expiring first lets an abandoned job free the scanner for this very request.
    Expire(std::chrono::steady_clock::now());
    refusal = Refusal();
    return refusal.empty() ? Queue(request) : nullptr;
}

OpenDocument::~OpenDocument() {
    // The writer was created on this file, so it goes before the file is closed. Closing a file
    // from tmpfile also deletes it.
    writer.reset();
    if (file != nullptr) {
        std::fclose(file);
    }
}

// Adds a page to the client's open document and opens one if there is none. The client is told
// apart by the string the router passes as the request's peer, so a client has at most one open
// document.
std::shared_ptr<Job> ScanService::SubmitPage(const ScanRequest& request, const std::string& client,
                                             std::string& refusal) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    Expire(now);
    refusal = Refusal();
    if (!refusal.empty()) {
        return nullptr;
    }
    auto found = std::find_if(documents_.begin(), documents_.end(),
                              [&](const auto& d) { return d->client == client; });
    std::shared_ptr<OpenDocument> document = found != documents_.end() ? *found : nullptr;
    if (!document) {
        document = std::make_shared<OpenDocument>();
        document->client = client;
        document->file = std::tmpfile();
        if (document->file != nullptr) {
            WriterOptions options;
            options.jpegQuality = config_.jpegQuality;
            document->writer = CreatePdfWriter(document->file, options);
        }
        // A document enters the list only with a writer, which is why PageCount and FinishDocument
        // use the writer without a null check. On this path the new document, and its file if
        // there is one, is released on return.
        if (!document->writer) {
            refusal = "Cannot make a PDF document";
            return nullptr;
        }
        documents_.push_back(document);
    }
    document->used = now;
    // The worker cannot take the job before the mutex is released, so it is sure to see the two
    // fields set after queueing.
    std::shared_ptr<Job> job = Queue(request);
    job->addTo = document;
    job->transferStarted = true;  // the page goes into the document, not to a client
    return job;
}

std::shared_ptr<OpenDocument> ScanService::FinishDocument(const std::string& client, std::string& refusal) {
    std::lock_guard<std::mutex> lock(mutex_);
    Expire(std::chrono::steady_clock::now());
    const auto found = std::find_if(documents_.begin(), documents_.end(),
                                    [&](const auto& d) { return d->client == client; });
    // A document whose first page failed is open but has no pages, and is treated as if there were
    // none.
    if (found == documents_.end() || (*found)->writer->Pages() == 0) {
        refusal = "No document is open";
        return nullptr;
    }
    // The page encoder writes through the same writer without holding the mutex, so the document
    // must not be finished while its job is active.
    if (std::any_of(jobs_.begin(), jobs_.end(), [&](const auto& j) { return Active(*j) && j->addTo == *found; })) {
        refusal = "A page is being scanned";
        return nullptr;
    }
    std::shared_ptr<OpenDocument> document = *found;
    // Removed before it is finished, so even a failed attempt discards the document and the
    // client's next page opens a new one.
    documents_.erase(found);
    if (!document->writer->Finish() || std::fflush(document->file) != 0) {
        refusal = "Cannot write the document: " + document->writer->Error();
        return nullptr;
    }
    // The file was just written to its end; the router reads it from the start.
    std::rewind(document->file);
    return document;
}

int ScanService::PageCount(const std::string& client) {
    std::lock_guard<std::mutex> lock(mutex_);
    Expire(std::chrono::steady_clock::now());
    for (const auto& document : documents_) {
        if (document->client == client) {
            return static_cast<int>(document->writer->Pages());
        }
    }
    return -1;
}

std::shared_ptr<Job> ScanService::Find(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& job : jobs_) {
        if (job->uuid == uuid) {
            return job;
        }
    }
    return nullptr;
}

// True if the job is known, even if it has already ended; that state is then left alone.
bool ScanService::Cancel(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& job : jobs_) {
        if (job->uuid == uuid) {
            if (Active(*job)) {
                // The flag stops the session, while the state change releases a waiting Append and
                // makes the scanner count as free at once. A new job may then be queued, but it
                // waits until Run is back from Scan.
                job->cancel.store(1);
                SetState(*job, JobState::Canceled, "JobCanceledByUser");
            }
            return true;
        }
    }
    return false;
}

// Checking and marking happen under one lock, so of two clients asking for the same document only
// one gets it. Pages and button scans give Unknown, as they count as being transferred from the
// start.
Fetch ScanService::TakeDocument(const std::string& uuid, std::shared_ptr<Job>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    Expire(std::chrono::steady_clock::now());
    for (const auto& job : jobs_) {
        if (job->uuid != uuid) {
            continue;
        }
        // A flatbed job has one document: once it is handed out, none is left.
        if (!Active(*job) || job->transferStarted) {
            return Fetch::Unknown;
        }
        // The document is streamed once the scan is under way and its first
        // bytes exist: a scan that fails to start leaves no document at all.
        if (job->made == 0 || (!job->imageStarted && !job->scanDone)) {
            return Fetch::NotReady;
        }
        job->transferStarted = true;
        job->reason = "JobScanningAndTransferring";
        out = job;
        return Fetch::Ready;
    }
    return Fetch::Unknown;
}

// True with an empty block means nothing came in time and the caller should ask again; false means
// no more will come, through the end of the document or of the job.
bool ScanService::TakeBytes(Job& job, std::vector<std::uint8_t>& out, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    progress_.wait_for(lock, timeout, [&] { return !job.blocks.empty() || job.scanDone || !Active(job); });
    out.clear();
    // Tested before the blocks, so a canceled job hands out nothing more. The blocks in turn are
    // tested before scanDone, or bytes still waiting when the scan finishes would be lost.
    if (!Active(job)) {
        return false;
    }
    if (!job.blocks.empty()) {
        out = std::move(job.blocks.front());
        job.blocks.pop_front();
        job.buffered -= out.size();
        // Wakes an Append that waits for room.
        progress_.notify_all();
        return true;
    }
    return !job.scanDone;
}

// Stores encoder output for TakeBytes, in pieces when needed: with an empty buffer, 300000 bytes
// fill one block with 262144 and put 37856 in the next. While the buffer is full this blocks the
// worker, and with it the scan. False tells the encoder that the job has ended.
bool ScanService::Append(Job& job, const std::uint8_t* data, std::size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (size > 0) {
        if (job.buffered >= kMaxBuffered) {
            if (!job.waitingSince) {
                // Starts the clock by which Expire gives up on a client that never comes for the
                // document.
                job.waitingSince = std::chrono::steady_clock::now();
            }
            progress_.wait(lock, [&] { return job.buffered < kMaxBuffered || !Active(job); });
            job.waitingSince.reset();
        }
        if (!Active(job)) {
            return false;
        }
        if (job.blocks.empty() || job.blocks.back().size() >= kBlockSize) {
            job.blocks.emplace_back();
            job.blocks.back().reserve(kBlockSize);
        }
        std::vector<std::uint8_t>& block = job.blocks.back();
        // Bounded by the data left, the room in the block and the room in the buffer. Each is
        // above zero here, so every round makes progress, and a block does not outgrow what was
        // reserved for it.
        const std::size_t n = std::min({size, kBlockSize - block.size(), kMaxBuffered - job.buffered});
        block.insert(block.end(), data, data + n);
        data += n;
        size -= n;
        job.buffered += n;
        // Unlike buffered, this total does not shrink when bytes are taken, so it still tells that
        // output has existed.
        job.made += n;
        progress_.notify_all();
    }
    return true;
}

// Called once the response is over. A job canceled or aborted meanwhile keeps its state; only its
// bytes are freed.
void ScanService::TransferEnded(Job& job, bool complete) {
    std::lock_guard<std::mutex> lock(mutex_);
    job.blocks.clear();
    job.buffered = 0;
    if (!Active(job)) {
        return;
    }
    if (complete && job.scanDone) {
        SetState(job, JobState::Completed, "JobCompletedSuccessfully");
    } else {
        // The client went away: the scan stops, the scanner is free again.
        job.cancel.store(1);
        SetState(job, JobState::Aborted, "AbortedBySystem");
        LogLine("job " + job.uuid + ": the client dropped the transfer");
    }
}

bool ScanService::AnyActive() const {
    return std::any_of(jobs_.begin(), jobs_.end(), [&](const auto& j) { return Active(*j); });
}

// The reason is set only for "Down" and "Stopped". An active job wins over the last probe, since
// no probe runs during a scan.
std::string ScanService::ScannerState(std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (AnyActive()) {
        return "Processing";
    }
    if (scanner_ == Scanner::Ready) {
        return "Idle";
    }
    reason = ScannerText(scanner_);
    return scanner_ == Scanner::Missing ? "Down" : "Stopped";
}

const char* ScanService::ScannerText(Scanner scanner) {
    switch (scanner) {
    case Scanner::Ready: return "";
    case Scanner::Missing: return "No scanner is connected";
    case Scanner::Claimed: return "The scanner is in use by another program";
    }
    return "";
}

// Any status other than Ok or Claimed counts as no scanner. The key pointer may be null, as it is
// when no button folder is configured.
ScanService::Scanner ScanService::Probe(std::uint8_t* key) {
    switch (trqhost::ProbeScanner(key)) {
    case trqhost::Status::Ok: return Scanner::Ready;
    case trqhost::Status::Claimed: return Scanner::Claimed;
    default: return Scanner::Missing;
    }
}

std::vector<JobStatus> ScanService::Jobs() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    Expire(now);
    std::vector<JobStatus> list;
    for (const auto& job : jobs_) {
        JobStatus s;
        s.uuid = job->uuid;
        s.state = JobStateName(job->state);
        s.reason = job->reason;
        s.ageSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - job->changed).count();
        // One image counts as made once the scan is done and was not broken off, and as still to
        // transfer until the job itself ends.
        const bool scanned = job->scanDone && job->state != JobState::Aborted && job->state != JobState::Canceled;
        s.imagesCompleted = scanned ? 1 : 0;
        s.imagesToTransfer = scanned && Active(*job) ? 1 : 0;
        s.message = job->failure;
        list.push_back(s);
    }
    return list;
}

bool ScanService::ProgressOf(const std::string& uuid, Progress& progress) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& job : jobs_) {
        if (job->uuid == uuid) {
            progress.state = JobStateName(job->state);
            // The scan's progress callback stores this without the mutex, so it is read as an
            // atomic.
            progress.lines = job->linesDone.load();
            progress.total = job->request.lines;
            progress.bytes = job->made;
            // The same test TakeDocument makes before it hands out the document, so a client can
            // poll for this first. It stays true during the transfer, while ready does not.
            progress.started = Active(*job) && job->made > 0 && (job->imageStarted || job->scanDone);
            progress.ready = Active(*job) && job->scanDone && !job->transferStarted;
            progress.reason = job->failure;
            return true;
        }
    }
    return false;
}

// A second call does no harm, as the destructor makes one too. Aborting the active jobs releases a
// worker that is blocked in Append.
void ScanService::Shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (const auto& job : jobs_) {
            if (Active(*job)) {
                job->cancel.store(1);
                SetState(*job, JobState::Aborted, "AbortedBySystem");
            }
        }
        wake_.notify_all();
    }
    // The mutex is released by now: the worker needs it to see stopping_ and return, so joining
    // under the lock would never end.
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string ScanService::LastButtonScan() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastButtonScan_;
}

// Called from Run with the mutex held. It fills the job itself instead of using Queue, so the
// settings remembered from the last client scan stay as they are.
void ScanService::StartButtonScan() {
    ScanRequest request;
    if (lastRequest_) {
        request = *lastRequest_;
    } else {
        // Without a scan from the page: the whole bed in colour at 300 dpi, as PNG.
        request.format = DocFormat::Png;
        request.width = UsableWidthPixels(request.dpi);
        request.lines = MaxLines(request.dpi);
    }
    std::timespec now{};
    std::timespec_get(&now, TIME_UTC);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const char* extension = request.format == DocFormat::Jpeg ? "jpg" : request.format == DocFormat::Pdf ? "pdf" : "png";
    auto job = std::make_shared<Job>();
    job->uuid = NewUuid();
    job->request = request;
    // The first four digits of the id keep apart two scans started within the same second.
    job->outputPath = config_.buttonFolder + "/scan-" + stamp + "-" + job->uuid.substr(0, 4) + "." + extension;
    job->created = job->changed = std::chrono::steady_clock::now();
    job->transferStarted = true;  // nobody fetches it
    jobs_.push_front(job);
    // No notification is needed: the worker itself is running this and tests pending_ before it
    // waits again.
    pending_ = job;
    LogLine("button pressed: scanning into " + job->outputPath);
}

// The worker's loop, and the place from which scans and all later probes start. Probing and
// scanning therefore never overlap, and neither holds the mutex while the device is in use.
void ScanService::Run() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Wakes once a second to drop documents nobody fetched and, while
            // idle, to see whether a scan could start.
            if (!wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_ || pending_; })) {
                const auto now = std::chrono::steady_clock::now();
                Expire(now);
                // With the button watched, every second: a press waits in the
                // scanner until GetKeyStatus reads it.
                const auto every = config_.buttonFolder.empty() ? kProbeEvery : std::chrono::seconds(1);
                // After a scan the wait counts from the last probe, which may be long ago, so the
                // next idle second can probe at once.
                if (!AnyActive() && now - probed_ >= every) {
                    // Released so that requests are answered while the device is asked. A job may
                    // be queued or the server stopped in that time, which is why both are tested
                    // again before a button scan starts.
                    lock.unlock();
                    std::uint8_t key = 0;
                    const Scanner seen = Probe(config_.buttonFolder.empty() ? nullptr : &key);
                    lock.lock();
                    scanner_ = seen;
                    probed_ = std::chrono::steady_clock::now();
                    if (key != 0 && seen == Scanner::Ready && !AnyActive() && !stopping_) {
                        StartButtonScan();
                    }
                }
                continue;
            }
            // Stopping goes before a pending job, which Shutdown has already aborted.
            if (stopping_) {
                return;
            }
            job = std::move(pending_);
            pending_.reset();
        }
        Scan(job);
    }
}

// Takes a job from claiming the device to its final state, on the worker thread. Only short
// sections hold the mutex, so clients can fetch and cancel meanwhile. The first step that fails
// sets status and the later ones are skipped, but closing the session, discarding the encoder and
// settling the job happen in all cases.
void ScanService::Scan(const std::shared_ptr<Job>& job) {
    const ScanRequest& r = job->request;
    const auto started = std::chrono::steady_clock::now();
    // A button scan is written to a hidden file, renamed once it is whole.
    const std::string partial = job->outputPath.empty() ? "" : job->outputPath + ".part";
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
        partial.empty() ? nullptr : std::fopen(partial.c_str(), "wb"), &std::fclose);
    // Where encoded bytes go: to the file of a button scan or to the buffer for a client. False
    // stops the encoder, which happens when the job has ended, the file could not be opened or a
    // write falls short.
    auto sink = [this, job, &file](const std::uint8_t* data, std::size_t size) {
        if (!job->outputPath.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            job->made += size;
            return file && Active(*job) && std::fwrite(data, 1, size, file.get()) == size;
        }
        return Append(*job, data, size);
    };
    // A page is written into the open document's writer and does not pass through the sink.
    std::unique_ptr<DocumentEncoder> encoder = job->addTo ? CreatePageEncoder(*job->addTo->writer)
                                                          : CreateDocumentEncoder(r.format, config_.jpegQuality, sink);

    // The host session runs the scan sequence; its status says why a scan ended.
    trqhost::Session session;
    session.WatchFlag(&job->cancel);
    session.SetProgress([&job](std::int32_t lines) { job->linesDone.store(lines); });
    trqhost::Status status = trqhost::Status::Ok;
    std::string detail;
    const trqhost::Window window{PixelType(r.mode), r.dpi, r.offsetX, r.offsetY, r.width, r.lines};
    // In this chain the first step that does not give Ok leaves its status behind and stops the
    // rest.
    if (!encoder) {
        status = trqhost::Status::OutputError;
        detail = "this build cannot write " + std::string(DocFormatMime(r.format));
    } else if ((status = session.Claim()) == trqhost::Status::Ok &&
               (status = session.Configure(window)) == trqhost::Status::Ok) {
        const trqhost::Layout& layout = session.layout();
        // The encoder gets the size and resolution the session settled on in Configure, and it is
        // ready before Start sets the scan going.
        if (!encoder->Begin(static_cast<std::uint32_t>(layout.width), static_cast<std::uint32_t>(layout.lines),
                            r.mode, layout.resolution)) {
            status = trqhost::Status::OutputError;
            detail = encoder->Error();
        } else if ((status = session.Start()) == trqhost::Status::Ok) {
            status = session.ReadPage([&](const std::uint8_t* rows, std::int32_t count) {
                if (!encoder->WriteRows(rows, static_cast<std::uint32_t>(count))) {
                    return false;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                // Rows have now come from the scanner, which lets TakeDocument release the
                // document while the scan goes on.
                if (!job->imageStarted) {
                    job->imageStarted = true;
                    progress_.notify_all();
                }
                return true;
            });
            // ReadPage stopped because the encoder refused rows, so the encoder knows the cause.
            // Finish runs only after a whole page, so that a broken one is not closed as if it
            // were complete.
            if (status == trqhost::Status::OutputError) {
                detail = encoder->Error();
            } else if (status == trqhost::Status::Ok && !encoder->Finish()) {
                status = trqhost::Status::OutputError;
                detail = encoder->Error();
            }
        }
        // Without a text from the encoder, the session's own is used for the failure message.
        if (detail.empty()) {
            detail = session.detail();
        }
    }
    const trqhost::Status closed = session.Close();
    encoder.reset();  // a page not ended is abandoned now, before the job ends
    // An error on closing counts only if nothing failed before, so it does not hide the first
    // cause.
    if (status == trqhost::Status::Ok) {
        status = closed;
    }
    // A transfer that stopped taking bytes, or a cancel, ends the scan as an abort.
    const bool canceled = job->cancel.load() != 0;
    // A cancel makes the sink refuse bytes, which looks like an output error; it must not be
    // reported as a failed write.
    if (canceled && status == trqhost::Status::OutputError) {
        status = trqhost::Status::Aborted;
    }
    if (!partial.empty()) {
        // Closing writes out what is still buffered, so its result decides whether the file is
        // whole. The pointer is released first to prevent a second close.
        const bool written = file && std::fclose(file.release()) == 0;
        // The rename stays within one folder, so the final name appears only with a complete file
        // behind it. On any failure the partial file is removed.
        if (status == trqhost::Status::Ok && !(written && std::rename(partial.c_str(), job->outputPath.c_str()) == 0)) {
            status = trqhost::Status::OutputError;
            detail = job->outputPath;
        }
        if (status != trqhost::Status::Ok) {
            std::remove(partial.c_str());
        }
    }
    const bool failed = status != trqhost::Status::Ok && status != trqhost::Status::Aborted;
    const std::string failure = failed ? trqhost::StatusMessage(status, detail) : "";

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string outcome;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status == trqhost::Status::NoScanner || status == trqhost::Status::Claimed) {
            scanner_ = status == trqhost::Status::NoScanner ? Scanner::Missing : Scanner::Claimed;
            probed_ = std::chrono::steady_clock::now();
        } else if (session.delivered() > 0) {
            scanner_ = Scanner::Ready;
        }
        // Only a job still active changes, so one canceled by the user stays Canceled and gets no
        // failure text below.
        if (Active(*job) && (failed || canceled || status == trqhost::Status::Aborted)) {
            SetState(*job, JobState::Aborted, "AbortedBySystem");
        }
        if (failed && job->state == JobState::Aborted) {
            job->failure = failure;
        }
        // From here the time since changed measures how long the document waits for a client.
        job->scanDone = true;
        job->changed = std::chrono::steady_clock::now();
        if (job->addTo) {
            job->addTo->used = job->changed;
        }
        // Pages and button scans have no transfer to wait for, so they complete here. A job for a
        // client stays in Processing until TransferEnded.
        if ((!job->outputPath.empty() || job->addTo) && Active(*job) && !failed) {
            SetState(*job, JobState::Completed, "JobCompletedSuccessfully");
            lastButtonScan_ = job->outputPath.substr(job->outputPath.rfind('/') + 1);
        }
        // Wakes a TakeBytes that waits for more, so that it can see the end without sitting out
        // its timeout.
        progress_.notify_all();
        if (failed) {
            outcome = "failed: " + failure;
        } else if (job->state == JobState::Canceled || job->state == JobState::Aborted) {
            outcome = std::string(job->state == JobState::Canceled ? "canceled" : "aborted") + " after " +
                      std::to_string(session.delivered()) + " of " + std::to_string(r.lines) + " lines";
        } else {
            outcome = "done, " + std::to_string(job->made) + " bytes" +
                      (job->outputPath.empty() ? "" : " in " + job->outputPath);
        }
    }
    char timing[48];
    std::snprintf(timing, sizeof timing, " in %.2f s", seconds);
    LogLine("scan " + job->uuid + ": " + Describe(r) + ": " + outcome + timing);
}
