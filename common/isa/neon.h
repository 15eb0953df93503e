// SPDX-License-Identifier: MIT
// The NEON vector steps of aarch64, 16 bytes a register.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include <arm_neon.h>

#include "block.h"
#include "portable.h"
#include "vector16.h"

namespace frontcode::isa::neon {

inline bool runs() noexcept { return true; }

// The mask of 64 bytes' compare results (all ones or zero a byte): each
// set byte keeps its bit of weight 1 << (i % 8); three rounds of pairwise
// adds then gather each eight bytes' bits into one byte.
inline std::uint64_t gather_mask(const uint8x16_t (&set)[4]) {
    const uint8x16_t weights = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    uint8x16_t m[4];
    for (int i = 0; i < 4; ++i) m[i] = vandq_u8(set[i], weights);
    const uint8x16_t quads = vpaddq_u8(vpaddq_u8(m[0], m[1]), vpaddq_u8(m[2], m[3]));
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(quads, quads)), 0);
}

struct steps : vector16_steps {
    static std::uint64_t byte_mask(const unsigned char* p, unsigned char byte) {
        const uint8x16_t spread = vdupq_n_u8(byte);
        uint8x16_t set[4];
        for (int i = 0; i < 4; ++i) set[i] = vceqq_u8(vld1q_u8(p + 16 * i), spread);
        return gather_mask(set);
    }

    // Bytes at most `most` are rare in text: one test of the four
    // compares together, before their masks are gathered.
    static std::uint64_t at_most_mask(const unsigned char* p, unsigned char most) {
        const uint8x16_t spread = vdupq_n_u8(most);
        uint8x16_t set[4];
        for (int i = 0; i < 4; ++i) set[i] = vcleq_u8(vld1q_u8(p + 16 * i), spread);
        if (vmaxvq_u8(vorrq_u8(vorrq_u8(set[0], set[1]), vorrq_u8(set[2], set[3]))) == 0) return 0;
        return gather_mask(set);
    }

    static std::uint64_t pair_mask(const unsigned char* x, const unsigned char* x2, std::size_t split,
                                   const unsigned char* y, unsigned char a, unsigned char a2, unsigned char b,
                                   unsigned char b2) {
        const uint8x16_t sa = vdupq_n_u8(a), sa2 = vdupq_n_u8(a2), sb = vdupq_n_u8(b), sb2 = vdupq_n_u8(b2);
        const uint8x16_t cut = vdupq_n_u8(static_cast<unsigned char>(std::min<std::size_t>(split, block)));
        const uint8x16_t lanes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        const uint8x16_t weights = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
        uint8x16_t m[4];
        for (int i = 0; i < 4; ++i) {
            uint8x16_t v = vld1q_u8(x2 + 16 * i);
            if (split > static_cast<std::size_t>(16 * i))
                v = vbslq_u8(vcltq_u8(vaddq_u8(lanes, vdupq_n_u8(static_cast<unsigned char>(16 * i))), cut),
                             vld1q_u8(x + 16 * i), v);
            const uint8x16_t w = vld1q_u8(y + 16 * i);
            const uint8x16_t both =
                vandq_u8(vorrq_u8(vceqq_u8(v, sa), vceqq_u8(v, sa2)), vorrq_u8(vceqq_u8(w, sb), vceqq_u8(w, sb2)));
            m[i] = vandq_u8(both, weights);
        }
        const uint8x16_t quads = vpaddq_u8(vpaddq_u8(m[0], m[1]), vpaddq_u8(m[2], m[3]));
        return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(quads, quads)), 0);
    }

    // As the portable steps, 16 bytes a step: 15 readable bytes past limit.
    static std::size_t common_prefix(const unsigned char* a, const unsigned char* b, std::size_t limit) {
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
};

}  // namespace frontcode::isa::neon
