// Runs of a window and their gathering: scalar, and with SSSE3, AVX2 or
// AVX-512 VBMI shuffles chosen at run time on x86-64.
#include "acquisition/gather.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "acquisition/delivery.h"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define TRQSCAN_GATHER_X86 1
#include <immintrin.h>
#else
#define TRQSCAN_GATHER_X86 0
#endif
// The 32- and 64-byte paths stay off Windows: its stack is only 16-byte
// aligned there, and the compiler does not realign it for wider spills.
#if TRQSCAN_GATHER_X86 && !defined(_WIN32)
#define TRQSCAN_GATHER_WIDE 1
#else
#define TRQSCAN_GATHER_WIDE 0
#endif

namespace {

// One run: pixels of P channels of B bytes; channel c of pixel m is sample
// top - 3m of plane[c]. samples is the plane's length.
using RunFn = void (*)(const std::uint8_t* const* plane, std::uint32_t top, std::uint32_t pixels,
                       std::uint32_t samples, std::uint8_t* out);

// The three segments' pixels served by one source block (see GatherPlan):
// segment s, pixel m takes sample top - s - 3m and goes to out[s].
using TripleFn = void (*)(const std::uint8_t* const* plane, std::uint32_t top, std::uint32_t count,
                          std::uint32_t samples, std::uint8_t* const* out);

template <std::uint32_t P, std::uint32_t B>
void ScalarRun(const std::uint8_t* const* plane, std::uint32_t top, std::uint32_t pixels,
               std::uint32_t /*samples*/, std::uint8_t* out) {
    const std::uint8_t* source[P];
    for (std::uint32_t c = 0; c < P; ++c) {
        source[c] = plane[c] + static_cast<std::size_t>(top) * B;
    }
    for (std::uint32_t m = 0; m < pixels; ++m) {
        const std::size_t back = static_cast<std::size_t>(3) * m * B;
        for (std::uint32_t c = 0; c < P; ++c) {
            std::memcpy(out, source[c] - back, B);
            out += B;
        }
    }
}

// A triple as three runs, for the paths without a kernel of their own.
template <RunFn Run>
void TripleByRuns(const std::uint8_t* const* plane, std::uint32_t top, std::uint32_t count,
                  std::uint32_t samples, std::uint8_t* const* out) {
    for (std::uint32_t s = 0; s < 3; ++s) {
        Run(plane, top - s, count, samples, out[s]);
    }
}

// Shuffle tables. A block delivers G pixels from the 3G samples of each plane
// starting at its lowest one; output byte u of a plane's compressed vector of
// V bytes is sample (G-1-u/B) x 3, byte u mod B, of the block.
constexpr std::uint32_t CompressSource(std::uint32_t u, std::uint32_t sampleBytes,
                                       std::uint32_t vectorBytes) {
    const std::uint32_t pixelsPerVector = vectorBytes / sampleBytes;
    return (pixelsPerVector - 1 - u / sampleBytes) * 3 * sampleBytes + u % sampleBytes;
}

// Byte q of a colour block's output: channel and byte within that channel's
// compressed vector.
constexpr std::uint32_t InterleaveChannel(std::uint32_t q, std::uint32_t sampleBytes) {
    return (q % (3 * sampleBytes)) / sampleBytes;
}
constexpr std::uint32_t InterleaveSource(std::uint32_t q, std::uint32_t sampleBytes) {
    return q / (3 * sampleBytes) * sampleBytes + q % sampleBytes;
}

#if TRQSCAN_GATHER_X86

// --- 16-byte shuffles (SSSE3, and AVX2 on two blocks at once) --------------------

// The small loops over channels, segments and vectors must become straight
// code, or their vectors go through the stack.
#if defined(__clang__)
#define TRQSCAN_UNROLL _Pragma("unroll")
#else
#define TRQSCAN_UNROLL _Pragma("GCC unroll 3")
#endif

struct Tables16 {
    // compress[i]: bytes taken from source vector i (0x80: none).
    alignas(16) std::uint8_t compress[3][16];
    // interleave[o][c]: bytes of output vector o taken from channel c.
    alignas(16) std::uint8_t interleave[3][3][16];
};

constexpr Tables16 MakeTables16(std::uint32_t sampleBytes) {
    Tables16 t{};
    for (std::uint32_t u = 0; u < 16; ++u) {
        const std::uint32_t src = CompressSource(u, sampleBytes, 16);
        for (std::uint32_t i = 0; i < 3; ++i) {
            t.compress[i][u] = static_cast<std::uint8_t>(src / 16 == i ? src % 16 : 0x80);
        }
    }
    for (std::uint32_t o = 0; o < 3; ++o) {
        for (std::uint32_t v = 0; v < 16; ++v) {
            const std::uint32_t q = 16 * o + v;
            for (std::uint32_t c = 0; c < 3; ++c) {
                t.interleave[o][c][v] = static_cast<std::uint8_t>(
                    InterleaveChannel(q, sampleBytes) == c ? InterleaveSource(q, sampleBytes) : 0x80);
            }
        }
    }
    return t;
}

constexpr Tables16 kTables16[2] = {MakeTables16(1), MakeTables16(2)};

// A triple's block of 3G samples starts two below segment 0's lowest, so
// segment s takes the block's samples 2 - s + 3u: compress[s][i] as above.
struct TripleTables16 {
    alignas(16) std::uint8_t compress[3][3][16];
};

constexpr TripleTables16 MakeTripleTables16(std::uint32_t sampleBytes) {
    TripleTables16 t{};
    for (std::uint32_t s = 0; s < 3; ++s) {
        for (std::uint32_t u = 0; u < 16; ++u) {
            const std::uint32_t src = CompressSource(u, sampleBytes, 16) + (2 - s) * sampleBytes;
            for (std::uint32_t i = 0; i < 3; ++i) {
                t.compress[s][i][u] = static_cast<std::uint8_t>(src / 16 == i ? src % 16 : 0x80);
            }
        }
    }
    return t;
}

constexpr TripleTables16 kTripleTables16[2] = {MakeTripleTables16(1), MakeTripleTables16(2)};

#define TRQSCAN_INLINE inline __attribute__((always_inline))
#define TRQSCAN_SSSE3 __attribute__((target("ssse3")))
#define TRQSCAN_AVX2 __attribute__((target("avx2")))
#define TRQSCAN_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

TRQSCAN_SSSE3 TRQSCAN_INLINE __m128i Load16(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
TRQSCAN_SSSE3 TRQSCAN_INLINE __m128i Table16(const std::uint8_t* t) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(t));
}

