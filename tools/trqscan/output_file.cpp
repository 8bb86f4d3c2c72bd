/*
 * Writes an image through a stream that the caller fills between Open and Commit. Open picks one
 * of three routes: a duplicate of standard output, an existing device or FIFO opened in place, or
 * a new temporary file beside the target. Commit flushes and closes, and on the temporary route
 * renames; Discard, which the destructor also runs, drops what was not committed. The temporary
 * name is mirrored in a process-wide buffer so that a signal handler can delete the file without
 * the object. For standard output, Open must come before SilenceStandardOutput, or the duplicate
 * would lead to the null device.
 */
#include "output_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace {

// The temporary file's name for the signal handler, which may only unlink.
char g_signalPath[4096];
std::atomic<bool> g_signalPathSet{false};

// The separator stays on the result so that a name can be appended directly: "out/scan.png" gives
// "out/", while "scan.png" gives an empty string, which means the current directory.
std::string DirectoryOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string BaseNameOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int ProcessId() {
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

// Both branches replace an existing target; on Windows plain rename would fail if the target
// exists.
bool RenameOver(const std::string& from, const std::string& to) {
#if defined(_WIN32)
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

}  // namespace

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Open(const std::string& path, std::string& error) {
    if (path.empty()) {
        // A stream of its own on the standard output's file, so that the
        // standard output itself can be silenced (see below).
        std::fflush(stdout);
#if defined(_WIN32)
        const int fd = _dup(_fileno(stdout));
        if (fd >= 0) {
            _setmode(fd, _O_BINARY);
        }
#else
        const int fd = dup(fileno(stdout));
#endif
        // After a successful fdopen the stream owns fd and fclose closes it; after a failed one fd
        // is still ours and has to be closed here.
        file_ = fd < 0 ? nullptr : fdopen(fd, "wb");
        if (file_ == nullptr) {
            error = std::string("cannot write the standard output: ") + std::strerror(errno);
            if (fd >= 0) {
                close(fd);
            }
            return false;
        }
        toStdout_ = true;
        return true;
    }
    path_ = path;
    name_ = path;
    int keptMode = -1;  // a new file: as the umask allows
#if defined(_WIN32)
    (void)keptMode;
#endif
#if !defined(_WIN32)
    // A symbolic link is written through: the image replaces its target, and
    // the link stays. A link to nothing is refused rather than replaced.
    struct stat link;
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* target = realpath(path.c_str(), nullptr);
        if (target == nullptr) {
            error = "cannot write '" + path + "': it is a symbolic link to a file that does not exist";
            return false;
        }
        // The temporary file is created in the target's directory, so the rename stays within one
        // file system. name_ keeps the spelling the user gave.
        path_ = target;
        std::free(target);
    }
    // A device, FIFO or socket is written in place: renaming a file over it
    // would replace the node itself (say /dev/null) with a regular file.
    struct stat target;
    const bool exists = stat(path_.c_str(), &target) == 0;
    if (exists && S_ISREG(target.st_mode)) {
        keptMode = static_cast<int>(target.st_mode & 07777);  // the replaced file's permissions stay
    }
    // A directory is left out here and takes the temporary route, where the rename in Commit fails
    // and reports it.
    if (exists && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode)) {
        // Opening a FIFO waits for a reader; an interrupt ends the wait (EINTR).
        const int fd = open(path_.c_str(), O_WRONLY | O_BINARY);
        file_ = fd < 0 ? nullptr : fdopen(fd, "wb");
        if (file_ == nullptr) {
            error = "cannot write '" + path + "': " + std::strerror(errno);
            if (fd >= 0) {
                close(fd);
            }
            return false;
        }
        direct_ = true;
        return true;
    }
#endif
    // For "out/scan.png", process 4242 and a seed ending in 678901, the first candidate is
    // "out/.scan.png.part-4242-678901"; each further attempt adds one to the last number, modulo
    // 1000000.
    const std::string prefix = DirectoryOf(path_) + "." + BaseNameOf(path_) + ".part-";
    const auto seed = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = prefix + std::to_string(ProcessId()) + "-" +
                                      std::to_string((seed + static_cast<unsigned>(attempt)) % 1000000);
        // O_EXCL makes creation fail if the name is taken, so another file is never opened or
        // truncated; only that failure leads to another attempt.
        const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY, 0666);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            error = "cannot write '" + path + "': " + std::strerror(errno);
            return false;
        }
