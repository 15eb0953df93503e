// SPDX-License-Identifier: MIT
// Searches on threads, for the whole searches: a list cut into pieces (at
// an index's restart points, or a packed file's blocks), each searched by
// a grepper resumed after the line before it, the pieces' lines written in
// order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <frontcode/grep.h>

namespace frontcode {

// What a piece's search made: its lines, in a buffer that is the slot's
// and reused by the pieces after it, and its counts.
struct piece_output {
    unsigned char* bytes = nullptr;
    std::size_t size = 0, room = 0;
    std::uint64_t selected = 0, lines = 0, line_bytes = 0, scanned = 0;
    int error = 0;  // an errno value: the piece failed
    // Makes room when the buffer is full, waiting for the piece's turn to
    // write; false when the search has stopped.
    bool (*flush)(void* context, piece_output& full) noexcept = nullptr;
    void* flush_context = nullptr;
};

// Runs g over all of `in` (its end the stream's end, or a record's) into
// `into`, flushing it when full; sets the counts, or error.
void grep_into(grepper& g, frontcode_in in, piece_output& into) noexcept;

// The threads a search of `coded` bytes asks for: `asked`, or for 0 one
// a processor, up to a few, and no more than one a piece of the list
// (256 KiB).
unsigned threads_for(unsigned asked, std::uint64_t coded) noexcept;

// Searches pieces 0 to count - 1, piece k by search(context, k, worker,
// into) on one of `threads` threads, the calling one among them (worker,
// from 0, names it), and hands each piece's lines to write(write_context,
// bytes) in order, from whichever thread; write returns false to stop,
// having said why. A piece that fails stops the search there, with its
// error in result (read_error) and its number in `failed`. At most a few
// pieces a thread run ahead of the writing, each into a slot's buffer of
// a fixed size, so memory stays bounded and is reused. False, with
// nothing done, when its few buffers cannot be had.
struct piece_search {
    void (*search)(void* context, std::size_t k, unsigned worker, piece_output& into) noexcept;
    void* context;
};
bool search_in_order(std::size_t count, unsigned threads, piece_search search,
                     bool (*write)(void*, std::span<const unsigned char>), void* write_context, grep_result& result,
                     std::size_t& failed) noexcept;

// Searches `coded` on up to `threads` threads (0: one a processor, up to a
// few) over the pieces between restart points of `index`, handing the
// lines to write(context, bytes) in order; write returns false to stop
// (having set what failed in `result`). False, with nothing done, when the
// search is not for threads: one thread, a small list, a count to stop at,
// or an index that does not describe the list.
bool grep_blocks(std::span<const unsigned char> coded, std::span<const unsigned char> index, const file_time* time,
                 std::span<const pattern> patterns, grep_options options, unsigned threads, grep_result& result,
                 bool (*write)(void*, std::span<const unsigned char>), void* context) noexcept;

}  // namespace frontcode