// The 16 bytes of one plane's block of 48 source bytes at p.
TRQSCAN_SSSE3 TRQSCAN_INLINE __m128i Compress16(const std::uint8_t* p, const Tables16& t) {
    const __m128i a = _mm_shuffle_epi8(Load16(p), Table16(t.compress[0]));
    const __m128i b = _mm_shuffle_epi8(Load16(p + 16), Table16(t.compress[1]));
    const __m128i c = _mm_shuffle_epi8(Load16(p + 32), Table16(t.compress[2]));
    return _mm_or_si128(_mm_or_si128(a, b), c);
}

TRQSCAN_SSSE3 TRQSCAN_INLINE __m128i Interleave16(const __m128i* ch, const Tables16& t, std::uint32_t o) {
    const __m128i a = _mm_shuffle_epi8(ch[0], Table16(t.interleave[o][0]));
    const __m128i b = _mm_shuffle_epi8(ch[1], Table16(t.interleave[o][1]));
    const __m128i c = _mm_shuffle_epi8(ch[2], Table16(t.interleave[o][2]));
    return _mm_or_si128(_mm_or_si128(a, b), c);
}

// G pixels from pixel m on, the block starting at the sample of pixel m + G - 1.
template <std::uint32_t P, std::uint32_t B>
TRQSCAN_SSSE3 TRQSCAN_INLINE void Ssse3Block(const std::uint8_t* const* plane, std::uint32_t top, std::uint32_t m,
                                     std::uint8_t* out, const Tables16& t) {
    constexpr std::uint32_t G = 16 / B;
    const std::size_t base = static_cast<std::size_t>(top - 3 * (m + G - 1)) * B;
    std::uint8_t* dest = out + static_cast<std::size_t>(m) * P * B;
    if constexpr (P == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dest), Compress16(plane[0] + base, t));
    } else {
        const __m128i ch[3] = {Compress16(plane[0] + base, t), Compress16(plane[1] + base, t),
                               Compress16(plane[2] + base, t)};
        TRQSCAN_UNROLL
        for (std::uint32_t o = 0; o < 3; ++o) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + 16 * o), Interleave16(ch, t, o));
        }
    }
}

// The runs of every vector path: blocks of G pixels, the last one moved back
// to end on the run's last pixel (its first pixels are delivered twice, with
// the same bytes). A block reads two samples above its first pixel's, so near
// the plane's end the first pixel goes scalar, as do runs shorter than a block.
#define TRQSCAN_BLOCKS(G, BLOCK)                                                             \
    std::uint32_t m = 0;                                                                     \
    while (m < pixels && top - 3 * m + 2 >= samples) {                                       \
        ScalarRun<P, B>(plane, top - 3 * m, 1, samples, out + static_cast<std::size_t>(m) * P * B); \
        ++m;                                                                                 \
    }                                                                                        \
    if (pixels - m < (G)) {                                                                  \
        if (m < pixels) {                                                                    \
            ScalarRun<P, B>(plane, top - 3 * m, pixels - m, samples,                         \
                            out + static_cast<std::size_t>(m) * P * B);                      \
        }                                                                                    \
        return;                                                                              \
    }                                                                                        \
    for (; m + (G) <= pixels; m += (G)) {                                                    \
        BLOCK(m);                                                                            \
    }                                                                                        \
    if (m < pixels) {                                                                        \
        BLOCK(pixels - (G));                                                                 \
    }

