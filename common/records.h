// SPDX-License-Identifier: MIT
// The record layout at work: the store of the previous line's head that
// both directions keep, where records end in a block of coded stream, the
// one walk over whole records, the end rule of a stream, and the rule that
// rebuilds a line from a record.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <frontcode/format.h>

#include "isa/portable.h"

namespace frontcode {

// The first bytes of the line handled last, and how many of them there are
// (at most store_capacity), with room for padded copies into it.
struct line_store {
    unsigned char text[store_capacity + isa::slack] = {};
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

// The first line feed of n bytes, or null; from may be null when n is 0.
inline const unsigned char* find_end(const unsigned char* from, std::size_t n) noexcept {
    return n != 0 ? static_cast<const unsigned char*>(std::memchr(from, record_end, n)) : nullptr;
}

// The walk over whole records: calls visit(start, lf) for each record
// standing whole from `from` (a record's start) on, while it returns true,
// the line feeds found a block at a time by Steps' line-feed mask; returns
// where the records it passed end.
template <class Steps, class Visit>
FRONTCODE_INLINE inline const unsigned char* for_whole_records(const unsigned char* from, const unsigned char* end,
                                                               Visit visit) noexcept {
    const unsigned char* p = from;
    bool end_before = true;  // p starts a record
    for (const unsigned char* block = from; end - block >= static_cast<std::ptrdiff_t>(isa::block);
         block += isa::block) {
        for (std::uint64_t ends = record_ends(Steps::byte_mask(block, record_end), end_before); ends != 0;
             ends &= ends - 1) {
            const unsigned char* lf = block + isa::bit_index(ends);
            if (!visit(p, lf)) return p;
            p = lf + 1;
        }
    }
    while (end - p >= 2) {
        const unsigned char* lf = find_end(p + 1, static_cast<std::size_t>(end - p - 1));
        if (lf == nullptr || !visit(p, lf)) break;
        p = lf + 1;
    }
    return p;
}

// The end rule of a stream: what follows its last line feed, `left` bytes,
// is a line when it holds a count and at least one byte after it (a last
// record without its line feed); a count alone at the end stands for no
// line.
constexpr bool ends_in_line(std::size_t left) { return left >= 2; }

// The rule that rebuilds a line from a record, in one place for every way
// of decoding. A count beyond the previous line's length stands for that
// line itself, and the record's rest is read through and dropped.
inline bool stands_for_previous(std::size_t same, std::size_t prev_size) { return same > prev_size; }

// What a head holds of a line of `length` bytes: all of them, or the first
// store_capacity.
constexpr std::size_t held_length(std::uint64_t length) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(length, store_capacity));
}

// Otherwise the line is the previous line's first `same` bytes, already in
// the store, then the rest; the store keeps the rest's first bytes after
// them, up to its capacity. Returns the length of the head now kept.
// `prev_size` is the previous head's length as the caller knows it: a
// buffered loop holds it in a local and brings the store's size up to date
// only when it stops, so the store's own size may be stale here.
template <class Steps = isa::portable::steps>
FRONTCODE_INLINE inline std::size_t keep_head(line_store& prev, [[maybe_unused]] std::size_t prev_size,
                                              std::size_t same, const unsigned char* rest, std::size_t size) {
    assert(same <= prev_size && prev_size <= store_capacity);
    const std::size_t keep = held_length(same + size) - same;
    Steps::copy_padded(prev.text + same, rest, keep);
    prev.size = same + keep;
    return prev.size;
}

// The same with exact copies, into a head of store_capacity bytes with no
// room past them, or from a rest with none past its end.
inline std::size_t follow_head(unsigned char* head, std::size_t same, const unsigned char* rest, std::size_t size) {
    assert(same <= store_capacity);
    const std::size_t keep = held_length(same + size) - same;
    std::memcpy(head + same, rest, keep);
    return same + keep;
}

}  // namespace frontcode
