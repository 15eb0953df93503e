// SPDX-License-Identifier: MIT
// The coded line stream: the one byte format that trunc writes and expand reads.
// Its constants and record layout live here so that both programs agree on them.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "frontcode's C++ headers need C++20 (-std=c++20); from C, include <frontcode/c.h>"
#endif

#include <climits>
#include <cstddef>
#include <cstdint>

namespace frontcode {

// Each plain line becomes one record:
//
//     same count   1 byte, 0..255: leading bytes shared with the previous line
//     rest         the line's bytes after those, never a line feed
//     end          one line feed
//
// The previous line of the first record is the empty line; the previous line
// of every later record is the whole line the record before it stands for.
// There is no header or trailer, so an empty plain stream codes to nothing.
//
// Worked example: the lines car, cart, cat, dog (17 bytes with their line
// feeds) code to 16 bytes:
//
//     car   00 63 61 72 0A     nothing shared with the empty line
//     cart  03 74 0A           "car" shared, rest "t"
//     cat   02 74 0A           "ca" shared with "cart", rest "t"
//     dog   00 64 6F 67 0A
//
// The same count is a raw byte and may be any value, 0x0A and 0x00 among
// them, so a coded stream is binary data. Readers take it with a one-byte read
// and never scan it for a line feed.
//
// A record whose same count exceeds the previous line's length (the
// encoder never writes one) stands for the previous line itself; its rest
// is read through to the line feed and dropped.

using same_count = std::uint8_t;

// The largest same count one byte can carry; a longer shared prefix cannot be coded.
constexpr std::size_t max_same = 255;

constexpr unsigned char record_end = '\n';

// How many leading bytes of the previous line either coder keeps. The
// encoder needs 256 to see that a line shares more than 255; the decoder
// never copies more than 255. No byte beyond these ever takes part in a count.
constexpr std::size_t store_capacity = max_same + 1;

static_assert(max_same == (1u << (sizeof(same_count) * CHAR_BIT)) - 1, "a same count fills exactly one byte");
static_assert(store_capacity > max_same,
              "the store must hold one byte past the largest count to detect an overlong prefix");
static_assert(record_end == 0x0A, "records end with a line feed");

}  // namespace frontcode
