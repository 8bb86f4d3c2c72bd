// SIMD paths of the column means for x86-64: SSE2 (the baseline of every
// x86-64 machine) and AVX2, chosen at run time. Both compile the kernels of
// column_means_kernel.inc; they give exactly the scalar path's results.
#include "calibration/column_means_simd.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Runs the column means on 8 or 16 samples at a time and declines whatever it cannot handle, so
// that the caller can use scalar code. The same kernel source is included twice, in namespaces
// that give the same names to SSE2 and AVX2 operations, so a change to the kernel reaches both.
// The entry points check the line counts and the path, then dispatch to a namespace; the trimmed
// mean also obtains an aligned work space first. A return of 0 means that the caller still has to
// compute the plane. Builds without x86-64 and a GCC-style compiler get stubs that decline every
// plane.
#define TRQSCAN_CALIB_X86 1
#include <immintrin.h>
#else
#define TRQSCAN_CALIB_X86 0
#endif

#if TRQSCAN_CALIB_X86

namespace {

namespace sse2 {

using V = __m128i;
// Number of 16-bit samples in a 128-bit register.
constexpr std::uint32_t kLanes = 8;

inline V Load(const void* p) { return _mm_loadu_si128(static_cast<const V*>(p)); }
// Needs a 16-byte aligned address and may fault on any other; Load has no such requirement.
inline V LoadAligned(const void* p) { return _mm_load_si128(static_cast<const V*>(p)); }
inline void Store(void* p, V x) { _mm_storeu_si128(static_cast<V*>(p), x); }
inline void StoreAligned(void* p, V x) { _mm_store_si128(static_cast<V*>(p), x); }
inline void Prefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }
inline V Zero() { return _mm_setzero_si128(); }
inline V Set16(std::uint16_t x) { return _mm_set1_epi16(static_cast<short>(x)); }
inline V Set32(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
inline V And(V a, V b) { return _mm_and_si128(a, b); }
inline V AndNot(V a, V b) { return _mm_andnot_si128(a, b); }  // ~a & b
inline V Or(V a, V b) { return _mm_or_si128(a, b); }
inline V Xor(V a, V b) { return _mm_xor_si128(a, b); }
// Min16, Max16, Greater16 and CountBelow compare as signed numbers. A raw sample of 0xFFFF would
// count as -1 and sort below 0, so unsigned samples need their top bit flipped before they are
// ordered.
inline V Min16(V a, V b) { return _mm_min_epi16(a, b); }
inline V Max16(V a, V b) { return _mm_max_epi16(a, b); }
inline V Greater16(V a, V b) { return _mm_cmpgt_epi16(a, b); }
inline V Add16(V a, V b) { return _mm_add_epi16(a, b); }
inline V Sub16(V a, V b) { return _mm_sub_epi16(a, b); }
// Unsigned saturation: 65535 + 1 stays 65535, whereas Add16 would wrap to 0.
inline V AddSaturated16(V a, V b) { return _mm_adds_epu16(a, b); }
inline V Add32(V a, V b) { return _mm_add_epi32(a, b); }
// Logical shift that moves the upper half of a 32-bit lane down and fills with zeros: 0x00028000
// becomes 2.
inline V Shr32By16(V a) { return _mm_srli_epi32(a, 16); }
// A true comparison yields 0xFFFF, which is -1, so the count goes down by one in lanes where x is
// below candidate: 5 becomes 4. Equal values leave it unchanged.
inline V CountBelow(V count, V candidate, V x) { return Add16(_mm_cmpgt_epi16(candidate, x), count); }

#include "calibration/column_means_kernel.inc"

}  // namespace sse2

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace avx2 {

using V = __m256i;
// Twice the SSE2 width. Code in this namespace is compiled for AVX2 and may run only after HasAvx2
// has returned true, or the processor can stop on an illegal instruction.
constexpr std::uint32_t kLanes = 16;

inline V Load(const void* p) { return _mm256_loadu_si256(static_cast<const V*>(p)); }
// Needs 32-byte alignment here, which the 64-byte alignment of Tile also satisfies.
inline V LoadAligned(const void* p) { return _mm256_load_si256(static_cast<const V*>(p)); }
inline void Store(void* p, V x) { _mm256_storeu_si256(static_cast<V*>(p), x); }
inline void StoreAligned(void* p, V x) { _mm256_store_si256(static_cast<V*>(p), x); }
inline void Prefetch(const void* p) { _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0); }
inline V Zero() { return _mm256_setzero_si256(); }
inline V Set16(std::uint16_t x) { return _mm256_set1_epi16(static_cast<short>(x)); }
inline V Set32(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
inline V And(V a, V b) { return _mm256_and_si256(a, b); }
inline V AndNot(V a, V b) { return _mm256_andnot_si256(a, b); }  // ~a & b
inline V Or(V a, V b) { return _mm256_or_si256(a, b); }
inline V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
inline V Min16(V a, V b) { return _mm256_min_epi16(a, b); }
inline V Max16(V a, V b) { return _mm256_max_epi16(a, b); }
inline V Greater16(V a, V b) { return _mm256_cmpgt_epi16(a, b); }
inline V Add16(V a, V b) { return _mm256_add_epi16(a, b); }
inline V Sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
inline V AddSaturated16(V a, V b) { return _mm256_adds_epu16(a, b); }
inline V Add32(V a, V b) { return _mm256_add_epi32(a, b); }
inline V Shr32By16(V a) { return _mm256_srli_epi32(a, 16); }
inline V CountBelow(V count, V candidate, V x) { return Add16(_mm256_cmpgt_epi16(candidate, x), count); }

#include "calibration/column_means_kernel.inc"

}  // namespace avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// The Windows build keeps to SSE2: its compiler does not align the stack for
// 32-byte spills.
bool HasAvx2() {
#if defined(_WIN32)
    return false;
#else
    // The processor is queried once; later calls reuse the stored answer.
    static const bool has = [] {
        __builtin_cpu_init();  // in case this runs before the constructors
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#endif
}

// 64-byte aligned work space of `words` 16-bit words.
struct Tile {
    std::unique_ptr<std::uint16_t[]> storage;
    // Points into storage, so it is valid only while this Tile lives and is not allocated again.
    std::uint16_t* words = nullptr;

    bool Allocate(std::size_t count) {
        // The 32 extra words are 64 bytes, enough room to move the start up to the next 64-byte
        // boundary. The contents are left uninitialised, and a failed allocation gives null
        // instead of an exception.
        storage.reset(new (std::nothrow) std::uint16_t[count + 32]);
        if (!storage) {
            return false;
        }
        const auto address = reinterpret_cast<std::uintptr_t>(storage.get());
        // The byte gap to the boundary, halved into words. An address 16 bytes past a boundary
        // gives a gap of 48 bytes, or 24 words; the outer remainder turns 64 into 0 when the
        // address is already aligned.
        words = storage.get() + ((64 - address % 64) % 64) / 2;
        return true;
    }
};

}  // namespace

// kScalar counts as available although the two mean functions here return 0 for it, since the
// scalar code belongs to the caller.
bool CalibSimd_Available(CalibMeansPath path) {
    switch (path) {
        case CalibMeansPath::kScalar:
        case CalibMeansPath::kSse2:
            return true;
        case CalibMeansPath::kAvx2:
            return HasAvx2();
    }
    return false;
}

int CalibSimd_MeanPlane(CalibMeansPath path, const std::uint8_t* plane, std::size_t lineBytes,
                        std::uint16_t* result, std::uint32_t count, std::uint32_t lines) {
    // Rejecting 0 lines keeps an empty set from being averaged, and the availability test keeps
    // AVX2 code off processors that lack it.
    if (lines == 0 || lines > kCalibSimdMaxLines || !CalibSimd_Available(path)) {
        return 0;
    }
    switch (path) {
        case CalibMeansPath::kSse2:
            return sse2::MeanPlane(plane, lineBytes, result, count, lines);
        case CalibMeansPath::kAvx2:
            return avx2::MeanPlane(plane, lineBytes, result, count, lines);
        case CalibMeansPath::kScalar:
            break;
    }
    return 0;
}

int CalibSimd_TrimmedMeanPlane(CalibMeansPath path, const std::uint8_t* plane, std::size_t lineBytes,
                               std::uint16_t* result, std::uint32_t count, std::uint32_t lines,
                               std::uint32_t skip, std::uint32_t kept) {
    // The kept range has to lie inside the sorted samples. With 8 lines, skip 3 and kept 4,
    // positions 3 to 6 are averaged and 3 + 4 = 7 passes.
    if (lines == 0 || lines > kCalibSimdMaxLines || kept == 0 || skip + kept > lines ||
        !CalibSimd_Available(path)) {
        return 0;
    }
    Tile tile;
    switch (path) {
        case CalibMeansPath::kSse2:
            // The order matters: a plane that is too narrow is declined before memory is
            // requested, and the kernel runs only once tile.words is set. The tile size and word
            // count must come from the same namespace as the kernel.
            return count >= sse2::kTile && tile.Allocate(sse2::TrimmedMeanWords(lines)) &&
                   sse2::TrimmedMeanPlane(plane, lineBytes, result, count, lines, skip, kept, tile.words);
        case CalibMeansPath::kAvx2:
            return count >= avx2::kTile && tile.Allocate(avx2::TrimmedMeanWords(lines)) &&
                   avx2::TrimmedMeanPlane(plane, lineBytes, result, count, lines, skip, kept, tile.words);
        case CalibMeansPath::kScalar:
            break;
    }
    return 0;
}

#else  // no x86-64 SIMD here: the scalar path only

bool CalibSimd_Available(CalibMeansPath path) { return path == CalibMeansPath::kScalar; }

// Returns 0 for every input, which sends the caller to its scalar code, and leaves result
// untouched.
int CalibSimd_MeanPlane(CalibMeansPath, const std::uint8_t*, std::size_t, std::uint16_t*, std::uint32_t,
                        std::uint32_t) {
    return 0;
}

int CalibSimd_TrimmedMeanPlane(CalibMeansPath, const std::uint8_t*, std::size_t, std::uint16_t*, std::uint32_t,
                               std::uint32_t, std::uint32_t, std::uint32_t) {
    return 0;
}

#endif
