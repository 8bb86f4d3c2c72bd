// The line cache: file slots and their reuse, the heap fallback, order,
// reads that never wait, and the life of the temporary file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "acquisition/line_cache.h"
#include "platform/platform.h"
#include "support/scratch_temp_dir.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// One mebibyte, 1024 * 1024 bytes: the slot size Open() uses unless a test passes a smaller one.
constexpr std::uint32_t kSlot = 1048576;

// Builds test bytes that depend on position and seed, so a chunk from the wrong slot or shifted by
// some bytes does not compare equal. The i >> 8 term is needed because i * 7 alone repeats after
// 256 bytes (7 * 256 = 1792, which is 0 modulo 256). With seed 1, byte 0 is 1 and byte 256 is 2.
std::vector<std::uint8_t> Pattern(std::uint32_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::uint32_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7u + (i >> 8));
    }
    return bytes;
}

class LineCacheTest : public ::testing::Test {
protected:
    void SetUp() override { dir = Test_UseScratchTempDir("cache"); }
    // The cache is closed before its directory goes, because Windows does not delete a file that
    // is still open. The error_code overload keeps a failed removal from throwing out of the
    // teardown.
    void TearDown() override {
        Cache_Close(&cache);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    void Open(std::uint32_t capacity = kSlot) {
        ASSERT_EQ(Cache_Open(&cache, capacity, kCacheFileName), 1);
    }
    void Write(const std::vector<std::uint8_t>& chunk) {
        ASSERT_EQ(Cache_Write(&cache, chunk.data(), static_cast<std::uint32_t>(chunk.size())), 1);
    }
    // Reads the oldest chunk and checks it is exactly `expected`.
    void ExpectNext(const std::vector<std::uint8_t>& expected) {
        std::vector<std::uint8_t> out(kSlot, 0xEE);
        std::uint32_t length = 0;
        ASSERT_EQ(Cache_Read(&cache, out.data(), kSlot, &length), 1);
        ASSERT_EQ(length, expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
    }
    // Shows order and placement in one list: a file chunk appears as its slot offset, a heap chunk
    // as 0xFFFFFFFF. That marker cannot be mistaken for a slot, since slot offsets here are
    // multiples of kSlot.
    std::vector<std::uint32_t> PendingOffsets() const {
        std::vector<std::uint32_t> offsets;
        for (const auto& r : cache.pending.nodes) {
            offsets.push_back(r.inFile ? r.offset : 0xFFFFFFFFu);
        }
        return offsets;
    }
    std::uintmax_t FileSize() {
        // Bytes still in the stdio buffer are not part of the size the file system reports, so
        // they are flushed first. The cache must be open.
        std::fflush(cache.file);
        return fs::file_size(fs::path(cache.path));
    }

    fs::path dir;
    LineCache cache;
};

TEST_F(LineCacheTest, PathIsTemporaryDirectoryAndFileName) {
    Open();
    EXPECT_EQ(fs::path(cache.path), dir / kCacheFileName);
    EXPECT_TRUE(fs::exists(dir / kCacheFileName));
    EXPECT_EQ(cache.slotSize, kSlot);
    EXPECT_EQ(cache.nextSlotOffset, 0u);
}

TEST_F(LineCacheTest, ChunksTakeWholeSlotsAndAFreedSlotIsReusedFirst) {
    Open();
    const auto a = Pattern(23328, 1), b = Pattern(23328, 2), c = Pattern(kSlot, 3),
               d = Pattern(500, 4), e = Pattern(23328, 5);
    Write(a);
    EXPECT_EQ(cache.nextSlotOffset, kSlot);  // a short chunk still takes a whole slot
    Write(b);
    Write(c);
    EXPECT_EQ(PendingOffsets(), (std::vector<std::uint32_t>{0, kSlot, 2 * kSlot}));
    // Chunk c fills the third slot to its last byte, so the file ends at 3 * 1048576 = 3145728
    // even though a and b are short.
    EXPECT_EQ(FileSize(), 3u * kSlot);

    ExpectNext(a);
    Write(d);  // lands in the slot the read freed
    EXPECT_EQ(PendingOffsets(), (std::vector<std::uint32_t>{kSlot, 2 * kSlot, 0}));
    // The high-water mark stays put when a freed slot is reused; it moves only for a new slot at
    // the end.
    EXPECT_EQ(cache.nextSlotOffset, 3 * kSlot);
    EXPECT_TRUE(cache.freeSlots.Empty());
    EXPECT_EQ(FileSize(), 3u * kSlot);

    ExpectNext(b);
    ExpectNext(c);
    Write(e);  // oldest freed slot first: b's
    EXPECT_EQ(PendingOffsets(), (std::vector<std::uint32_t>{0, kSlot}));
    // c's slot was freed after b's, so it is the one still waiting.
    ASSERT_EQ(cache.freeSlots.Count(), 1u);
    EXPECT_EQ(cache.freeSlots.Front().offset, 2 * kSlot);
    ExpectNext(d);
    ExpectNext(e);
    EXPECT_EQ(FileSize(), 3u * kSlot);
}

TEST_F(LineCacheTest, ReadOfEmptyCacheReturnsAtOnceAndAShortReadTakesTheWholeChunk) {
    Open();
    std::vector<std::uint8_t> out(kSlot, 0xEE);
    // 77 is a marker: an empty read must leave both the length and the buffer untouched.
    std::uint32_t length = 77;
    EXPECT_EQ(Cache_Read(&cache, out.data(), kSlot, &length), 0);
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(out, std::vector<std::uint8_t>(kSlot, 0xEE));

    const auto chunk = Pattern(3000, 9);
    Write(chunk);
    // The 10 does not limit the copy: the whole 3000-byte chunk arrives, so a caller's buffer must
    // have room for a full chunk whatever it asks for. The length pointer may be null. Byte 3000
    // still holding 0xEE shows that the copy ends with the chunk.
    ASSERT_EQ(Cache_Read(&cache, out.data(), 10, nullptr), 1);
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), out.begin()));
    EXPECT_EQ(out[3000], 0xEE);
    EXPECT_TRUE(cache.pending.Empty());
    // Nothing of the chunk is kept for a second read, although only 10 bytes were asked for.
    EXPECT_EQ(Cache_Read(&cache, out.data(), kSlot, nullptr), 0);
}

