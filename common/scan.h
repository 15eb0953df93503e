// The codec's vector steps, each instruction set's version beside the
// portable one: line-feed masks, prefix compares and padded copies. SSE2 on
// x86-64, NEON on aarch64, the portable version (a word at a time, on either
// byte order) elsewhere; all of them are compared in the unit tests.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include <arm_neon.h>
#define FRONTCODE_NEON 1
#endif

#include <frontcode/codec.h>

namespace frontcode::scan {

// Bytes covered by one line-feed mask.
constexpr std::size_t block = 64;

// The one padding rule: every step below may read, and copy_padded may
// write, up to slack - 1 bytes past the n it is given, so every buffer they
// touch ends with slack bytes of room.
constexpr std::size_t slack = vector_slack;
static_assert(slack >= block, "a line-feed mask reads a whole block past its start");

namespace portable {

// Eight bytes with byte i of memory in bits 8i to 8i + 7, on either byte order.
inline std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// 0x80 in each byte of x that is zero, 0 in the others; exact for every byte.
inline std::uint64_t zero_bytes(std::uint64_t x) {
    constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7f;
    return ~(((x & low7) + low7) | x | low7);
}

// Bit i is set where p[i] == byte, for i below block.
inline std::uint64_t byte_mask(const unsigned char* p, unsigned char byte) {
    const std::uint64_t spread = std::uint64_t{0x0101010101010101} * byte;
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < block; i += 8) {
        // Moves the top bit of each byte i to bit i of the top byte.
        const std::uint64_t top = zero_bytes(load_le64(p + i) ^ spread) >> 7;
        mask |= (top * 0x0102040810204080 >> 56) << i;
    }
    return mask;
}

// The length of the common prefix of a and b, at most limit. Compares eight
// bytes a step: both sides need 7 readable bytes past limit.
inline std::size_t common_prefix(const unsigned char* a, const unsigned char* b, std::size_t limit) {
    for (std::size_t i = 0; i < limit; i += 8)
        if (const std::uint64_t diff = load_le64(a + i) ^ load_le64(b + i); diff != 0)
            return std::min(limit, i + static_cast<std::size_t>(std::countr_zero(diff)) / 8);
    return limit;
}

}  // namespace portable

#if defined(__SSE2__)
namespace sse2 {

inline unsigned equal16(const unsigned char* a, __m128i b) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, b)));
}

inline std::uint64_t byte_mask(const unsigned char* p, unsigned char byte) {
    const __m128i spread = _mm_set1_epi8(static_cast<char>(byte));
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < block; i += 16) mask |= std::uint64_t{equal16(p + i, spread)} << i;
    return mask;
}

// As the portable version, 32 bytes a step: 31 readable bytes past limit.
inline std::size_t common_prefix(const unsigned char* a, const unsigned char* b, std::size_t limit) {
    for (std::size_t i = 0; i < limit; i += 32) {
        const unsigned lo = equal16(a + i, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
        const unsigned hi = equal16(a + i + 16, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16)));
        if (const unsigned diff = ~(lo | hi << 16); diff != 0)
            return std::min(limit, i + static_cast<std::size_t>(std::countr_zero(diff)));
    }
    return limit;
}

}  // namespace sse2

// Chosen at run time where the processor has it: its functions are compiled
// for AVX2 and must only be reached through code that checked.
#define FRONTCODE_AVX2 1
#define FRONTCODE_TARGET_AVX2 __attribute__((target("avx2")))
namespace avx2 {

FRONTCODE_TARGET_AVX2 inline __m256i load32(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
FRONTCODE_TARGET_AVX2 inline void store32(unsigned char* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

FRONTCODE_TARGET_AVX2 inline std::uint64_t equal32(const unsigned char* a, __m256i b) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, b)));
}

FRONTCODE_TARGET_AVX2 inline std::uint64_t byte_mask(const unsigned char* p, unsigned char byte) {
    const __m256i spread = _mm256_set1_epi8(static_cast<char>(byte));
    return equal32(p, spread) | equal32(p + 32, spread) << 32;
}

