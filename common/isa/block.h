// SPDX-License-Identifier: MIT
// What every instruction set's vector steps share: the block a line-feed mask
// covers, and the slack every buffer they touch ends with.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include <frontcode/codec.h>

namespace frontcode::isa {

// Bytes covered by one line-feed mask.
constexpr std::size_t block = 64;

// The one padding rule: every step may read, and copy_padded may write, up
// to slack - 1 bytes past the n it is given, so every buffer they touch ends
// with slack bytes of room.
constexpr std::size_t slack = vector_slack;
static_assert(slack >= block, "a line-feed mask reads a whole block past its start");

// Bytes per step of copy_padded: a short rest of a line is one step.
constexpr std::size_t copy_step = 32;
static_assert(copy_step <= slack, "a padded copy stays within the slack");

// What a loop calls between its entry and the steps (its lambdas, a head's
// rebuild) must be inlined into the entry, the one function compiled for its
// instruction set: only there can the steps be inlined in turn. GCC's
// flatten on the entry does it all; clang's reaches only the calls written
// in the entry itself, so these are marked for clang (and so is a step its
// heuristics would leave as a call, the portable line-feed mask).
#if defined(__clang__)
#define FRONTCODE_INLINE __attribute__((always_inline))
#else
#define FRONTCODE_INLINE
#endif

// The index of the lowest set bit of a mask (not 0), as an unsigned count,
// so that it needs no sign extension on its way into an address.
inline std::size_t bit_index(std::uint64_t mask) {
    assert(mask != 0);
    return static_cast<std::size_t>(static_cast<unsigned>(std::countr_zero(mask)));
}

}  // namespace frontcode::isa