template <std::uint32_t P, std::uint32_t B>
TRQSCAN_SSSE3 void Ssse3Run(const std::uint8_t* const* plane, std::uint32_t top,
                            std::uint32_t pixels, std::uint32_t samples, std::uint8_t* out) {
    const Tables16& t = kTables16[B - 1];
#define TRQSCAN_BLOCK(at) Ssse3Block<P, B>(plane, top, at, out, t)
    TRQSCAN_BLOCKS(16 / B, TRQSCAN_BLOCK)
#undef TRQSCAN_BLOCK
}

// G grey pixels of each segment from pixel m on, from one block of 3G samples.
template <std::uint32_t B>
TRQSCAN_SSSE3 TRQSCAN_INLINE void Ssse3GrayTripleBlock(const std::uint8_t* plane, std::uint32_t top,
                                                       std::uint32_t m, std::uint8_t* const* out,
                                                       const TripleTables16& tt) {
    constexpr std::uint32_t G = 16 / B;
    const std::uint8_t* p = plane + static_cast<std::size_t>(top - 3 * (m + G - 1) - 2) * B;
    const __m128i v0 = Load16(p);
    const __m128i v1 = Load16(p + 16);
    const __m128i v2 = Load16(p + 32);
    TRQSCAN_UNROLL
    for (std::uint32_t s = 0; s < 3; ++s) {
        const __m128i a = _mm_shuffle_epi8(v0, Table16(tt.compress[s][0]));
        const __m128i b = _mm_shuffle_epi8(v1, Table16(tt.compress[s][1]));
        const __m128i c = _mm_shuffle_epi8(v2, Table16(tt.compress[s][2]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[s] + static_cast<std::size_t>(m) * B),
                         _mm_or_si128(_mm_or_si128(a, b), c));
    }
}

// Grey triples from shared blocks; colour ones as runs, which the shuffles
// bound rather than the loads. No read outside the segments' samples; the
// last block is moved back to end on the last pixel.
#define TRQSCAN_GRAY_TRIPLE(G, RUN, BLOCK)                         \
    if (P == 3 || count < (G)) {                                   \
        TripleByRuns<RUN<P, B>>(plane, top, count, samples, out);  \
        return;                                                    \
    }                                                              \
    const TripleTables16& tt = kTripleTables16[B - 1];             \
    std::uint32_t m = 0;                                           \
    for (; m + (G) <= count; m += (G)) {                           \
        BLOCK<B>(plane[0], top, m, out, tt);                       \
    }                                                              \
    if (m < count) {                                               \
        BLOCK<B>(plane[0], top, count - (G), out, tt);             \
    }

template <std::uint32_t P, std::uint32_t B>
TRQSCAN_SSSE3 void Ssse3Triple(const std::uint8_t* const* plane, std::uint32_t top, std::uint32_t count,
                               std::uint32_t samples, std::uint8_t* const* out) {
    TRQSCAN_GRAY_TRIPLE(16 / B, Ssse3Run, Ssse3GrayTripleBlock)
}

#if TRQSCAN_GATHER_WIDE

// Two 16-byte blocks side by side: the low lane takes the block of the
// earlier pixels (higher samples), the high lane the one of the later.
TRQSCAN_AVX2 TRQSCAN_INLINE __m256i Load2x16(const std::uint8_t* earlier, const std::uint8_t* later) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(earlier))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(later)), 1);
}
TRQSCAN_AVX2 TRQSCAN_INLINE __m256i Table2x16(const std::uint8_t* t) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

TRQSCAN_AVX2 TRQSCAN_INLINE __m256i Compress2x16(const std::uint8_t* earlier, const std::uint8_t* later,
                                         const Tables16& t) {
    __m256i r = _mm256_shuffle_epi8(Load2x16(earlier, later), Table2x16(t.compress[0]));
    r = _mm256_or_si256(
        r, _mm256_shuffle_epi8(Load2x16(earlier + 16, later + 16), Table2x16(t.compress[1])));
    return _mm256_or_si256(
        r, _mm256_shuffle_epi8(Load2x16(earlier + 32, later + 32), Table2x16(t.compress[2])));
}

