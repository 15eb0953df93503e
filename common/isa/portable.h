// SPDX-License-Identifier: MIT
// The portable vector steps: eight bytes at a time in a 64-bit word, on
// either byte order. Every instruction set's steps, these too, are tested
// against byte loops that state what each step means.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "block.h"

namespace frontcode::isa::portable {

inline bool runs() noexcept { return true; }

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

// Bit i is set where p[i] == byte, for i below block; reads block bytes.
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

// Bit i is set where p[i] <= most, for i below block; reads block bytes.
// Exact for every byte: the top bit of each byte of `below` says whether
// most's byte is below p's, computed on the low seven bits without borrows
// between bytes and then corrected where the top bits differ.
inline std::uint64_t at_most_mask(const unsigned char* p, unsigned char most) {
    constexpr std::uint64_t high = 0x8080808080808080;
    const std::uint64_t m = std::uint64_t{0x0101010101010101} * most;
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < block; i += 8) {
        const std::uint64_t x = load_le64(p + i);
        const std::uint64_t low_at_least = (m | high) - (x & ~high);  // top bit: low7(m) >= low7(x)
        const std::uint64_t below = (~m & x) | (~(m ^ x) & ~low_at_least);
        const std::uint64_t top = (~below & high) >> 7;
        mask |= (top * 0x0102040810204080 >> 56) << i;
    }
    return mask;
}

// The candidates of a fixed-string search by its first and last bytes
// (either case of each, or the same byte twice): bit i, for i below block,
// is set where the byte at i of x (below `split`) or of x2 (from split on)
// is a or a2, and y[i] is b or b2. So a line's bytes may come from two
// places, the line before's head and the input. Reads a block of each.
inline std::uint64_t pair_mask(const unsigned char* x, const unsigned char* x2, std::size_t split,
                               const unsigned char* y, unsigned char a, unsigned char a2, unsigned char b,
                               unsigned char b2) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < block; i += 8) {
        std::uint64_t v = load_le64(x2 + i);
        if (split > i) {
            const std::uint64_t low = split >= i + 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * (split - i))) - 1;
            v = (load_le64(x + i) & low) | (v & ~low);
        }
        const std::uint64_t w = load_le64(y + i);
        const std::uint64_t top = (zero_bytes(v ^ ones * a) | zero_bytes(v ^ ones * a2)) &
                                  (zero_bytes(w ^ ones * b) | zero_bytes(w ^ ones * b2));
        mask |= ((top >> 7) * 0x0102040810204080 >> 56) << i;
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

// The steps as one type, for the loops written over them.
struct steps {
    FRONTCODE_INLINE static std::uint64_t byte_mask(const unsigned char* p, unsigned char b) {
        return portable::byte_mask(p, b);
    }
    FRONTCODE_INLINE static std::uint64_t at_most_mask(const unsigned char* p, unsigned char most) {
        return portable::at_most_mask(p, most);
    }
    static std::size_t common_prefix(const unsigned char* a, const unsigned char* b, std::size_t limit) {
        return portable::common_prefix(a, b, limit);
    }
    FRONTCODE_INLINE static std::uint64_t pair_mask(const unsigned char* x, const unsigned char* x2, std::size_t split,
                                                    const unsigned char* y, unsigned char a, unsigned char a2,
                                                    unsigned char b, unsigned char b2) {
        return portable::pair_mask(x, x2, split, y, a, a2, b, b2);
    }
    static void copy_padded(unsigned char* dst, const unsigned char* src, std::size_t n) {
        portable::copy_padded(dst, src, n);
    }
    // The decoder keeps the previous line's head in its store: no
    // registers hold it in these steps.
    using head = void;
};

}  // namespace frontcode::isa::portable
