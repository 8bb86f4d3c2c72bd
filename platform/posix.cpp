// POSIX implementation of the operating-system layer.
#include "platform/platform.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// The lock name made into a file name in a fixed system-wide directory.
std::string LockFilePath(const char* name) {
    std::string file;
    for (const char* c = name; *c; ++c) {
        file += (*c == '\\' || *c == '/') ? '_' : *c;
    }
    return "/tmp/" + file + ".lock";
}

// A descriptor of the lock file, or -1. Only a regular file is accepted, and
// O_NONBLOCK keeps a FIFO planted at the path from blocking the open.
int OpenExistingLockFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int OpenLockFile(const std::string& path) {
    // Open first without O_CREAT so a lock file made by another user in the
    // sticky /tmp can still be opened (protected_regular refuses O_CREAT there).
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = OpenExistingLockFile(path);
        if (fd >= 0 || errno != ENOENT) {
            return fd;
        }
        fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0644);
        if (fd >= 0) {
            // The file outlives this process and is shared by every user:
            // its mode must not depend on the creator's umask.
            fchmod(fd, 0644);
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

}  // namespace

int Platform_AcquireNamedLock(const char* name, PlatformNamedLock* lock) {
    const int fd = OpenLockFile(LockFilePath(name));
    if (fd < 0) {
        return 0;
    }
    // flock belongs to the open file description, so a second descriptor of
    // the same process sees the lock held as well.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return 0;
    }
    lock->handle = fd;
    return 1;
}

void Platform_ReleaseNamedLock(PlatformNamedLock* lock) {
    if (lock->handle >= 0) {
        flock(static_cast<int>(lock->handle), LOCK_UN);
        close(static_cast<int>(lock->handle));
        lock->handle = -1;
    }
}

void Platform_NativeSleepMs(std::uint32_t milliseconds) {
    timespec ts{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::uint64_t Platform_NativeClockMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

void Platform_NativeBusyWaitMicroseconds(double microseconds) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const double endNs = static_cast<double>(start.tv_sec) * 1e9 +
                         static_cast<double>(start.tv_nsec) + microseconds * 1000.0;
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec) >= endNs) {
            return;
        }
    }
}

std::vector<std::string> Platform_ConfigFiles() {
    std::vector<std::string> files;
    std::string base = Platform_GetEnv("XDG_CONFIG_HOME");
    if (base.empty()) {
        const std::string home = Platform_GetEnv("HOME");
        if (!home.empty()) {
            base = home + "/.config";
        }
    }
    if (!base.empty()) {
        files.push_back(base + "/trqscan/trqscan.conf");
    }
    files.push_back("/etc/trqscan.conf");
    return files;
}

std::string Platform_TempDirectory() {
    std::string dir = Platform_GetEnv("TMPDIR");
    if (dir.empty()) {
        dir = "/tmp";
    }
    if (dir.back() != '/') {
        dir += '/';
    }
    return dir;
}