TRQSCAN_AVX2 TRQSCAN_INLINE __m256i Interleave2x16(const __m256i* ch, const Tables16& t, std::uint32_t o) {
    const __m256i a = _mm256_shuffle_epi8(ch[0], Table2x16(t.interleave[o][0]));
    const __m256i b = _mm256_shuffle_epi8(ch[1], Table2x16(t.interleave[o][1]));
    const __m256i c = _mm256_shuffle_epi8(ch[2], Table2x16(t.interleave[o][2]));
    return _mm256_or_si256(_mm256_or_si256(a, b), c);
}

// The channel vectors of two blocks of colour pixels, interleaved and stored.
TRQSCAN_AVX2 TRQSCAN_INLINE void Avx2StoreColor(const __m256i* ch, const Tables16& t, std::uint8_t* dest) {
    const __m256i r0 = Interleave2x16(ch, t, 0);
    const __m256i r1 = Interleave2x16(ch, t, 1);
    const __m256i r2 = Interleave2x16(ch, t, 2);
    // Lanes hold (earlier, later) vectors 0, 1, 2: store e0 e1 e2 l0 l1 l2.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest), _mm256_permute2x128_si256(r0, r1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + 32), _mm256_blend_epi32(r2, r0, 0xF0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + 64), _mm256_permute2x128_si256(r1, r2, 0x31));
}

// 2G pixels from pixel m on.
template <std::uint32_t P, std::uint32_t B>
TRQSCAN_AVX2 TRQSCAN_INLINE void Avx2Block(const std::uint8_t* const* plane, std::uint32_t top, std::uint32_t m,
                                   std::uint8_t* out, const Tables16& t) {
    constexpr std::uint32_t G = 16 / B;  // pixels per lane
    const std::size_t later = static_cast<std::size_t>(top - 3 * (m + 2 * G - 1)) * B;
    const std::size_t earlier = later + 3 * G * B;
    std::uint8_t* dest = out + static_cast<std::size_t>(m) * P * B;
    if constexpr (P == 1) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest),
                            Compress2x16(plane[0] + earlier, plane[0] + later, t));
    } else {
        const __m256i ch[3] = {Compress2x16(plane[0] + earlier, plane[0] + later, t),
                               Compress2x16(plane[1] + earlier, plane[1] + later, t),
                               Compress2x16(plane[2] + earlier, plane[2] + later, t)};
        Avx2StoreColor(ch, t, dest);
    }
}

template <std::uint32_t P, std::uint32_t B>
TRQSCAN_AVX2 void Avx2Run(const std::uint8_t* const* plane, std::uint32_t top, std::uint32_t pixels,
                          std::uint32_t samples, std::uint8_t* out) {
    const Tables16& t = kTables16[B - 1];
#define TRQSCAN_BLOCK(at) Avx2Block<P, B>(plane, top, at, out, t)
    TRQSCAN_BLOCKS(32 / B, TRQSCAN_BLOCK)
#undef TRQSCAN_BLOCK
}

// 2G grey pixels of each segment from pixel m on, from one pair of 3G-sample
// blocks.
template <std::uint32_t B>
TRQSCAN_AVX2 TRQSCAN_INLINE void Avx2GrayTripleBlock(const std::uint8_t* plane, std::uint32_t top,
                                                     std::uint32_t m, std::uint8_t* const* out,
                                                     const TripleTables16& tt) {
    constexpr std::uint32_t G = 16 / B;  // pixels per lane
    const std::uint8_t* later = plane + static_cast<std::size_t>(top - 3 * (m + 2 * G - 1) - 2) * B;
    const std::uint8_t* earlier = later + 3 * G * B;
    const __m256i v0 = Load2x16(earlier, later);
    const __m256i v1 = Load2x16(earlier + 16, later + 16);
    const __m256i v2 = Load2x16(earlier + 32, later + 32);
    TRQSCAN_UNROLL
    for (std::uint32_t s = 0; s < 3; ++s) {
        const __m256i a = _mm256_shuffle_epi8(v0, Table2x16(tt.compress[s][0]));
        const __m256i b = _mm256_shuffle_epi8(v1, Table2x16(tt.compress[s][1]));
        const __m256i c = _mm256_shuffle_epi8(v2, Table2x16(tt.compress[s][2]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[s] + static_cast<std::size_t>(m) * B),
                            _mm256_or_si256(_mm256_or_si256(a, b), c));
    }
}

template <std::uint32_t P, std::uint32_t B>
TRQSCAN_AVX2 void Avx2Triple(const std::uint8_t* const* plane, std::uint32_t top, std::uint32_t count,
                             std::uint32_t samples, std::uint8_t* const* out) {
    TRQSCAN_GRAY_TRIPLE(32 / B, Avx2Run, Avx2GrayTripleBlock)
}

