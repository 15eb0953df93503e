// SPDX-License-Identifier: MIT
// The AVX2 vector steps, 32 bytes a register, and the decoder's head in
// four of them. Chosen at run time where the processor has AVX2: every
// function here is compiled for it and must only be reached through code
// that checked (runs()).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include <immintrin.h>

#include "block.h"

#define FRONTCODE_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2")))

namespace frontcode::isa::avx2 {

inline bool runs() noexcept {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}

FRONTCODE_TARGET_AVX2 inline __m256i load32(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
FRONTCODE_TARGET_AVX2 inline void store32(unsigned char* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

FRONTCODE_TARGET_AVX2 inline std::uint64_t equal32(const unsigned char* a, __m256i b) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(load32(a), b)));
}

FRONTCODE_TARGET_AVX2 inline std::uint64_t byte_mask(const unsigned char* p, unsigned char byte) {
    const __m256i spread = _mm256_set1_epi8(static_cast<char>(byte));
    return equal32(p, spread) | equal32(p + 32, spread) << 32;
}

// Bit i is set where a[i] == b[i], for i below block; reads a block of each.
FRONTCODE_TARGET_AVX2 inline std::uint64_t equal_mask(const unsigned char* a, const unsigned char* b) {
    return equal32(a, load32(b)) | equal32(a + 32, load32(b + 32)) << 32;
}

FRONTCODE_TARGET_AVX2 inline std::uint64_t at_most32(const unsigned char* p, __m256i most) {
    const __m256i x = load32(p);
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(x, most), x)));
}

FRONTCODE_TARGET_AVX2 inline std::uint64_t at_most_mask(const unsigned char* p, unsigned char most) {
    const __m256i spread = _mm256_set1_epi8(static_cast<char>(most));
    return at_most32(p, spread) | at_most32(p + 32, spread) << 32;
}

FRONTCODE_TARGET_AVX2 inline std::uint64_t pair_mask32(__m256i x, const unsigned char* y, __m256i a, __m256i a2,
                                                       __m256i b, __m256i b2) {
    const __m256i w = load32(y);
    const __m256i both = _mm256_and_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, a), _mm256_cmpeq_epi8(x, a2)),
                                          _mm256_or_si256(_mm256_cmpeq_epi8(w, b), _mm256_cmpeq_epi8(w, b2)));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(both));
}

// As the portable steps' pair_mask, 32 bytes a register.
FRONTCODE_TARGET_AVX2 inline std::uint64_t pair_mask(const unsigned char* x, const unsigned char* x2, std::size_t split,
                                                     const unsigned char* y, unsigned char a, unsigned char a2,
                                                     unsigned char b, unsigned char b2) {
    const __m256i sa = _mm256_set1_epi8(static_cast<char>(a)), sa2 = _mm256_set1_epi8(static_cast<char>(a2));
    const __m256i sb = _mm256_set1_epi8(static_cast<char>(b)), sb2 = _mm256_set1_epi8(static_cast<char>(b2));
    __m256i lo = load32(x2), hi = load32(x2 + 32);
    if (split != 0) {
        const __m256i cut = _mm256_set1_epi8(static_cast<char>(std::min<std::size_t>(split, block)));
        const __m256i lanes = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                               21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
        lo = _mm256_blendv_epi8(lo, load32(x), _mm256_cmpgt_epi8(cut, lanes));
        if (split > 32)
            hi = _mm256_blendv_epi8(hi, load32(x + 32),
                                    _mm256_cmpgt_epi8(cut, _mm256_add_epi8(lanes, _mm256_set1_epi8(32))));
    }
    return pair_mask32(lo, y, sa, sa2, sb, sb2) | pair_mask32(hi, y + 32, sa, sa2, sb, sb2) << 32;
}

// As the portable steps, 32 bytes a step: 32 readable bytes past limit.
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

// Where a and b first differ within their first 64 bytes (64 if nowhere):
// a second 32-byte step only when the first 32 bytes are equal. Both need
// 64 readable bytes.
FRONTCODE_TARGET_AVX2 inline std::size_t first_difference(const unsigned char* a, const unsigned char* b) {
    const auto first = static_cast<std::uint32_t>(~equal32(a, load32(b)));
    if (first != 0) [[likely]]
        return static_cast<unsigned>(std::countr_zero(first));
    const std::uint64_t second = (equal32(a + 32, load32(b + 32)) ^ 0xffffffff) | std::uint64_t{1} << 32;
    return 32 + static_cast<unsigned>(std::countr_zero(second));
}

// As the portable copy_padded, one 32-byte load and store a step.
FRONTCODE_TARGET_AVX2 inline void copy_padded(unsigned char* dst, const unsigned char* src, std::size_t n) {
    static_assert(copy_step == 32);
    std::size_t i = 0;
    do {
        store32(dst + i, load32(src + i));
        i += copy_step;
    } while (i < n);
}