#if !defined(_WIN32)
        // The umask does not narrow an explicit fchmod: the mode is exactly the old file's.
        if (keptMode >= 0 && fchmod(fd, static_cast<mode_t>(keptMode)) != 0) {
            error = "cannot write '" + path + "': " + std::strerror(errno);
            close(fd);
            std::remove(candidate.c_str());
            return false;
        }
#endif
        file_ = fdopen(fd, "wb");
        if (file_ == nullptr) {
            error = "cannot write '" + path + "': " + std::strerror(errno);
            close(fd);
            std::remove(candidate.c_str());
            return false;
        }
        tempPath_ = candidate;
        // The name is registered only if it fits with its terminating zero, and the flag is raised
        // after the copy so that the handler finds a whole name. The buffer holds one name, that
        // of the latest file registered.
        if (candidate.size() < sizeof g_signalPath) {
            std::memcpy(g_signalPath, candidate.c_str(), candidate.size() + 1);
            g_signalPathSet = true;
        }
        return true;
    }
    error = "cannot write '" + path + "': no free temporary name";
    return false;
}

bool OutputFile::Commit(std::string& error) {
    if (file_ == nullptr) {
        error = "no output open";
        return false;
    }
    if (toStdout_ || direct_) {
        const bool flushed = std::fflush(file_) == 0;
        // A full disk may show up only when buffered data is flushed or the file is closed, so
        // both results count. errno is saved in between because fclose can overwrite it.
        const int flushErrno = errno;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!flushed || !closed) {
            error = (toStdout_ ? std::string("cannot write the standard output")
                               : "cannot write '" + name_ + "'") +
                    ": " + std::strerror(flushed ? errno : flushErrno);
            return false;
        }
        return true;
    }
    const bool flushed = std::fflush(file_) == 0;
    const int flushErrno = errno;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!flushed || !closed) {
        error = "cannot write '" + name_ + "': " + std::strerror(flushed ? errno : flushErrno);
        // file_ is already null, so this only deletes the temporary file and does not close the
        // stream twice.
        Discard();
        return false;
    }
    if (!RenameOver(tempPath_, path_)) {
        error = "cannot write '" + name_ + "': " + std::strerror(errno);
        Discard();
        return false;
    }
    // Until this point the handler may still unlink the old temporary name, which no longer exists
    // after the rename, so the finished image is not affected.
    g_signalPathSet = false;
    tempPath_.clear();
    return true;
}

void OutputFile::Discard() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
    file_ = nullptr;
    if (!tempPath_.empty()) {
        g_signalPathSet = false;
        std::remove(tempPath_.c_str());
        tempPath_.clear();
    }
}

// Uses just the flag, the fixed buffer and unlink, since a handler must not allocate memory or
// touch stdio streams. The result is ignored.
void OutputFile_RemoveFromSignal() {
    if (g_signalPathSet) {
#if defined(_WIN32)
        _unlink(g_signalPath);
#else
        unlink(g_signalPath);
#endif
    }
}

bool SilenceStandardOutput() {
    // Text already buffered must reach the original destination before the descriptor changes
    // underneath the stream.
    std::fflush(stdout);
#if defined(_WIN32)
    const int null = _open("NUL", _O_WRONLY);
    const bool ok = null >= 0 && _dup2(null, _fileno(stdout)) == 0;
#else
    const int null = open("/dev/null", O_WRONLY);
    // dup2 returns the new descriptor on success, whereas the Windows call returns zero, hence the
    // different tests. The stdout stream stays usable and its descriptor now leads to the null
    // device.
    const bool ok = null >= 0 && dup2(null, fileno(stdout)) >= 0;
#endif
    if (null >= 0) {
        close(null);
    }
    return ok;
}