// --- 64-byte permutes (AVX-512 VBMI) ----------------------------------------------

struct Tables64 {
    // Index into the 128 bytes of source vectors 1 and 2, or (mask bit set)
    // into source vector 0.
    alignas(64) std::uint8_t compress[64];
    std::uint64_t compressLow;
    // Index into channels 0 and 1, or (mask bit set) into channel 2.
    alignas(64) std::uint8_t interleave[3][64];
    std::uint64_t interleaveThird[3];
};

constexpr Tables64 MakeTables64(std::uint32_t sampleBytes) {
    Tables64 t{};
    for (std::uint32_t u = 0; u < 64; ++u) {
        const std::uint32_t src = CompressSource(u, sampleBytes, 64);
        t.compress[u] = static_cast<std::uint8_t>(src < 64 ? src : src - 64);
        if (src < 64) {
            t.compressLow |= std::uint64_t{1} << u;
        }
    }
    for (std::uint32_t o = 0; o < 3; ++o) {
        for (std::uint32_t v = 0; v < 64; ++v) {
            const std::uint32_t q = 64 * o + v;
            const std::uint32_t c = InterleaveChannel(q, sampleBytes);
            const std::uint32_t src = InterleaveSource(q, sampleBytes);
            t.interleave[o][v] = static_cast<std::uint8_t>(c == 1 ? 64 + src : src);
            if (c == 2) {
                t.interleaveThird[o] |= std::uint64_t{1} << v;
            }
        }
    }
    return t;
}

constexpr Tables64 kTables64[2] = {MakeTables64(1), MakeTables64(2)};

// A triple's block of 3G samples starts two below segment 0's lowest, so
// segment s takes the block's samples 2 - s + 3u.
struct TripleTables64 {
    alignas(64) std::uint8_t compress[3][64];
    std::uint64_t compressLow[3];
};

constexpr TripleTables64 MakeTripleTables64(std::uint32_t sampleBytes) {
    TripleTables64 t{};
    TRQSCAN_UNROLL
    for (std::uint32_t s = 0; s < 3; ++s) {
        for (std::uint32_t u = 0; u < 64; ++u) {
            const std::uint32_t src = CompressSource(u, sampleBytes, 64) + (2 - s) * sampleBytes;
            t.compress[s][u] = static_cast<std::uint8_t>(src < 64 ? src : src - 64);
            if (src < 64) {
                t.compressLow[s] |= std::uint64_t{1} << u;
            }
        }
    }
    return t;
}

constexpr TripleTables64 kTripleTables64[2] = {MakeTripleTables64(1), MakeTripleTables64(2)};

TRQSCAN_AVX512 TRQSCAN_INLINE __m512i Load64(const std::uint8_t* p) { return _mm512_loadu_si512(p); }

TRQSCAN_AVX512 TRQSCAN_INLINE __m512i Compress64(const __m512i a, const __m512i b, const __m512i c,
                                         const __m512i index, __mmask64 low) {
    return _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(b, index, c), low, index, a);
}

TRQSCAN_AVX512 TRQSCAN_INLINE __m512i Compress64(const std::uint8_t* p, const __m512i index, __mmask64 low) {
    return Compress64(Load64(p), Load64(p + 64), Load64(p + 128), index, low);
}

// The three channel vectors of G colour pixels, interleaved and stored.
TRQSCAN_AVX512 TRQSCAN_INLINE void Interleave64(const __m512i c0, const __m512i c1, const __m512i c2,
                                        const __m512i* inter, const Tables64& t, std::uint8_t* dest) {
    TRQSCAN_UNROLL
    for (std::uint32_t o = 0; o < 3; ++o) {
        const __m512i r = _mm512_permutex2var_epi8(c0, inter[o], c1);
        _mm512_storeu_si512(dest + 64 * o, _mm512_mask_permutexvar_epi8(r, t.interleaveThird[o], inter[o], c2));
    }
}

template <std::uint32_t P, std::uint32_t B>
TRQSCAN_AVX512 TRQSCAN_INLINE void Avx512Block(const std::uint8_t* const* plane, std::uint32_t top, std::uint32_t m,
                                       std::uint8_t* out, const __m512i index, __mmask64 low,
                                       const __m512i* inter, const Tables64& t) {
    constexpr std::uint32_t G = 64 / B;
    const std::size_t base = static_cast<std::size_t>(top - 3 * (m + G - 1)) * B;
    std::uint8_t* dest = out + static_cast<std::size_t>(m) * P * B;
    if constexpr (P == 1) {
        _mm512_storeu_si512(dest, Compress64(plane[0] + base, index, low));
    } else {
        Interleave64(Compress64(plane[0] + base, index, low), Compress64(plane[1] + base, index, low),
                     Compress64(plane[2] + base, index, low), inter, t, dest);
    }
}

