// A scan: sane_start claims the scanner, describes the scan and starts it
// through the host session; a reader thread then takes the lines from the
// session and writes them into a pipe, from which sane_read hands out any
// number of bytes (the pipe's read end is the select fd). The abort flag is
// answered by the session's progress function; whoever calls next collects
// the reader.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "backend.h"
#include "device_choice.h"

namespace trqsane {

std::atomic<int> g_abort{0};

namespace {

// Writes all of data into the pipe; false when the reader should stop.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        if (g_abort.load() != 0) {
            return false;
        }
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::uint32_t Sample(const std::uint8_t* row, std::size_t index, int depth) {
    if (depth == 8) {
        return row[index];
    }
    return row[2 * index] | (static_cast<std::uint32_t>(row[2 * index + 1]) << 8);
}

void PutSample(std::uint8_t* row, std::size_t index, int depth, std::uint32_t value) {
    if (depth == 8) {
        row[index] = static_cast<std::uint8_t>(value);
        return;
    }
    const auto sample = static_cast<std::uint16_t>(value);
    std::memcpy(row + 2 * index, &sample, sizeof sample);  // host byte order
}

// Averages the preview's source lines down: each output pixel is the mean of
// the source pixels its box covers.
class Downsampler {
public:
    explicit Downsampler(const Plan& plan)
        : plan_(plan),
          sums_(plan.preview ? static_cast<std::size_t>(plan.outWidth) * plan.channels : 0, 0),
          out_(plan.preview ? static_cast<std::size_t>(plan.OutBytesPerLine()) : 0) {}

    // Adds one source line; returns the finished output line, or nullptr.
    const std::uint8_t* Add(const std::uint8_t* line) {
        const int ch = plan_.channels;
        const std::int32_t width = plan_.window.width;
        for (std::int32_t x = 0; x < plan_.outWidth; ++x) {
            const std::int32_t from = SourceStart(x, width, plan_.outWidth);
            const std::int32_t to = SourceStart(x + 1, width, plan_.outWidth);
            for (int c = 0; c < ch; ++c) {
                std::uint64_t sum = 0;
                for (std::int32_t s = from; s < to; ++s) {
                    sum += Sample(line, static_cast<std::size_t>(s) * ch + c, plan_.depth);
                }
                sums_[static_cast<std::size_t>(x) * ch + c] += sum;
            }
        }
        ++sourceLine_;
        if (sourceLine_ < SourceStart(outLine_ + 1, plan_.window.lines, plan_.outLines)) {
            return nullptr;
        }
        const std::int32_t rows = sourceLine_ - SourceStart(outLine_, plan_.window.lines, plan_.outLines);
        for (std::int32_t x = 0; x < plan_.outWidth; ++x) {
            const std::int32_t cols =
                SourceStart(x + 1, width, plan_.outWidth) - SourceStart(x, width, plan_.outWidth);
            const std::uint64_t count = static_cast<std::uint64_t>(rows) * cols;
            for (int c = 0; c < ch; ++c) {
                const std::size_t i = static_cast<std::size_t>(x) * ch + c;
                PutSample(out_.data(), i, plan_.depth, static_cast<std::uint32_t>((sums_[i] + count / 2) / count));
                sums_[i] = 0;
            }
        }
        ++outLine_;
        return out_.data();
    }

private:
    static std::int32_t SourceStart(std::int32_t index, std::int32_t source, std::int32_t out) {
        return static_cast<std::int32_t>(static_cast<std::int64_t>(index) * source / out);
    }

