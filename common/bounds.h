// SPDX-License-Identifier: MIT
// The decoded size's internals that tests, fuzz targets and the benchmark
// reach: the count in a chosen instruction set, against a chosen ceiling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "isa/instruction_sets.h"

namespace frontcode {

// What decoded_size gives, counted with the steps of `set` (one this
// processor runs), and SIZE_MAX once the total passes `most`.
std::size_t decoded_size_with(isa::instruction_set set, std::span<const unsigned char> coded,
                              std::size_t most) noexcept;

// Sizing on threads, a piece of the stream each. The start of the first
// record at or past byte `from` (past byte 0), found from the bytes
// around it alone; the size for none.
std::size_t record_start_from(std::span<const unsigned char> coded, std::size_t from) noexcept;
// The stream cut into starts.size() - 1 pieces of about the same size at
// record starts, starts.back() its size (pieces may be empty).
void cut_into_pieces(std::span<const unsigned char> coded, std::span<std::size_t> starts) noexcept;

// What the records of a piece come to if every count is within the line
// before it, which the lines of a piece tell without those before it. A
// piece starts at a record's start and ends at one, or at the stream's end
// (`ends_stream`: its tail is then read by the end rule).
struct piece_count {
    std::size_t total = 0;               // the lines' bytes, line feeds included
    std::size_t first_same = 0;          // the first record's count
    std::size_t last_length = SIZE_MAX;  // the last line's length; SIZE_MAX for no records
    bool within = true;                  // every count but the first within the line before
    bool over = false;                   // the total does not fit a size_t
    bool whole = true;                   // the piece ended at a record's start
};
piece_count count_piece(isa::instruction_set set, std::span<const unsigned char> piece, bool ends_stream) noexcept;

// The decoded size of the stream the pieces make in order, where every
// count is within the line before (then it is what decoded_size gives);
// SIZE_MAX where one is not, or the sum does not fit: decoded_size knows.
std::size_t join_pieces(std::span<const piece_count> pieces) noexcept;

}  // namespace frontcode