template <std::uint32_t P, std::uint32_t B>
TRQSCAN_AVX512 void Avx512Run(const std::uint8_t* const* plane, std::uint32_t top,
                              std::uint32_t pixels, std::uint32_t samples, std::uint8_t* out) {
    const Tables64& t = kTables64[B - 1];
    const __m512i index = _mm512_load_si512(t.compress);
    const __mmask64 low = t.compressLow;
    const __m512i inter[3] = {_mm512_load_si512(t.interleave[0]), _mm512_load_si512(t.interleave[1]),
                              _mm512_load_si512(t.interleave[2])};
#define TRQSCAN_BLOCK(at) Avx512Block<P, B>(plane, top, at, out, index, low, inter, t)
    TRQSCAN_BLOCKS(64 / B, TRQSCAN_BLOCK)
#undef TRQSCAN_BLOCK
}

// G pixels of each segment from pixel m on, from one block of 3G samples.
template <std::uint32_t P, std::uint32_t B>
TRQSCAN_AVX512 TRQSCAN_INLINE void Avx512TripleBlock(const std::uint8_t* const* plane, std::uint32_t top,
                                             std::uint32_t m, std::uint8_t* const* out,
                                             const __m512i* index, const TripleTables64& t,
                                             const __m512i* inter, const Tables64& it) {
    constexpr std::uint32_t G = 64 / B;
    const std::size_t base = static_cast<std::size_t>(top - 3 * (m + G - 1) - 2) * B;
    if constexpr (P == 1) {
        const std::uint8_t* p = plane[0] + base;
        const __m512i a = Load64(p);
        const __m512i b = Load64(p + 64);
        const __m512i c = Load64(p + 128);
        TRQSCAN_UNROLL
        for (std::uint32_t s = 0; s < 3; ++s) {
            _mm512_storeu_si512(out[s] + static_cast<std::size_t>(m) * B,
                                Compress64(a, b, c, index[s], t.compressLow[s]));
        }
    } else {
        __m512i ch[3][3];  // [segment][channel]
        TRQSCAN_UNROLL
        for (std::uint32_t c = 0; c < 3; ++c) {
            const std::uint8_t* p = plane[c] + base;
            const __m512i v0 = Load64(p);
            const __m512i v1 = Load64(p + 64);
            const __m512i v2 = Load64(p + 128);
            TRQSCAN_UNROLL
            for (std::uint32_t s = 0; s < 3; ++s) {
                ch[s][c] = Compress64(v0, v1, v2, index[s], t.compressLow[s]);
            }
        }
        TRQSCAN_UNROLL
        for (std::uint32_t s = 0; s < 3; ++s) {
            Interleave64(ch[s][0], ch[s][1], ch[s][2], inter, it, out[s] + static_cast<std::size_t>(m) * 3 * B);
        }
    }
}

template <std::uint32_t P, std::uint32_t B>
TRQSCAN_AVX512 void Avx512Triple(const std::uint8_t* const* plane, std::uint32_t top,
                                 std::uint32_t count, std::uint32_t samples, std::uint8_t* const* out) {
    constexpr std::uint32_t G = 64 / B;
    if (count < G) {
        TripleByRuns<Avx512Run<P, B>>(plane, top, count, samples, out);
        return;
    }
    const TripleTables64& t = kTripleTables64[B - 1];
    const Tables64& it = kTables64[B - 1];
    const __m512i index[3] = {_mm512_load_si512(t.compress[0]), _mm512_load_si512(t.compress[1]),
                              _mm512_load_si512(t.compress[2])};
    const __m512i inter[3] = {_mm512_load_si512(it.interleave[0]), _mm512_load_si512(it.interleave[1]),
                              _mm512_load_si512(it.interleave[2])};
    // The block reads no sample outside the three segments' own, so no pixel
    // goes scalar; the last block is moved back to end on the last pixel.
    std::uint32_t m = 0;
    for (; m + G <= count; m += G) {
        Avx512TripleBlock<P, B>(plane, top, m, out, index, t, inter, it);
    }
    if (m < count) {
        Avx512TripleBlock<P, B>(plane, top, count - G, out, index, t, inter, it);
    }
}

#endif  // TRQSCAN_GATHER_WIDE

#endif  // TRQSCAN_GATHER_X86

// Kernels of a path for Gray8, Gray16, Color24, Color48.
struct Kernels {
    RunFn run[4];
    TripleFn triple[4];
};

