// SPDX-License-Identifier: MIT
// The expander's head in one 16-byte register, written with the compiler's
// vector types: the word-list head of the SSE2 and NEON versions.
#pragma once

#include <cstddef>
#include <cstring>

#include "block.h"

namespace frontcode::scan {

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

}  // namespace frontcode::scan
