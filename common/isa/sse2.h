// SPDX-License-Identifier: MIT
// The SSE2 vector steps, 16 bytes a register: every x86-64 processor runs them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "block.h"
#include "portable.h"
#include "vector16.h"

namespace frontcode::isa::sse2 {

// Compares bytes sixteen at a time and gathers the results into integer masks, bit i standing for
// byte i, so that callers walk matches with bit counts. Masks cover one block, put together from
// 16-bit pieces; the comparisons of two buffers invert such pieces and count up to the first bit
// set. Nothing here keeps state between calls. The lookup finds line feeds through byte_mask, and
// kernels_for hands out pointers to it and to common_prefix.
inline bool runs() noexcept { return true; }

// Only the low 16 bits can be set, so a caller may join two results with a shift by 16 before
// inverting them; a needs no alignment.
inline unsigned equal16(const unsigned char* a, __m128i b) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, b)));
}

struct steps : vector16_steps {
    static std::uint64_t byte_mask(const unsigned char* p, unsigned char byte) {
        const __m128i spread = _mm_set1_epi8(static_cast<char>(byte));
        std::uint64_t mask = 0;
        // Widened to 64 bits before the shift, as i goes past 31.
        for (std::size_t i = 0; i < block; i += 16) mask |= std::uint64_t{equal16(p + i, spread)} << i;
        return mask;
    }

    // Bytes at most `most` are rare in text: one test of the four
    // compares together, before their masks are gathered.
    static std::uint64_t at_most_mask(const unsigned char* p, unsigned char most) {
        const __m128i spread = _mm_set1_epi8(static_cast<char>(most));
        __m128i small[block / 16];
        __m128i any = _mm_setzero_si128();
        for (std::size_t i = 0; i < block / 16; ++i) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
            // SSE2 has no unsigned byte compare, so x <= most is tested as min(x, most) == x: with
            // most 31, byte 10 stays 10 and passes, byte 200 becomes 31 and fails.
            small[i] = _mm_cmpeq_epi8(_mm_min_epu8(x, spread), x);
            any = _mm_or_si128(any, small[i]);
        }
        if (_mm_movemask_epi8(any) == 0) return 0;
        std::uint64_t mask = 0;
        for (std::size_t i = 0; i < block / 16; ++i)
            mask |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(small[i]))} << (16 * i);
        return mask;
    }

    // Bit i is set when y[i] is b or b2 and the byte paired with it is a or a2; that byte is x[i]
    // below split and x2[i] from there on.
    static std::uint64_t pair_mask(const unsigned char* x, const unsigned char* x2, std::size_t split,
                                   const unsigned char* y, unsigned char a, unsigned char a2, unsigned char b,
                                   unsigned char b2) {
        const __m128i sa = _mm_set1_epi8(static_cast<char>(a)), sa2 = _mm_set1_epi8(static_cast<char>(a2));
        const __m128i sb = _mm_set1_epi8(static_cast<char>(b)), sb2 = _mm_set1_epi8(static_cast<char>(b2));
        // Capped so that the signed compare below holds: a split of 200 would turn into -56 and
        // select nothing from x.
        const __m128i cut = _mm_set1_epi8(static_cast<char>(std::min<std::size_t>(split, block)));
        const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const auto load = [](const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        std::uint64_t mask = 0;
        for (std::size_t i = 0; i < block; i += 16) {
            __m128i v = load(x2 + i);
            // x is read only in registers that begin below split. With split 20, the first
            // register is all x, the second takes four bytes of x and twelve of x2, the rest are
            // x2 alone.
            if (split > i) {
                const __m128i low = _mm_cmpgt_epi8(cut, _mm_add_epi8(lanes, _mm_set1_epi8(static_cast<char>(i))));
                v = _mm_or_si128(_mm_and_si128(low, load(x + i)), _mm_andnot_si128(low, v));
            }
            const __m128i w = load(y + i);
            const __m128i both = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(v, sa), _mm_cmpeq_epi8(v, sa2)),
                                               _mm_or_si128(_mm_cmpeq_epi8(w, sb), _mm_cmpeq_epi8(w, sb2)));
            mask |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(both))} << i;
        }
        return mask;
    }

    // As the portable steps, 32 bytes a step: 31 readable bytes past limit.
    static std::size_t common_prefix(const unsigned char* a, const unsigned char* b, std::size_t limit) {
        for (std::size_t i = 0; i < limit; i += 32) {
            const unsigned lo = equal16(a + i, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
            const unsigned hi = equal16(a + i + 16, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16)));
            // The last step may find a difference past limit, hence the min: with limit 40 and a
            // first difference at 50, 32 + 18 is cut to 40.
            if (const unsigned diff = ~(lo | hi << 16); diff != 0)
                return std::min(limit, i + static_cast<std::size_t>(std::countr_zero(diff)));
        }
        return limit;
    }

    // Where a and b first differ within their first 64 bytes (64 if nowhere):
    // a second 32-byte step only when the first 32 bytes are equal. Both need
    // 64 readable bytes.
    static std::size_t first_difference(const unsigned char* a, const unsigned char* b) {
        const auto load = [](const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        const unsigned first = ~(equal16(a, load(b)) | equal16(a + 16, load(b + 16)) << 16);
        if (first != 0) [[likely]]
            return static_cast<unsigned>(std::countr_zero(first));
        // Bit 32 is a sentinel: if these bytes are equal too, the count stops there and gives 32 +
        // 32 = 64.
        const std::uint64_t second =
            (~(equal16(a + 32, load(b + 32)) | equal16(a + 48, load(b + 48)) << 16) & 0xffffffffu) | std::uint64_t{1}
                                                                                                         << 32;
        return 32 + static_cast<unsigned>(std::countr_zero(second));
    }

    // Moves copy_step bytes whatever the line's length, so both sides need that much room and must
    // not overlap.
    static void copy_one(unsigned char* dst, const unsigned char* src) { std::memcpy(dst, src, isa::copy_step); }
};

}  // namespace frontcode::isa::sse2