#define TRQSCAN_RUNS(Run) {Run<1, 1>, Run<1, 2>, Run<3, 1>, Run<3, 2>}
#define TRQSCAN_TRIPLES_BY_RUNS(Run) \
    {TripleByRuns<Run<1, 1>>, TripleByRuns<Run<1, 2>>, TripleByRuns<Run<3, 1>>, TripleByRuns<Run<3, 2>>}

constexpr Kernels kScalar = {TRQSCAN_RUNS(ScalarRun), TRQSCAN_TRIPLES_BY_RUNS(ScalarRun)};
#if TRQSCAN_GATHER_X86
constexpr Kernels kSsse3 = {TRQSCAN_RUNS(Ssse3Run), TRQSCAN_RUNS(Ssse3Triple)};
#endif
#if TRQSCAN_GATHER_WIDE
constexpr Kernels kAvx2 = {TRQSCAN_RUNS(Avx2Run), TRQSCAN_RUNS(Avx2Triple)};
constexpr Kernels kAvx512 = {TRQSCAN_RUNS(Avx512Run), TRQSCAN_RUNS(Avx512Triple)};
#endif

const Kernels* KernelsOf(GatherPath path) {
    switch (path) {
        case GatherPath::Scalar:
            return &kScalar;
#if TRQSCAN_GATHER_X86
        case GatherPath::Ssse3:
            return &kSsse3;
#endif
#if TRQSCAN_GATHER_WIDE
        case GatherPath::Avx2:
            return &kAvx2;
        case GatherPath::Avx512Vbmi:
            return &kAvx512;
#endif
        default:
            return nullptr;
    }
}

std::atomic<std::int32_t> g_gatherPath{static_cast<std::int32_t>(GatherPath::Auto)};

}  // namespace

int Scanner_GatherPathAvailable(GatherPath path) {
#if TRQSCAN_GATHER_X86
    __builtin_cpu_init();  // may be called before the runtime's own constructors ran
#endif
    switch (path) {
        case GatherPath::Auto:
        case GatherPath::Reference:
        case GatherPath::Scalar:
            return 1;
#if TRQSCAN_GATHER_X86
        case GatherPath::Ssse3:
            return __builtin_cpu_supports("ssse3") ? 1 : 0;
#endif
#if TRQSCAN_GATHER_WIDE
        case GatherPath::Avx2:
            return __builtin_cpu_supports("avx2") ? 1 : 0;
        case GatherPath::Avx512Vbmi:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vbmi")
                       ? 1
                       : 0;
#endif
        default:
            return 0;
    }
}

GatherPath Scanner_BestGatherPath() {
    static const GatherPath best = [] {
        for (const GatherPath p : {GatherPath::Avx512Vbmi, GatherPath::Avx2, GatherPath::Ssse3}) {
            if (Scanner_GatherPathAvailable(p)) {
                return p;
            }
        }
        return GatherPath::Scalar;
    }();
    return best;
}

void Scanner_SetGatherPath(GatherPath path) { g_gatherPath.store(static_cast<std::int32_t>(path)); }

GatherPath Scanner_GatherPath() { return static_cast<GatherPath>(g_gatherPath.load()); }