// The previous line's first 128 bytes in four registers: a line shorter
// than that is rebuilt by masked blends of those and of the input, so the
// store of one line is never read back by the next.
struct head128 {
    static constexpr std::size_t width = 32;
    static constexpr std::size_t count = 4;

    FRONTCODE_TARGET_AVX2 head128()
        : index0(_mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                                  24, 25, 26, 27, 28, 29, 30, 31)),
          index1(_mm256_add_epi8(index0, _mm256_set1_epi8(32))),
          index2(_mm256_add_epi8(index1, _mm256_set1_epi8(32))),
          index3(_mm256_add_epi8(index2, _mm256_set1_epi8(32))) {}

    FRONTCODE_TARGET_AVX2 void load(const unsigned char* text) {
        head0 = load32(text);
        head1 = load32(text + 32);
        head2 = load32(text + 64);
        head3 = load32(text + 96);
    }
    FRONTCODE_TARGET_AVX2 void store(unsigned char* text) const {
        store32(text, head0);
        store32(text + 32, head1);
        store32(text + 64, head2);
        store32(text + 96, head3);
    }

    // Rebuilds the line's first n registers (1, 3 or 4): the head's bytes
    // below `same`, those of `line` from there on; written from `o` on.
    FRONTCODE_TARGET_AVX2 void blend(std::size_t n, const unsigned char* line, std::size_t same, unsigned char* o) {
        const __m256i shared = _mm256_set1_epi8(static_cast<char>(same));
        blend_one(head0, line, shared, index0, o);
        if (n == 1) return;
        blend_one(head1, line + 32, shared, index1, o + 32);
        blend_one(head2, line + 64, shared, index2, o + 64);
        if (n == 4) blend_one(head3, line + 96, shared, index3, o + 96);
    }

    FRONTCODE_TARGET_AVX2 static void blend_one(__m256i& head, const unsigned char* input, __m256i shared,
                                                __m256i index, unsigned char* to) {
        head = _mm256_blendv_epi8(load32(input), head, _mm256_cmpgt_epi8(shared, index));
        store32(to, head);
    }

    const __m256i index0, index1, index2, index3;  // byte i holds i, from 0, 32, 64, 96
    __m256i head0, head1, head2, head3;
};

struct steps {
    FRONTCODE_TARGET_AVX2 static std::uint64_t byte_mask(const unsigned char* p, unsigned char b) {
        return avx2::byte_mask(p, b);
    }
    FRONTCODE_TARGET_AVX2 static std::uint64_t at_most_mask(const unsigned char* p, unsigned char most) {
        return avx2::at_most_mask(p, most);
    }
    FRONTCODE_TARGET_AVX2 static std::uint64_t equal_mask(const unsigned char* a, const unsigned char* b) {
        return avx2::equal_mask(a, b);
    }
    FRONTCODE_TARGET_AVX2 static std::size_t common_prefix(const unsigned char* a, const unsigned char* b,
                                                           std::size_t limit) {
        return avx2::common_prefix(a, b, limit);
    }
    FRONTCODE_TARGET_AVX2 static void copy_padded(unsigned char* dst, const unsigned char* src, std::size_t n) {
        avx2::copy_padded(dst, src, n);
    }
    FRONTCODE_TARGET_AVX2 static std::uint64_t pair_mask(const unsigned char* x, const unsigned char* x2,
                                                         std::size_t split, const unsigned char* y, unsigned char a,
                                                         unsigned char a2, unsigned char b, unsigned char b2) {
        return avx2::pair_mask(x, x2, split, y, a, a2, b, b2);
    }
    FRONTCODE_TARGET_AVX2 static std::size_t first_difference(const unsigned char* a, const unsigned char* b) {
        return avx2::first_difference(a, b);
    }
    // One step of copy_padded: copy_step bytes.
    FRONTCODE_TARGET_AVX2 static void copy_one(unsigned char* dst, const unsigned char* src) {
        store32(dst, load32(src));
    }
    // Lines of every width up to 128 bytes keep their head in registers.
    using head = head128;
    static constexpr bool wide_head_in_registers = true;
    // Below how many bytes a line on average (its line feed included) a
    // buffer makes the next blend one register for the lines that fit it.
    static constexpr std::uint64_t narrow_below = 12;

    // A loop's entry, compiled for AVX2 with every step inlined into it, so
    // nothing but the entry is an indirect call.
    template <class Loop, class... Args>
    __attribute__((flatten)) FRONTCODE_TARGET_AVX2 static void enter(Args&... args) {
        Loop::template loop<steps>(args...);
    }
};

}  // namespace frontcode::isa::avx2
