// SPDX-License-Identifier: MIT
// Fixed-string searches in a coded stream, on the coded bytes: a line is
// searched only in its rest and the bytes before it that a match could
// straddle, since a match inside the bytes it shares with the line before
// was a match of that line.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "frontcode's C++ headers need C++20 (-std=c++20); from C, include <frontcode/c.h>"
#endif

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <frontcode/c.h>
#include <frontcode/codec.h>
#include <frontcode/export.h>
#include <frontcode/format.h>
#include <frontcode/io.h>
#include <frontcode/look.h>
#include <frontcode/version.h>
#if FRONTCODE_PACKED
#include <frontcode/pack.h>
#endif

namespace frontcode {

// A fixed string looked for: bytes, no character set assumed. An empty one
// is in every line; one that holds a line feed is in none.
using pattern = std::span<const unsigned char>;

inline pattern pattern_of(std::string_view s) noexcept {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

struct grep_options {
    bool ignore_case = false;              // ASCII letters match in either case
    bool count_only = false;               // lines are counted, none written
    std::uint64_t max_count = UINT64_MAX;  // the search stops after this many lines
};

// The lines of a coded stream that hold any of the patterns, step-wise, as
// the decoder is driven: each call consumes what it can of `in`, writes the
// lines selected (with their line feeds) into the room of `out`, and
// returns more, or done once the search is over: at the end of the input
// with `end` set, or after max_count lines (input is then left
// unconsumed). The stream is read as the decoder reads it, sorted or not.
//
// A record is taken only once it stands whole in `in` (up to its line
// feed, or to the end with `end` set): a caller that gets more with input
// left unconsumed keeps those bytes and gives them again with more after
// them. A selected line is written as room allows, across calls.
//
// The patterns (the span and their bytes) are the caller's and must
// outlive the grepper. Nothing here allocates or throws.
class FRONTCODE_API grepper {
public:
    explicit grepper(std::span<const pattern> patterns, grep_options options = {}) noexcept;

    // Searches from the start of a stream again.
    void reset() noexcept;
    // Searches from the middle of a stream: the next record follows a line
    // of `length` bytes whose first bytes (all of them, or the first
    // store_capacity) are `head`. That line itself is not written.
    void resume(std::span<const unsigned char> head, std::uint64_t length) noexcept;

    step_status grep(frontcode_out& out, frontcode_in& in, bool end) noexcept;

    std::uint64_t selected() const noexcept { return selected_; }  // lines selected so far
    std::uint64_t lines() const noexcept { return lines_; }        // lines read
    // Bytes of the lines read (without line feeds), and of those how many
    // were looked at: the rests and the bytes a match could straddle.
    std::uint64_t line_bytes() const noexcept { return line_bytes_; }
    std::uint64_t scanned() const noexcept { return scanned_; }
    bool over() const noexcept { return over_ && pending_head_ == 0 && pending_rest_ == 0 && !pending_end_; }

    // What the loops compiled for an instruction set reach.
    struct needle {
        const unsigned char* bytes;
        std::size_t size;
        unsigned char first, first2, last, last2;  // either case of the first and last bytes
    };
    static constexpr std::size_t none = SIZE_MAX;  // no match: its end is past any line
    static constexpr std::size_t head_room = 2 * store_capacity + std::size_t{2} * 64;
    static constexpr std::size_t filtered_longest = 64;  // the longest pattern the buffered loop filters

private:
    friend struct grep_loop;
    friend struct grep_access;

    void prepare() noexcept;
    void mark_straddles(pattern p) noexcept;
    bool take_record(frontcode_in& in, bool end) noexcept;
    bool write_pending(frontcode_out& out, frontcode_in& in) noexcept;
    std::size_t search(const unsigned char* head, std::size_t count, const unsigned char* rest, std::size_t length,
                       std::size_t ahead, std::size_t behind) const noexcept;

    std::span<const pattern> patterns_;
    grep_options options_;
    needle needles_[8] = {};
    std::size_t needle_count_ = 0;  // patterns that can match, the first eight in needles_
    std::size_t longest_ = 0;       // of those
    bool every_line_ = false;       // an empty pattern
    // Bit a | b << 8 set where a rest that starts with bytes a, b may end a
    // match that straddles its count: a, b begin one of a pattern's ends
    // (of two bytes or more), or a ends one.
    std::uint64_t straddles_[65536 / 64] = {};
    int set_;  // the instruction set of the loops

    std::size_t previous_ = 0;      // the line before's length, up to store_capacity
    std::size_t first_end_ = none;  // where its first match ends
    std::uint64_t selected_ = 0, lines_ = 0, line_bytes_ = 0, scanned_ = 0;
    std::size_t pending_head_ = 0;  // of a selected line, bytes of head_ still to write
    std::size_t pending_from_ = 0;
    std::size_t pending_rest_ = 0;    // bytes of its rest, at in.pos, still to write
    bool pending_line_feed_ = false;  // one to pass over in the input after them
    bool pending_end_ = false;        // a line feed to write after them
    bool over_ = false;
    unsigned char head_[head_room] = {};  // the line before's first bytes, and room for the steps' reads
};

// How a whole search ended.
struct grep_result {
    status code = status::done;                            // done, read_error, write_error or out_of_memory
    std::uint64_t selected = 0;                            // lines selected (written, unless counted only)
    std::uint64_t lines = 0, line_bytes = 0, scanned = 0;  // as the grepper's
    bool indexed = false;                                  // whether an index was used
    int error = 0;                                         // errno, with read_error, write_error or out_of_memory
    explicit operator bool() const noexcept { return code == status::done; }
};

// The whole search over bytes in memory. With an index (an empty span for
// none, checked against the bytes and against `time` unless it is null)
// the stream is searched in blocks on up to `threads` threads (0: one a
// processor, up to a few, and no more than one a MiB of coded bytes); the
// lines come out in order, and a count to stop at keeps one thread.
FRONTCODE_API grep_result grep(std::span<const unsigned char> coded, std::span<const unsigned char> index,
                               const file_time* time, std::span<const pattern> patterns, grep_options options,
                               sink& out, unsigned threads = 1) noexcept;
// Over a descriptor (read from its offset; a regular file is mapped, and
// the index, a descriptor or -1, is used only on a regular file read from
// its start, and only if it describes it as it is now).
FRONTCODE_API grep_result grep(int fd, int index_fd, std::span<const pattern> patterns, grep_options options, sink& out,
                               unsigned threads = 1) noexcept;

}  // namespace frontcode

#if FRONTCODE_PACKED
namespace frontcode {

// How a search in a packed file ended.
struct packed_grep_result {
    unpack_result read;          // done, or why the search stopped
    std::uint64_t selected = 0;  // lines selected
};
// The search in a packed file (frontcode(5)), each block read and checked
// as unpack checks it; damage ends it with the lines before the damaged
// block written. On `threads` threads (0: as for grep) the blocks are
// searched at once, a block a task, and their lines written in order; a
// count to stop at keeps one thread.
FRONTCODE_API packed_grep_result grep_packed(const positioned& in, std::span<const pattern> patterns,
                                             grep_options options, sink& out, unsigned threads = 1) noexcept;
// The same in a zstd file of a coded stream without the packed index, read
// from the descriptor's offset (a pipe too) on one thread; a frame that
// fails zstd's checks or is cut short is damage at damage_at::stream.
FRONTCODE_API packed_grep_result grep_zstd(int fd, std::span<const pattern> patterns, grep_options options,
                                           sink& out) noexcept;

}  // namespace frontcode
#endif
