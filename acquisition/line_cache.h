// Line cache: chunks of raw lines stored by the acquisition thread and taken
// back, oldest first, by the delivery. The backing store is a temporary file
// of fixed slots; a chunk goes to the heap only when the file cannot take it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>

#include "platform/platform.h"

// One stored chunk: a file slot (offset, length) or a heap block (block, length).
struct ChunkRecord {
    std::int32_t inFile = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::unique_ptr<std::uint8_t[]> block;
};

// FIFO of chunk records, oldest first (a doubly linked list with its count).
struct ChunkQueue {
    std::list<ChunkRecord> nodes;

    bool Empty() const { return nodes.empty(); }
    std::size_t Count() const { return nodes.size(); }
    ChunkRecord& Front() { return nodes.front(); }
    const ChunkRecord& Front() const { return nodes.front(); }
    void RemoveFront() { nodes.pop_front(); }
    // Moves the oldest node to the end of another queue; allocates nothing.
    void MoveFrontTo(ChunkQueue& other) { other.nodes.splice(other.nodes.end(), nodes, nodes.begin()); }
    void Clear() { nodes.clear(); }
};

constexpr std::size_t kCachePathChars = 260;

struct LineCache {
    std::FILE* file = nullptr;
    std::uint32_t nextSlotOffset = 0;
    std::uint32_t slotSize = 0;
    char path[kCachePathChars] = {};
    ChunkQueue pending;
    ChunkQueue freeSlots;
    PlatformMutexPtr lock;
};

// Never destroyed: the library's unload hook still closes it.
extern LineCache& g_lineCache;

// Chunk capacity and file name the delivery opens the cache with.
constexpr std::uint32_t kCacheChunkBytes = 1048576;
constexpr const char* kCacheFileName = "Q370wia.tmp";

int Cache_Open(LineCache* cache, std::uint32_t capacity, const char* fileName);
int Cache_Write(LineCache* cache, const std::uint8_t* data, std::uint32_t length);
// Copies the oldest chunk, whole, into destination (slotSize bytes) and
// removes it; length does not limit the copy. chunkLength, when given,
// receives the chunk's byte count. 0 when nothing is stored or the read failed.
int Cache_Read(LineCache* cache, std::uint8_t* destination, std::uint32_t length,
               std::uint32_t* chunkLength = nullptr);
int Cache_Close(LineCache* cache);
// 1 while the cache's file is open.
int Cache_IsOpen(const LineCache* cache);