TEST_F(LineCacheTest, HeapChunksMixWithFileChunksInOrder) {
    Open();
    const auto a = Pattern(23328, 11), b = Pattern(23328, 12), c = Pattern(400, 13),
               d = Pattern(23328, 14);
    Write(a);
    // Swap in a read-only stream (the cache file itself is not shared): file
    // writes now fail.
    std::FILE* writable = cache.file;
    const fs::path other = dir / "read-only";
    // The file has to exist before it can be opened with "rb".
    std::fclose(std::fopen(other.string().c_str(), "wb"));
    std::FILE* readOnly = std::fopen(other.string().c_str(), "rb");
    ASSERT_NE(readOnly, nullptr);
    cache.file = readOnly;
    Write(b);
    Write(c);
    EXPECT_EQ(cache.nextSlotOffset, kSlot);  // failed new slots are not counted
    cache.file = writable;
    std::fclose(readOnly);
    // The cache's own stream is back by now, so d goes to the file again. It gets offset kSlot,
    // directly after a, because the failed writes of b and c took no slot. Reading a and d also
    // needs this stream, since their bytes lie in that file.
    Write(d);
    EXPECT_EQ(PendingOffsets(), (std::vector<std::uint32_t>{0, 0xFFFFFFFFu, 0xFFFFFFFFu, kSlot}));
    ExpectNext(a);
    ExpectNext(b);
    ExpectNext(c);
    ExpectNext(d);
}

TEST_F(LineCacheTest, RefusesChunksBeyondASlotAndSlotsBeyondThirtyTwoBits) {
    Open(16);
    const auto big = Pattern(17, 1);
    // A chunk larger than a slot is refused outright; the heap fallback is not used for it.
    EXPECT_EQ(Cache_Write(&cache, big.data(), 17), 0);
    EXPECT_TRUE(cache.pending.Empty());

    // The slot after this one could not be addressed: the chunk goes to the heap.
    cache.nextSlotOffset = 0xFFFFFFF0u;
    const auto chunk = Pattern(16, 2);
    // 0xFFFFFFF0 + 16 is 0x100000000, which wraps to 0 in 32 bits, so an advanced offset would
    // point back at the first slot.
    Write(chunk);
    EXPECT_EQ(cache.pending.Front().inFile, 0);
    EXPECT_EQ(cache.nextSlotOffset, 0xFFFFFFF0u);
    std::vector<std::uint8_t> out(16);
    ASSERT_EQ(Cache_Read(&cache, out.data(), 16, nullptr), 1);
    EXPECT_EQ(out, chunk);
}

TEST_F(LineCacheTest, CloseDeletesTheFileAndIsSafeTwiceOrUnopened) {
    // A default-constructed cache must already be in a state that Cache_Close accepts.
    LineCache never;
    EXPECT_EQ(Cache_Close(&never), 1);

    Open();
    // Two chunks stay unread, so the close has pending entries to drop.
    Write(Pattern(100, 1));
    Write(Pattern(100, 2));
    // Copied so that the later check does not depend on what the close leaves in cache.path.
    const fs::path file = cache.path;
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(Cache_Close(&cache), 1);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(Cache_IsOpen(&cache), 0);
    EXPECT_EQ(cache.nextSlotOffset, 0u);
    EXPECT_TRUE(cache.pending.Empty());
    EXPECT_EQ(Cache_Close(&cache), 1);

    std::vector<std::uint8_t> out(kSlot);
    EXPECT_EQ(Cache_Read(&cache, out.data(), kSlot, nullptr), 0);
    EXPECT_EQ(Cache_Write(&cache, out.data(), 10), 0);
}

