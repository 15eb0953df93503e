// SPDX-License-Identifier: MIT
// What the 16-byte instruction sets (SSE2, NEON) share: the decoder's head in
// one register, written with the compiler's vector types, and the steps that
// are the same in both.
#pragma once

#include <cstddef>
#include <cstring>

#include "block.h"
#include "portable.h"

namespace frontcode::isa {

// The previous line's first 16 bytes in one register; a line shorter than
// that is rebuilt by one masked blend of them and of the input.
struct vector16_head {
    using vector = signed char __attribute__((vector_size(16)));
    static constexpr std::size_t width = sizeof(vector);
    static constexpr std::size_t count = 1;
    static_assert(slack >= width, "a blend loads a register's width from the input");

    vector16_head() {
        for (std::size_t i = 0; i < width; ++i) index[i] = static_cast<signed char>(i);
    }
    void load(const unsigned char* text) { std::memcpy(&head, text, width); }
    void store(unsigned char* text) const { std::memcpy(text, &head, width); }

    // Rebuilds the line's first register (n is 1): the head's bytes below
    // `same`, those of `line` from there on; written to `o`.
    void blend(std::size_t, const unsigned char* line, std::size_t same, unsigned char* o) {
        vector input;
        std::memcpy(&input, line, width);
        const vector from_head = (vector{} + static_cast<signed char>(same)) > index;
        head = (from_head & head) | (~from_head & input);
        std::memcpy(o, &head, width);
    }

    vector index;  // byte i holds i
    vector head;
};

// The steps of an instruction set with 16-byte registers that are not its
// own.
struct vector16_steps {
    // Two 16-byte moves a step, as the compiler makes of the portable copy.
    static void copy_padded(unsigned char* dst, const unsigned char* src, std::size_t n) {
        portable::copy_padded(dst, src, n);
    }
    // Word lists keep the previous line's first 16 bytes in a register;
    // longer lines keep it in the store, as sixteen bytes a register is too
    // narrow to pay for blending them.
    using head = vector16_head;
    static constexpr bool wide_head_in_registers = false;
    // Below how many bytes a line on average (its line feed included) a
    // buffer makes the next take the register head.
    static constexpr std::uint64_t narrow_below = 10;
};

}  // namespace frontcode::isa
