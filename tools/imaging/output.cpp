/*
 * Implements the three places a writer's bytes can go: a stdio stream, a vector and a callback.
 * Writes only append, and each output reports a refused write as false. The stream and the vector
 * note where they stood at construction, so Truncate can undo a writer's output without touching
 * what was there before.
 */
#include "output.h"

#include <cerrno>
#include <cstring>
#include <utility>

#if !defined(_WIN32)
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace {

// Uses the stream without closing it; the caller keeps the FILE.
class StreamOutput final : public Output {
public:
    explicit StreamOutput(std::FILE* file) : file_(file) {
#if !defined(_WIN32)
        start_ = ftello(file);  // -1 on a pipe, which cannot be cut back
#endif
    }
    bool Write(const std::uint8_t* data, std::size_t size, std::string& error) override {
        if (size != 0 && std::fwrite(data, 1, size, file_) != size) {
            error = std::strerror(errno);
            return false;
        }
        return true;
    }
    std::FILE* File() override { return file_; }
    bool Flush(std::string& error) override {
        if (std::fflush(file_) != 0) {
            error = std::strerror(errno);
            return false;
        }
        return true;
    }
    bool Truncate([[maybe_unused]] std::uint64_t size) override {
#if defined(_WIN32)
        return false;
#else
        if (start_ < 0) {
            return false;
        }
        // With start_ 100 and size 50 the file is cut at byte 150.
        const auto end = static_cast<off_t>(start_ + static_cast<off_t>(size));
        // What a failed write left in the stream's buffer goes; the bytes
        // before the cut must all be in the file already.
        if (std::fflush(file_) != 0) {
            __fpurge(file_);
        }
        struct stat status = {};
        // A file shorter than end is refused, since ftruncate would pad it with zeros. The seek
        // puts the next write at the cut.
        if (fstat(fileno(file_), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < end ||
            ftruncate(fileno(file_), end) != 0 || fseeko(file_, end, SEEK_SET) != 0) {
            return false;
        }
        // The error flag of the write being undone would otherwise stay set on the stream.
        std::clearerr(file_);
        return true;
#endif
    }

private:
    std::FILE* file_;
#if !defined(_WIN32)
    off_t start_ = -1;
#endif
};

// Holds a reference, so the vector must outlive the output.
class VectorOutput final : public Output {
public:
    explicit VectorOutput(std::vector<std::uint8_t>& out) : out_(out), start_(out.size()) {}
    bool Write(const std::uint8_t* data, std::size_t size, std::string&) override {
        out_.insert(out_.end(), data, data + size);
        return true;
    }
    bool Truncate(std::uint64_t size) override {
        // Compares by subtraction so that a huge size cannot overflow. With 10 bytes there at the
        // start and 30 now, up to 20 can be kept; Truncate(5) leaves 15.
        if (size > out_.size() - start_) {
            return false;
        }
        out_.resize(start_ + static_cast<std::size_t>(size));
        return true;
    }

private:
    std::vector<std::uint8_t>& out_;
    std::size_t start_;
};

// Bytes given to the sink cannot be recalled, so Truncate keeps the base class's false.
class CallbackOutput final : public Output {
public:
    explicit CallbackOutput(ByteSink sink) : sink_(std::move(sink)) {}
    bool Write(const std::uint8_t* data, std::size_t size, std::string& error) override {
        if (size != 0 && !sink_(data, size)) {
            error = "the receiver of the image stopped";
            return false;
        }
        return true;
    }

private:
    ByteSink sink_;
};

}  // namespace

std::unique_ptr<Output> FileOutput(std::FILE* file) { return std::make_unique<StreamOutput>(file); }
std::unique_ptr<Output> BufferOutput(std::vector<std::uint8_t>& out) {
    return std::make_unique<VectorOutput>(out);
}
std::unique_ptr<Output> SinkOutput(ByteSink sink) { return std::make_unique<CallbackOutput>(std::move(sink)); }