TEST_F(LineCacheTest, OpenAgainTruncatesAndStartsEmpty) {
    Open();
    Write(Pattern(5000, 1));
    // There is no close in between: the same LineCache may reopen its own file, while a second
    // LineCache is refused it.
    ASSERT_EQ(Cache_Open(&cache, kSlot, kCacheFileName), 1);
    EXPECT_TRUE(cache.pending.Empty());
    EXPECT_EQ(FileSize(), 0u);
    std::vector<std::uint8_t> out(kSlot);
    EXPECT_EQ(Cache_Read(&cache, out.data(), kSlot, nullptr), 0);
}

TEST_F(LineCacheTest, PathMustFitTwoHundredSixtyCharacters) {
    // The directory ends in a separator; the terminator makes the 260th character.
    const std::size_t dirChars = Platform_TempDirectory().size();
    // The subtractions below are unsigned and would wrap for a longer directory. With 40 directory
    // characters, fits has 219 and makes a path of 259, which the terminator brings to 260;
    // tooLong has 220 and needs 261.
    ASSERT_LT(dirChars, 200u);
    const std::string fits(259 - dirChars, 'n');
    const std::string tooLong(260 - dirChars, 'n');
    EXPECT_EQ(Cache_Open(&cache, kSlot, tooLong.c_str()), 0);
    EXPECT_EQ(Cache_IsOpen(&cache), 0);
    EXPECT_EQ(Cache_Open(&cache, kSlot, fits.c_str()), 1);
    EXPECT_EQ(std::string(cache.path).size(), 259u);
}

// A hard link planted at the cache's path would have another file truncated
// and overwritten; a cache file another scan is using would lose its chunks.
TEST_F(LineCacheTest, RefusesAHardLinkAndAFileInUse) {
    const fs::path target = dir / "victim";
    {
        std::FILE* f = std::fopen(target.string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("keep me", f);
        std::fclose(f);
    }
    const fs::path cachePath = dir / kCacheFileName;
    fs::create_hard_link(target, cachePath);
    EXPECT_EQ(Cache_Open(&cache, kSlot, kCacheFileName), 0);
    // The seven bytes of "keep me" are still there, so the refusal came before any truncation.
    EXPECT_EQ(fs::file_size(target), 7u);
    fs::remove(cachePath);

    Open();
    Write(Pattern(5000, 3));
    LineCache other;
    EXPECT_EQ(Cache_Open(&other, kSlot, kCacheFileName), 0);
    // Closing the cache that failed to open must not harm the one that holds the file: its chunk
    // still reads back whole.
    Cache_Close(&other);
    ExpectNext(Pattern(5000, 3));
}

#if !defined(_WIN32)
TEST_F(LineCacheTest, RefusesALinkASpecialFileAndAForeignFile) {
    const fs::path target = dir / "victim";
    {
        std::FILE* f = std::fopen(target.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("keep me", f);
        std::fclose(f);
    }
    const fs::path cachePath = dir / kCacheFileName;

    fs::create_symlink(target, cachePath);
    EXPECT_EQ(Cache_Open(&cache, kSlot, kCacheFileName), 0);
    EXPECT_EQ(fs::file_size(target), 7u);
    fs::remove(cachePath);

    // Opening a FIFO can block until the other end is opened, so this step also shows that
    // Cache_Open returns without waiting for a peer.
    ASSERT_EQ(mkfifo(cachePath.c_str(), 0600), 0);
    EXPECT_EQ(Cache_Open(&cache, kSlot, kCacheFileName), 0);
    fs::remove(cachePath);

    // Giving a file to another user takes root, so the foreign-file step runs only then.
    if (geteuid() == 0) {
        fs::copy_file(target, cachePath);
        ASSERT_EQ(chown(cachePath.c_str(), 65534, 65534), 0);
        EXPECT_EQ(Cache_Open(&cache, kSlot, kCacheFileName), 0);
        EXPECT_EQ(fs::file_size(cachePath), 7u);  // not truncated
        fs::remove(cachePath);
    }

    // A file of our own from an earlier scan is taken over and truncated.
    fs::copy_file(target, cachePath);
    ASSERT_EQ(Cache_Open(&cache, kSlot, kCacheFileName), 1);
    EXPECT_EQ(fs::file_size(cachePath), 0u);
    struct stat info {};
    ASSERT_EQ(stat(cachePath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST_F(LineCacheTest, NewFileIsPrivate) {
    Open();
    struct stat info {};
    ASSERT_EQ(stat(cache.path, &info), 0);
    // Read and write for the owner and nothing for group or others; the mask removes the file type
    // bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}
#endif

}  // namespace