GatherPlan Scanner_PlanGather(const LineFormat& format, std::uint32_t fullLineBytes,
                              std::uint32_t startX, std::uint32_t width, std::uint8_t order) {
    GatherPlan plan;
    plan.planes = format.planes;
    plan.sampleBytes = format.sampleBytes;
    const std::uint32_t bpp = format.bytesPerPixel;
    if ((format.planes != 1 && format.planes != 3) || (format.sampleBytes != 1 && format.sampleBytes != 2) ||
        fullLineBytes % bpp != 0) {
        return plan;
    }
    // The reordered line: sensor order T (segment s, k-th pixel from sample
    // N-1-s-3k), then its last two thirds, then its first third from pixel
    // d on. Runs exist when the thirds and d fall on whole pixels.
    const std::uint32_t n = fullLineBytes / bpp;
    const std::uint32_t third = fullLineBytes / 3;
    const std::uint32_t shift = format.rotationShift;
    const std::uint32_t segment = n / 3;
    if (n < 3 || third % bpp != 0 || third / bpp != segment || shift % bpp != 0 ||
        shift > 2 * third || startX > n || width > n - startX) {
        return plan;
    }
    const std::uint32_t shiftPixels = shift / bpp;
    const std::uint32_t end = startX + width;
    for (std::uint32_t x = startX; x < end;) {
        std::uint32_t t = 0;  // pixel of T
        std::uint32_t pieceEnd = end;
        if (x < 2 * segment) {
            t = x + segment;
            pieceEnd = std::min(end, 2 * segment);
        } else {
            t = x - 2 * segment + shiftPixels;
        }
        const std::uint32_t s = t / segment;
        const std::uint32_t k = t % segment;
        const std::uint32_t segmentEnd = std::min((s + 1) * segment, n);
        const std::uint32_t length = std::min(pieceEnd - x, segmentEnd - t);
        if (plan.runCount == plan.runs.size()) {
            plan.runCount = 0;
            return plan;
        }
        plan.runs[plan.runCount++] = GatherRun{x - startX, length, n - 1 - s - 3 * k};
        x += length;
    }
    // Pixel k of segment s lies at line pixel k + pos[s] (k >= d in segment 0).
    const std::int64_t pos[3] = {2 * static_cast<std::int64_t>(segment) - shiftPixels, 0, segment};
    std::int64_t kLo = shiftPixels;
    std::int64_t kHi = segment;
    for (std::uint32_t s = 0; s < 3; ++s) {
        kLo = std::max(kLo, static_cast<std::int64_t>(startX) - pos[s]);
        kHi = std::min(kHi, static_cast<std::int64_t>(end) - pos[s]);
    }
    if (kHi > kLo) {
        plan.tripleTop = n - 1 - 3 * static_cast<std::uint32_t>(kLo);
        plan.tripleCount = static_cast<std::uint32_t>(kHi - kLo);
        for (std::uint32_t s = 0; s < 3; ++s) {
            plan.tripleOut[s] = static_cast<std::uint32_t>(pos[s] + kLo - startX);
            // Cut the triple's pixels out of the runs.
            const std::uint32_t cutBegin = plan.tripleOut[s];
            const std::uint32_t cutEnd = cutBegin + plan.tripleCount;
            std::array<GatherRun, 16> kept{};
            std::uint32_t keptCount = 0;
            for (std::uint32_t r = 0; r < plan.runCount; ++r) {
                const GatherRun g = plan.runs[r];
                const std::uint32_t runEnd = g.outPixel + g.pixels;
                const std::uint32_t beforeEnd = std::min(runEnd, cutBegin);
                const std::uint32_t afterBegin = std::max(g.outPixel, cutEnd);
                if (keptCount + 2 > kept.size()) {
                    plan.runCount = 0;
                    return plan;
                }
                if (beforeEnd > g.outPixel) {
                    kept[keptCount++] = GatherRun{g.outPixel, beforeEnd - g.outPixel, g.topSample};
                }
                if (runEnd > afterBegin) {
                    kept[keptCount++] = GatherRun{afterBegin, runEnd - afterBegin,
                                                  g.topSample - 3 * (afterBegin - g.outPixel)};
                }
            }
            plan.runs = kept;
            plan.runCount = keptCount;
        }
    }
    plan.samples = n;
    const std::uint32_t planeBytes = n * format.sampleBytes;
    if (format.planes == 3) {
        // Image order takes planes 1, 2, 0; any other order reverses them.
        const std::array<std::uint32_t, 3> planes = order == 0 ? std::array<std::uint32_t, 3>{1, 2, 0}
                                                               : std::array<std::uint32_t, 3>{0, 2, 1};
        for (std::uint32_t c = 0; c < 3; ++c) {
            plan.planeOffset[c] = planes[c] * planeBytes;
        }
    }
    plan.direct = 1;
    return plan;
}

void Scanner_GatherLine(const GatherPlan& plan, const std::uint8_t* raw, std::uint8_t* out,
                        GatherPath path) {
    const Kernels* kernels = KernelsOf(path == GatherPath::Auto ? Scanner_BestGatherPath() : path);
    if (kernels == nullptr) {
        kernels = &kScalar;
    }
    const std::uint32_t kind = (plan.planes == 3 ? 2 : 0) + (plan.sampleBytes == 2 ? 1 : 0);
    const RunFn run = kernels->run[kind];
    const std::uint8_t* planes[3] = {raw + plan.planeOffset[0], raw + plan.planeOffset[1],
                                     raw + plan.planeOffset[2]};
    const std::size_t pixelBytes = static_cast<std::size_t>(plan.planes) * plan.sampleBytes;
    if (plan.tripleCount != 0) {
        std::uint8_t* const to[3] = {out + plan.tripleOut[0] * pixelBytes, out + plan.tripleOut[1] * pixelBytes,
                                     out + plan.tripleOut[2] * pixelBytes};
        kernels->triple[kind](planes, plan.tripleTop, plan.tripleCount, plan.samples, to);
    }
    for (std::uint32_t r = 0; r < plan.runCount; ++r) {
        const GatherRun& g = plan.runs[r];
        run(planes, g.topSample, g.pixels, plan.samples, out + g.outPixel * pixelBytes);
    }
}