    Plan plan_;
    std::vector<std::uint64_t> sums_;
    std::vector<std::uint8_t> out_;
    std::int32_t sourceLine_ = 0;
    std::int32_t outLine_ = 0;
};

// Writes rows to the pipe as SANE wants them: 16-bit samples come low byte
// first and go out in host order.
bool WriteRows(int fd, const std::uint8_t* rows, std::size_t bytes, int depth) {
    if constexpr (std::endian::native == std::endian::big) {
        if (depth == 16) {
            std::vector<std::uint8_t> swapped(rows, rows + bytes);
            for (std::size_t i = 0; i + 1 < bytes; i += 2) {
                std::swap(swapped[i], swapped[i + 1]);
            }
            return WriteAll(fd, swapped.data(), bytes);
        }
    }
    return WriteAll(fd, rows, bytes);
}

// The reader thread: every line of the page into the pipe, then the scan's end.
void ReaderMain(Handle* handle) {
    const Plan plan = handle->plan;
    trqhost::Session& session = *handle->session;
    const std::int32_t bytesPerLine = session.layout().bytesPerLine;
    Downsampler downsampler(plan);
    const int fd = handle->writeFd;
    const trqhost::Status read = session.ReadPage([&](const std::uint8_t* rows, std::int32_t count) {
        if (!plan.preview) {
            return WriteRows(fd, rows, static_cast<std::size_t>(count) * bytesPerLine, plan.depth);
        }
        for (std::int32_t i = 0; i < count; ++i) {
            const std::uint8_t* out = downsampler.Add(rows + static_cast<std::size_t>(i) * bytesPerLine);
            if (out != nullptr && !WriteAll(fd, out, static_cast<std::size_t>(plan.OutBytesPerLine()))) {
                return false;
            }
        }
        return true;
    });
    Outcome outcome = Outcome::Done;
    switch (read) {
    case trqhost::Status::Ok: break;
    case trqhost::Status::Aborted:
    case trqhost::Status::OutputError:  // cancelled, or the read end is gone
        outcome = Outcome::Cancelled;
        break;
    default:
        LogStatus(read, session.detail());
        outcome = Outcome::Failed;
        break;
    }
    if (const trqhost::Status closed = session.Close(); closed != trqhost::Status::Ok) {
        LogStatus(closed);
        outcome = Outcome::Failed;
    }
    handle->outcome.store(outcome);
    close(fd);
}

// The library prints a set-up line on standard output at every scan's set-up,
// which would land in an image a frontend writes there. Unless the user chose
// where it goes (TRQSCAN_SETUP_LINE or the configuration's setup_line),
// standard output points at the null
// device while the scan starts; the environment is left alone.
class QuietStandardOutput {
public:
    QuietStandardOutput() {
        const std::string choice = trqhost::SetupLineSetting();
        if (choice == "off" || choice == "stderr") {
            return;
        }
        std::fflush(stdout);
        saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
            if (saved_ >= 0) {
                close(saved_);
            }
            saved_ = -1;
        }
        if (null >= 0) {
            close(null);
        }
    }
    ~QuietStandardOutput() {
        if (saved_ < 0) {
            return;
        }
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietStandardOutput(const QuietStandardOutput&) = delete;
    QuietStandardOutput& operator=(const QuietStandardOutput&) = delete;

private:
    int saved_ = -1;
};

SANE_Status SaneStatusFor(trqhost::Status status) {
    switch (status) {
    case trqhost::Status::Ok: return SANE_STATUS_GOOD;
    case trqhost::Status::Claimed: return SANE_STATUS_DEVICE_BUSY;
    case trqhost::Status::Refused: return SANE_STATUS_INVAL;
    case trqhost::Status::Aborted: return SANE_STATUS_CANCELLED;
    default: return SANE_STATUS_IO_ERROR;
    }
}

}  // namespace

SANE_Status StartScan(Handle* handle, const Plan& plan) {
    g_abort.store(0);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return SANE_STATUS_NO_MEM;
    }
    auto session = std::make_unique<trqhost::Session>();
    session->WatchFlag(&g_abort);
    trqhost::Status status = session->Claim(false);
    if (status == trqhost::Status::Ok) {
        status = session->Configure(plan.window);
    }
    if (status == trqhost::Status::Ok && session->layout().bytesPerLine != plan.SourceBytesPerLine()) {
        status = trqhost::Status::Unexpected;
    }
    if (status == trqhost::Status::Ok) {
        QuietStandardOutput quiet;
        status = session->Start();
    }
    if (status != trqhost::Status::Ok) {
        session->Close();  // parks a carriage that moved, releases the claim
        close(fds[0]);
        close(fds[1]);
        if (status != trqhost::Status::Aborted) {
            LogStatus(status, session->detail());
        }
        return SaneStatusFor(status);
    }
    handle->plan = plan;
    handle->params = ParametersOf(plan);
    handle->readFd = fds[0];
    handle->writeFd = fds[1];
    handle->outcome.store(Outcome::Running);
    handle->session = std::move(session);
    try {
        handle->reader = std::thread(ReaderMain, handle);
    } catch (...) {
        handle->session.reset();
        close(fds[0]);
        close(fds[1]);
        handle->readFd = handle->writeFd = -1;
        return SANE_STATUS_NO_MEM;
    }
    handle->active = true;
    return SANE_STATUS_GOOD;
}

Outcome Collect(Handle* handle, bool cancel) {
    std::lock_guard<std::mutex> lock(handle->scanMutex);
    if (!handle->active) {
        return handle->outcome.load() == Outcome::Running ? Outcome::Done : handle->outcome.load();
    }
    if (cancel) {
        g_abort.store(1);
    }
    // Drained, so that a reader blocked on a full pipe can finish.
    const int flags = fcntl(handle->readFd, F_GETFL);
    fcntl(handle->readFd, F_SETFL, flags & ~O_NONBLOCK);
    std::uint8_t sink[65536];
    for (;;) {
        const ssize_t n = read(handle->readFd, sink, sizeof sink);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            break;
        }
    }
    handle->reader.join();
    handle->session.reset();
    close(handle->readFd);
    handle->readFd = -1;
    handle->writeFd = -1;
    handle->active = false;
    return handle->outcome.load();
}

SANE_Status StatusOf(Outcome outcome) {
    switch (outcome) {
    case Outcome::Done: return SANE_STATUS_EOF;
    case Outcome::Cancelled: return SANE_STATUS_CANCELLED;
    case Outcome::Failed:
    case Outcome::Running: break;
    }
    return SANE_STATUS_IO_ERROR;
}

}  // namespace trqsane