// As the portable version, 32 bytes a step: 32 readable bytes past limit.
// A limit within the first step, the usual case, takes no loop and no
// branch on where the lines differ.
FRONTCODE_TARGET_AVX2 inline std::size_t common_prefix(const unsigned char* a, const unsigned char* b,
                                                       std::size_t limit) {
    const std::uint64_t first = equal32(a, load32(b)) ^ 0xffffffff;
    if (limit <= 32) return static_cast<std::size_t>(std::countr_zero(first | std::uint64_t{1} << limit));
    if (first != 0) return static_cast<std::size_t>(std::countr_zero(first));
    for (std::size_t i = 32; i < limit; i += 32) {
        const auto same = static_cast<std::uint32_t>(equal32(a + i, load32(b + i)));
        if (const std::uint32_t diff = ~same; diff != 0)
            return std::min(limit, i + static_cast<std::size_t>(std::countr_zero(diff)));
    }
    return limit;
}

}  // namespace avx2
namespace best = sse2;
#elif defined(FRONTCODE_NEON)
namespace neon {

inline std::uint64_t byte_mask(const unsigned char* p, unsigned char byte) {
    // Each equal byte keeps its bit of weight 1 << (i % 8); three rounds of
    // pairwise adds then gather each eight bytes' bits into one byte.
    const uint8x16_t spread = vdupq_n_u8(byte);
    const uint8x16_t weights = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    uint8x16_t m[4];
    for (int i = 0; i < 4; ++i) m[i] = vandq_u8(vceqq_u8(vld1q_u8(p + 16 * i), spread), weights);
    const uint8x16_t quads = vpaddq_u8(vpaddq_u8(m[0], m[1]), vpaddq_u8(m[2], m[3]));
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(quads, quads)), 0);
}

// As the portable version, 16 bytes a step: 15 readable bytes past limit.
inline std::size_t common_prefix(const unsigned char* a, const unsigned char* b, std::size_t limit) {
    for (std::size_t i = 0; i < limit; i += 16) {
        const uint8x16_t eq = vceqq_u8(vld1q_u8(a + i), vld1q_u8(b + i));
        // Four bits per byte: nibble j is all ones where byte j is equal.
        const std::uint64_t nibbles =
            vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(eq), 4)), 0);
        if (nibbles != ~std::uint64_t{0})
            return std::min(limit, i + static_cast<std::size_t>(std::countr_zero(~nibbles)) / 4);
    }
    return limit;
}

}  // namespace neon
namespace best = neon;
#else
namespace best = portable;
#endif

// Bit i is set where p[i] == byte, for i below block; reads block bytes.
inline std::uint64_t byte_mask(const unsigned char* p, unsigned char byte) { return best::byte_mask(p, byte); }

// The length of the longest common prefix of a[0, a_size) and b[0, b_size).
// Both sides must have slack readable bytes past their size.
inline std::size_t common_prefix(const unsigned char* a, std::size_t a_size, const unsigned char* b,
                                 std::size_t b_size) {
    assert(a != nullptr && b != nullptr);
    return best::common_prefix(a, b, std::min(a_size, b_size));
}

// Bytes per step of copy_padded: a short rest of a line is one step.
constexpr std::size_t copy_step = 32;
static_assert(copy_step <= slack);

// Copies n bytes in whole steps of copy_step bytes, so a short copy is one
// step with no test of its size. It may read and write up to copy_step
// bytes past n (also when n is 0): both sides must have slack bytes of room
// there, and must not overlap.
inline void copy_padded(unsigned char* dst, const unsigned char* src, std::size_t n) {
    [[maybe_unused]] const auto d = reinterpret_cast<std::uintptr_t>(dst), s = reinterpret_cast<std::uintptr_t>(src);
    assert(d + n + slack <= s || s + n + slack <= d);
    std::memcpy(dst, src, copy_step);
    for (std::size_t i = copy_step; i < n; i += copy_step) std::memcpy(dst + i, src + i, copy_step);
}

#if defined(FRONTCODE_AVX2)
namespace avx2 {

// As copy_padded, with one 32-byte load and store a step.
FRONTCODE_TARGET_AVX2 inline void copy_padded(unsigned char* dst, const unsigned char* src, std::size_t n) {
    static_assert(copy_step == 32);
    std::size_t i = 0;
    do {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
        i += copy_step;
    } while (i < n);
}

}  // namespace avx2
#endif

