// The line cache: fixed 1 MB slots in a temporary file, reused oldest first
// once read, with a heap fallback for chunks the file cannot take.
#include "acquisition/line_cache.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "platform/immortal.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

TRQSCAN_IMMORTAL(LineCache, g_lineCache);

namespace {

// Creates (or truncates) the cache file for reading and writing. The name is
// fixed and the directory may be shared: never follow a link, never block on
// a special file, take over only a regular file of our own with one link (a
// hard link elsewhere would be overwritten), and never one that another
// process is using for its scan.
#if defined(_WIN32)
std::FILE* CreateCacheFile(const char* path) {
    // Deleted by the system when its handle closes, also when the process ends
    // in mid-scan; not shared, so a second process cannot truncate it.
    HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE |
                                    FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info) || info.nNumberOfLinks != 1 ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        SetFilePointer(handle, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !SetEndOfFile(handle)) {
        CloseHandle(handle);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "w+b");
    if (!file) {
        _close(fd);
    }
    return file;
}
#else
std::FILE* CreateCacheFile(const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        info.st_nlink != 1 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ftruncate(fd, 0) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "w+b");
    if (!file) {
        close(fd);
    }
    return file;
}
#endif

int SeekTo(std::FILE* file, std::uint32_t offset) {
#if defined(_WIN32)
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

// Writes one chunk into a file slot: the oldest free slot, else a new one.
// Fills the record on success.
int Cache_WriteToFile(LineCache* cache, const std::uint8_t* data, std::uint32_t length,
                      ChunkRecord* record) {
    if (!cache->file) {
        return 0;
    }
    const bool reuse = !cache->freeSlots.Empty();
    std::uint32_t offset = 0;
    if (reuse) {
        offset = cache->freeSlots.Front().offset;
    } else {
        // Offsets are 32-bit: a slot after which the next one could not be
        // addressed is not taken, so offsets never wrap onto a used slot.
        if (cache->nextSlotOffset > std::numeric_limits<std::uint32_t>::max() - cache->slotSize) {
            return 0;
        }
        offset = cache->nextSlotOffset;
    }
    std::clearerr(cache->file);
    if (!SeekTo(cache->file, offset)) {
        return 0;
    }
    std::uint32_t written = 0;
    while (written < length) {
        const std::size_t n = std::fwrite(data + written, 1, length - written, cache->file);
        if (std::ferror(cache->file) || n == 0) {
            return 0;
        }
        written += static_cast<std::uint32_t>(n);
    }
    // A write error that shows only when the stream's buffer goes out must
    // not leave a chunk recorded in the file that is not there.
    if (std::fflush(cache->file) != 0 || std::ferror(cache->file)) {
        return 0;
    }
    record->inFile = 1;
    record->offset = offset;
    record->length = length;
    if (reuse) {
        cache->freeSlots.RemoveFront();
    } else {
        cache->nextSlotOffset += cache->slotSize;
    }
    return 1;
}

int Cache_ReadFromFile(LineCache* cache, const ChunkRecord& record, std::uint8_t* destination) {
    if (!cache->file) {
        return 0;
    }
    std::clearerr(cache->file);
    if (!SeekTo(cache->file, record.offset)) {
        return 0;
    }
    std::uint32_t done = 0;
    while (done < record.length) {
        const std::size_t n = std::fread(destination + done, 1, record.length - done, cache->file);
        if (n == 0 || std::ferror(cache->file)) {
            return 0;
        }
        done += static_cast<std::uint32_t>(n);
    }
    return 1;
}

}  // namespace

int Cache_IsOpen(const LineCache* cache) { return cache->file != nullptr ? 1 : 0; }

int Cache_Open(LineCache* cache, std::uint32_t capacity, const char* fileName) {
    // Opening again starts afresh: nothing of an earlier scan survives.
    if (Cache_IsOpen(cache)) {
        Cache_Close(cache);
    }
    cache->slotSize = capacity;
    cache->file = nullptr;
    cache->nextSlotOffset = 0;
    cache->lock = Platform_CreateMutex();
    if (!cache->lock) {
        return 0;
    }
    cache->pending.Clear();
    cache->freeSlots.Clear();
    cache->path[0] = '\0';
    if (!fileName) {
        return 0;
    }
    std::string directory;
    try {
        directory = Platform_TempDirectory();
    } catch (...) {
        return 0;
    }
    const std::size_t nameLength = std::strlen(fileName);
    if (directory.empty() || directory.size() + nameLength + 1 > kCachePathChars) {
        return 0;
    }
    std::memcpy(cache->path, directory.data(), directory.size());
    std::memcpy(cache->path + directory.size(), fileName, nameLength + 1);
    cache->file = CreateCacheFile(cache->path);
    return cache->file ? 1 : 0;
}

int Cache_Write(LineCache* cache, const std::uint8_t* data, std::uint32_t length) {
    // A chunk larger than a slot would spill into the next slot and overrun
    // the reader's buffer.
    if (!cache->lock || length > cache->slotSize) {
        return 0;
    }
    PlatformMutexGuard guard(cache->lock.get());
    // The queue node comes first, so a stored chunk is never lost for want of it.
    ChunkQueue staged;
    try {
        staged.nodes.emplace_back();
    } catch (...) {
        return 0;
    }
    ChunkRecord& record = staged.Front();
    if (!Cache_WriteToFile(cache, data, length, &record)) {
        record.block.reset(new (std::nothrow) std::uint8_t[length > 0 ? length : 1]);
        if (!record.block) {
            return 0;
        }
        if (length > 0) {
            std::memcpy(record.block.get(), data, length);
        }
        record.inFile = 0;
        record.offset = 0;
        record.length = length;
    }
    staged.MoveFrontTo(cache->pending);
    return 1;
}

int Cache_Read(LineCache* cache, std::uint8_t* destination, std::uint32_t /*length*/,
               std::uint32_t* chunkLength) {
    if (!cache->lock) {
        return 0;
    }
    PlatformMutexGuard guard(cache->lock.get());
    if (cache->pending.Empty()) {
        return 0;
    }
    ChunkRecord& record = cache->pending.Front();
    const std::uint32_t length = record.length;
    if (record.inFile) {
        // On failure the chunk stays first, so the next read tries it again.
        if (!Cache_ReadFromFile(cache, record, destination)) {
            return 0;
        }
        cache->pending.MoveFrontTo(cache->freeSlots);
    } else {
        if (length > 0) {
            std::memcpy(destination, record.block.get(), length);
        }
        cache->pending.RemoveFront();
    }
    if (chunkLength) {
        *chunkLength = length;
    }
    return 1;
}

int Cache_Close(LineCache* cache) {
    cache->pending.Clear();
    cache->freeSlots.Clear();
    if (cache->file) {
        // The name goes first, while the file is still ours (on Windows the
        // system deletes it as the handle closes).
#if !defined(_WIN32)
        std::remove(cache->path);
#endif
        std::fclose(cache->file);
        cache->file = nullptr;
        cache->nextSlotOffset = 0;
    }
    cache->lock.reset();
    return 1;
}
