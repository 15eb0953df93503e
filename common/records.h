// SPDX-License-Identifier: MIT
// Writing records and lines of the coded format through the byte layer, and
// the store of the previous line's head that both directions keep.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include <frontcode/format.h>

#include "byte_io.h"
#include "isa/portable.h"

namespace frontcode {

// The first bytes of the line handled last, and how many of them there are
// (at most store_capacity), with room for padded copies into it.
struct line_store {
    unsigned char text[store_capacity + scan::slack] = {};
    std::size_t size = 0;
};

// The record ends among the line feeds of a block of coded stream, without
// reading it byte by byte. A line feed after any byte but a record end ends
// a record (a rest holds no line feed); one right after a record end is a
// count of 10. So within a run of line feeds, ends and counts alternate, the
// run's first line feed being an end unless a record end stands before it.
// `lfs` has bit i set where byte i of the block is a line feed; `end_before`
// says whether the byte before the block is a record end, and is left saying
// it of the block's last byte. Bit i of the result depends only on bits 0 to
// i of `lfs`, so bits for bytes past the data may be masked off afterwards.
inline std::uint64_t record_ends(std::uint64_t lfs, bool& end_before) {
    constexpr std::uint64_t even = 0x5555555555555555;
    const std::uint64_t starts = lfs & ~(lfs << 1 | std::uint64_t{end_before});
    // Adding a run's first bit carries through the run and clears it, so
    // this picks out the runs that start on an even bit.
    const std::uint64_t even_runs = lfs & ~(lfs + (starts & even));
    const std::uint64_t ends = (even_runs & even) | (lfs & ~even_runs & ~even);
    end_before = (ends >> 63) != 0;
    return ends;
}

// The rule that rebuilds a line from a record, in one place for every way
// of decoding. A count beyond the previous line's length stands for that
// line itself, and the record's rest is read through and dropped.
inline bool stands_for_previous(std::size_t same, std::size_t prev_size) { return same > prev_size; }

// Otherwise the line is the previous line's first `same` bytes, already in
// the store, then the rest; the store keeps the rest's first bytes after
// them, up to its capacity. Returns the length of the head now kept.
template <class Steps = scan::portable::steps>
inline std::size_t keep_head(line_store& prev, std::size_t same, const unsigned char* rest, std::size_t size) {
    assert(same <= prev.size);
    const std::size_t keep = std::min(size, store_capacity - same);
    Steps::copy_padded(prev.text + same, rest, keep);
    prev.size = same + keep;
    return prev.size;
}

// Bytes of the input buffer behind a line's head that the reader must keep:
// the previous line's head and its line feed.
constexpr std::size_t previous_line_behind = store_capacity + 1;

// Writes a record whose rest is all in one piece: the count, the rest, the
// line feed. The rest must be followed by scan::slack readable bytes.
inline void put_record(writer& out, same_count count, const unsigned char* rest, std::size_t n) {
    if (n > store_capacity) {
        out.put_byte(count);
        out.put(rest, n);
        out.put_byte(record_end);
        return;
    }
    // A short record in one step, with no test of its size.
    unsigned char* at = out.reserve(n + 2);
    at[0] = count;
    scan::portable::copy_padded(at + 1, rest, n);
    at[n + 1] = record_end;  // after the copy, which may have run past it
    out.commit(n + 2);
}

// Writes a rebuilt line: `same` shared bytes, the rest in one piece, the line
// feed. Both must be followed by scan::slack readable bytes.
inline void put_line(writer& out, const unsigned char* shared, std::size_t same, const unsigned char* rest,
                     std::size_t n) {
    assert(same <= max_same);
    if (n > store_capacity) {
        out.put(shared, same);
        out.put(rest, n);
        out.put_byte(record_end);
        return;
    }
    unsigned char* at = out.reserve(same + n + 1);
    scan::portable::copy_padded(at, shared, same);
    scan::portable::copy_padded(at + same, rest, n);
    at[same + n] = record_end;
    out.commit(same + n + 1);
}

// Hands each remaining piece of a line that did not end in its first piece
// to `take`, up to the line's end (or the input's).
template <class Take>
inline void take_rest_of_line(line_reader& in, Take take) {
    piece more;
    for (bool last = false; !last && in.next_piece(more, 1); last = more.last) take(more);
}

// Passes the rest of such a line from `in` to `out`, then the line feed.
inline void pass_rest_of_line(line_reader& in, writer& out) {
    take_rest_of_line(in, [&](const piece& p) { out.put(p.data, p.size); });
    out.put_byte(record_end);
}

// Reads past the rest of such a line.
inline void skip_rest_of_line(line_reader& in) {
    take_rest_of_line(in, [](const piece&) {});
}

}  // namespace frontcode
