// The scan jobs of the server: one scan at a time, run on a thread of its own,
// and the document it makes, kept for the client that fetches it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scan_settings.h"

enum class JobState { Processing, Completed, Canceled, Aborted };

class DocumentWriter;
// A client's multi-page PDF, kept in a temporary file while pages are added.
struct OpenDocument {
    std::string client;
    std::FILE* file = nullptr;
    std::unique_ptr<DocumentWriter> writer;
    std::chrono::steady_clock::time_point used;
    ~OpenDocument();
};

struct Job {
    std::string uuid;
    ScanRequest request;
    std::chrono::steady_clock::time_point created;
    // Guarded by the service's mutex.
    JobState state = JobState::Processing;
    std::string reason = "JobScanning";
    std::chrono::steady_clock::time_point changed;
    // The encoded bytes made and not yet handed to the transfer, in blocks:
    // sent bytes are released, and a scan waits while too many are waiting.
    std::deque<std::vector<std::uint8_t>> blocks;
    std::size_t buffered = 0;  // bytes in blocks
    std::size_t made = 0;      // bytes of the document so far
    std::optional<std::chrono::steady_clock::time_point> waitingSince;  // the scan waits for the client
    std::string outputPath;              // a button scan: saved here, not fetched
    std::shared_ptr<OpenDocument> addTo;  // a page of a client's document
    bool imageStarted = false;           // the scanner delivered rows into the document
    bool scanDone = false;               // the scan ended and the document is whole
    std::string failure;                 // why the scan failed, in plain words
    bool transferStarted = false;        // NextDocument has handed out the document
    std::atomic<std::int32_t> linesDone{0};
    std::atomic<int> cancel{0};  // non-zero: stop the scan
};

// What NextDocument finds.
enum class Fetch { Unknown, NotReady, Ready };

class ScanService {
public:
    struct Config {
        int jpegQuality = 85;
        std::chrono::seconds abandonAfter{300};  // a document nobody fetches
        std::chrono::seconds keepFinished{300};  // finished jobs stay listed
        // Where a press of the scanner's button saves a scan; empty: the button is not watched.
        std::string buttonFolder;
    };
    explicit ScanService(Config config);
    ~ScanService();
    ScanService(const ScanService&) = delete;
    ScanService& operator=(const ScanService&) = delete;

    // A new job, or nullptr with the reason while no scan can start: another
    // job is active, no scanner is connected or another program has it.
    std::shared_ptr<Job> Submit(const ScanRequest& request, std::string& refusal);
    std::shared_ptr<Job> Find(const std::string& uuid);
    // Marks the job Canceled (a DELETE) when it is still active; false for an unknown job.
    bool Cancel(const std::string& uuid);
    // NextDocument: Ready hands the document to this caller alone.
    Fetch TakeDocument(const std::string& uuid, std::shared_ptr<Job>& job);
    // Waits up to the timeout for the next block of the document and hands it
    // over (out stays empty when none came in time). false once no more will
    // come: the document is whole, or the job ended.
    bool TakeBytes(Job& job, std::vector<std::uint8_t>& out, std::chrono::milliseconds timeout);
    // The transfer of the document ended: sent whole, or the client went away.
    void TransferEnded(Job& job, bool complete);

    // eSCL's scanner state: Idle only when a scan can start; with the reason
    // when it cannot.
    std::string ScannerState(std::string& reason);
    std::vector<JobStatus> Jobs();
    // A page scanned into the client's open PDF (opened by its first page).
    std::shared_ptr<Job> SubmitPage(const ScanRequest& request, const std::string& client, std::string& refusal);
    // The client's document, ended and taken from the service (nullptr when
    // it has none, or no page, or a page is being scanned into it): the file
    // holds the PDF, read from its start.
    std::shared_ptr<OpenDocument> FinishDocument(const std::string& client, std::string& refusal);
    // Pages in the client's open document; -1 without one.
    int PageCount(const std::string& client);
    // The file name of the last scan the button saved, or "".
    std::string LastButtonScan();
    // Stops the scan in progress, parks the carriage and ends the thread.
    void Shutdown();

    struct Progress {
        std::string state;
        std::int32_t lines = 0;
        std::int32_t total = 0;
        std::size_t bytes = 0;
        bool started = false;  // NextDocument can be fetched: the first bytes exist
        bool ready = false;  // the document is whole and waits to be fetched
        std::string reason;  // why the job failed
    };
    bool ProgressOf(const std::string& uuid, Progress& progress);

private:
    enum class Scanner { Ready, Missing, Claimed };
    // Whether a scan could start now: claims the scanner and opens it for a
    // moment, as a scan would.
    static Scanner Probe(std::uint8_t* key = nullptr);
    // A press of the button while idle: a scan with the page's last settings, into the folder.
    void StartButtonScan();
    static const char* ScannerText(Scanner scanner);
    bool AnyActive() const;
    // The checks of a new job; "" when it can start.
    std::string Refusal() const;
    std::shared_ptr<Job> Queue(const ScanRequest& request);
    // Adds encoded bytes to the job's document, waiting while the transfer is behind.
    bool Append(Job& job, const std::uint8_t* data, std::size_t size);
    void Run();
    void Scan(const std::shared_ptr<Job>& job);
    void Expire(std::chrono::steady_clock::time_point now);
    void SetState(Job& job, JobState state, const char* reason);
    bool Active(const Job& job) const;

    Config config_;
    std::mutex mutex_;
    std::condition_variable wake_;      // the scan thread waits for a job
    std::condition_variable progress_;  // transfers wait for bytes
    std::deque<std::shared_ptr<Job>> jobs_;  // newest first
    std::shared_ptr<Job> pending_;
    bool stopping_ = false;
    Scanner scanner_ = Scanner::Ready;  // as last seen by a probe or a scan
    std::chrono::steady_clock::time_point probed_;
    std::optional<ScanRequest> lastRequest_;  // the last scan asked for, not a preview
    std::string lastButtonScan_;
    std::vector<std::shared_ptr<OpenDocument>> documents_;  // one per client at most
    std::thread thread_;
};

const char* JobStateName(JobState state);