// The instruction sets the buffered loops of encode and decode come in.
enum class isa { portable, sse2, avx2, neon };

// The steps of each instruction set, as a type the loops are written over.
template <isa>
struct steps;
template <>
struct steps<isa::portable> {
    static void copy_padded(unsigned char* dst, const unsigned char* src, std::size_t n) {
        scan::copy_padded(dst, src, n);
    }
    static std::uint64_t byte_mask(const unsigned char* p, unsigned char b) { return portable::byte_mask(p, b); }
    static std::size_t common_prefix(const unsigned char* a, const unsigned char* b, std::size_t limit) {
        return portable::common_prefix(a, b, limit);
    }
};
#if defined(__SSE2__)
template <>
struct steps<isa::sse2> : steps<isa::portable> {
    static std::uint64_t byte_mask(const unsigned char* p, unsigned char b) { return sse2::byte_mask(p, b); }
    static std::size_t common_prefix(const unsigned char* a, const unsigned char* b, std::size_t limit) {
        return sse2::common_prefix(a, b, limit);
    }
};
template <>
struct steps<isa::avx2> {
    FRONTCODE_TARGET_AVX2 static void copy_padded(unsigned char* dst, const unsigned char* src, std::size_t n) {
        avx2::copy_padded(dst, src, n);
    }
    FRONTCODE_TARGET_AVX2 static std::uint64_t byte_mask(const unsigned char* p, unsigned char b) {
        return avx2::byte_mask(p, b);
    }
    FRONTCODE_TARGET_AVX2 static std::size_t common_prefix(const unsigned char* a, const unsigned char* b,
                                                           std::size_t limit) {
        return avx2::common_prefix(a, b, limit);
    }
};
#endif
#if defined(FRONTCODE_NEON)
template <>
struct steps<isa::neon> : steps<isa::portable> {
    static std::uint64_t byte_mask(const unsigned char* p, unsigned char b) { return neon::byte_mask(p, b); }
    static std::size_t common_prefix(const unsigned char* a, const unsigned char* b, std::size_t limit) {
        return neon::common_prefix(a, b, limit);
    }
};
#endif

// Whether this processor can run the given version.
inline bool can_run(isa v) noexcept {
    switch (v) {
    case isa::portable: return true;
#if defined(__SSE2__)
    case isa::sse2: return true;
    case isa::avx2: return __builtin_cpu_supports("avx2");
#endif
#if defined(FRONTCODE_NEON)
    case isa::neon: return true;
#endif
    default: return false;
    }
}

// The widest version this processor runs.
inline isa widest() noexcept {
    for (isa v : {isa::avx2, isa::sse2, isa::neon})
        if (can_run(v)) return v;
    return isa::portable;
}

// A loop written once over steps<V> (Loop::run<V>), compiled once for each
// version in a function of its own: the AVX2 one is compiled for AVX2 with
// every step inlined into it, so nothing but the loop's entry is an
// indirect call. runner_for(v) gives the entry for v, which must be a
// version this processor runs.
template <class Loop, class... Args>
void run_portable(Args&... args) {
    Loop::template run<isa::portable>(args...);
}
#if defined(__SSE2__)
template <class Loop, class... Args>
void run_sse2(Args&... args) {
    Loop::template run<isa::sse2>(args...);
}
template <class Loop, class... Args>
__attribute__((flatten)) FRONTCODE_TARGET_AVX2 void run_avx2(Args&... args) {
    Loop::template run<isa::avx2>(args...);
}
#endif
#if defined(FRONTCODE_NEON)
template <class Loop, class... Args>
void run_neon(Args&... args) {
    Loop::template run<isa::neon>(args...);
}
#endif

template <class Loop, class... Args>
auto runner_for(isa v) noexcept -> void (*)(Args&...) {
    assert(can_run(v));
    switch (v) {
#if defined(__SSE2__)
    case isa::sse2: return &run_sse2<Loop, Args...>;
    case isa::avx2: return &run_avx2<Loop, Args...>;
#endif
#if defined(FRONTCODE_NEON)
    case isa::neon: return &run_neon<Loop, Args...>;
#endif
    default: return &run_portable<Loop, Args...>;
    }
}

}  // namespace frontcode::scan
