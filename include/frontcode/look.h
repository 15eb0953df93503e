// SPDX-License-Identifier: MIT
// Prefix lookups in a sorted coded stream, on the coded bytes, with an
// optional index of restart points beside the file.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "frontcode's C++ headers need C++20 (-std=c++20); from C, include <frontcode/c.h>"
#endif

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <frontcode/c.h>
#include <frontcode/codec.h>
#include <frontcode/export.h>
#include <frontcode/format.h>
#include <frontcode/io.h>

namespace frontcode {

// The lines of a sorted coded stream that begin with a prefix, step-wise, as
// the decoder is driven: each call consumes what it can of `in`, writes the
// matching lines (with their line feeds) into the room of `out`, and returns
// more, or done once the lookup is over: past the last line that can match
// (input is then left unconsumed and need not be given), or at the end of
// the input with `end` set. Only the lines written are rebuilt; a record
// whose count reaches past what the line before shares with the prefix is
// skipped to its line feed unread.
//
// The stream is read as the decoder reads it (a count past the line
// before's length stands for that line, a last record without its line feed
// is a line, a count alone at the end stands for nothing). On a stream
// whose lines are not in byte order the result is the lines from the first
// that is not below the prefix, as long as they begin with it.
//
// The prefix is the caller's and must outlive the looker. Nothing here
// allocates or throws.
class FRONTCODE_API looker {
public:
    explicit looker(std::span<const unsigned char> prefix) noexcept;
    explicit looker(std::string_view prefix) noexcept
        : looker(std::span{reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size()}) {}

    // Looks from the start of a stream again.
    void reset() noexcept;
    // Looks from the middle of a stream: the next record follows a line of
    // `length` bytes whose first bytes (all of them, or the first
    // store_capacity) are `head`. That line itself is not written.
    void resume(std::span<const unsigned char> head, std::uint64_t length) noexcept;

    step_status look(frontcode_out& out, frontcode_in& in, bool end) noexcept;

    // For a caller that holds the rest of the stream, before the first
    // call to look: passes over the records before the first that matches
    // or ends the lookup, leaving in.pos at its start.
    void skip_below(frontcode_in& in) noexcept {
        if (matched_ < prefix_size_ && phase_ == phase::count) skip_whole_records(in);
    }

    // Lines written so far, and whether the lookup is over.
    std::uint64_t found() const noexcept { return found_; }
    bool over() const noexcept { return over_ && pending_ == 0 && !pending_end_; }

private:
    enum class phase : unsigned char { count, counted, skip, repeat, compare, write };

    void skip_whole_records(frontcode_in& in) noexcept;
    void write_whole_records(frontcode_out& out, frontcode_in& in) noexcept;
    void start_record(unsigned char count) noexcept;
    void skip(frontcode_in& in, bool end) noexcept;
    void compare(frontcode_in& in, bool end) noexcept;
    void write(frontcode_out& out, frontcode_in& in, bool end) noexcept;
    void line_past() noexcept;

    const unsigned char* prefix_;
    std::size_t prefix_size_;
    std::size_t matched_ = 0;   // what the line before shares with the prefix
    std::size_t previous_ = 0;  // the line before's length, up to store_capacity
    std::size_t at_ = 0;        // where in the line the record's bytes are
    std::uint64_t found_ = 0;
    const unsigned char* pending_from_ = nullptr;  // bytes to write before going on
    std::size_t pending_ = 0;
    bool pending_end_ = false;  // a line feed to write after them
    bool over_ = false;
    phase phase_ = phase::count;
    unsigned char count_ = 0;
    unsigned char head_[store_capacity] = {};  // the line before's first bytes, while lines match
    unsigned char instruction_set_ = 0;        // whose steps the buffered loops run, chosen at construction
};

// How a whole lookup ended.
struct look_result {
    status code = status::done;  // done, read_error, write_error or out_of_memory
    std::uint64_t found = 0;     // lines written
    bool indexed = false;        // whether an index was used
    int error = 0;               // errno, with read_error, write_error or out_of_memory (ENOMEM)
    explicit operator bool() const noexcept { return code == status::done; }
};

// The index of a coded file (FILE.fci beside FILE): restart points every
// index_stride bytes of the coded stream, each with the offset of a record,
// the lines before it, and the line before it (its length and first
// store_capacity bytes), so that a lookup starts at the last point below the
// prefix; and what the file was when it was made (its size, modification
// time and check sums of its bytes), so that an index that no longer
// describes the file is never used. frontcode(5) has the layout.
constexpr std::size_t index_stride = std::size_t{32} << 10;
constexpr std::size_t index_header_size = 64;
constexpr std::size_t index_entry_size = 40;
// The most an entry costs, against the bytes it covers: under 1 %.
static_assert((index_entry_size + store_capacity) * 100 < index_stride, "an index stays under 1 % of its file");

// What identifies a file's state beyond its bytes: its modification time
// (zero for bytes in memory).
struct file_time {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

// Makes the index of `coded` (made at `time`), appended to `index`, and
// returns 0; or, for lines not in byte order, makes none and returns the
// number (from 1) of the first line below the one before it: a lookup
// through an index finds the lines of a sorted list only. Throws only
// std::bad_alloc.
FRONTCODE_API std::uint64_t make_index(std::span<const unsigned char> coded, file_time time, std::string& index);

// Where a lookup in `coded` may start, from `index`: the offset, and the
// line before it; offset 0 (from the start) when no point is below the
// prefix. False when the index does not describe `coded` as made at `time`
// (another file, changed since, damaged): it must not be used then. A null
// `time` checks the bytes only.
struct restart_point {
    std::uint64_t offset = 0;
    std::uint64_t line = 0;               // lines before offset
    std::uint64_t length = 0;             // of the line before offset
    std::span<const unsigned char> head;  // its first bytes, within the index
};
FRONTCODE_API bool find_restart(std::span<const unsigned char> coded, const file_time* time,
                                std::span<const unsigned char> index, std::span<const unsigned char> prefix,
                                restart_point& point) noexcept;

// The whole lookup over bytes in memory, with an index or an empty span
// (checked against the bytes, and against `time` unless it is null).
FRONTCODE_API look_result look(std::span<const unsigned char> coded, std::span<const unsigned char> index,
                               const file_time* time, std::span<const unsigned char> prefix, sink& out) noexcept;
// Over a descriptor (read from its offset; a regular file is mapped, and the
// index, a descriptor or -1, is used only on a regular file read from its
// start, and only if it describes it as it is now).
FRONTCODE_API look_result look(int fd, int index_fd, std::span<const unsigned char> prefix, sink& out) noexcept;

// Lines between two bounds, in byte order: from the first at or after
// `from` up to the last before `to` (none when `from` is not below `to`).
// Found as a lookup finds its first line; a count rebuilds no line, and
// with an index walks only the records between the restart points and the
// two ends, taking the lines before each point from the index. As with
// look, `found` is the lines written or counted, and a stream whose lines
// are not in byte order gives the lines between where the bounds are met.
FRONTCODE_API look_result look_range(std::span<const unsigned char> coded, std::span<const unsigned char> index,
                                     const file_time* time, std::span<const unsigned char> from,
                                     std::span<const unsigned char> to, sink& out) noexcept;
FRONTCODE_API look_result look_range(int fd, int index_fd, std::span<const unsigned char> from,
                                     std::span<const unsigned char> to, sink& out) noexcept;
FRONTCODE_API look_result count_range(std::span<const unsigned char> coded, std::span<const unsigned char> index,
                                      const file_time* time, std::span<const unsigned char> from,
                                      std::span<const unsigned char> to) noexcept;
FRONTCODE_API look_result count_range(int fd, int index_fd, std::span<const unsigned char> from,
                                      std::span<const unsigned char> to) noexcept;
// The number of lines that begin with `prefix`, in `found`, as look would
// write them.
FRONTCODE_API look_result count(std::span<const unsigned char> coded, std::span<const unsigned char> index,
                                const file_time* time, std::span<const unsigned char> prefix) noexcept;
FRONTCODE_API look_result count(int fd, int index_fd, std::span<const unsigned char> prefix) noexcept;

// The index of the regular file open at fd, whole, into `index`: done;
// unsorted with the first line out of byte order in `line`, and no index;
// read_error with errno (not a regular file, cut short while read); or
// out_of_memory.
FRONTCODE_API result make_index(int fd, std::string& index);
// The same written to index_fd as it is made, so that memory stays the same
// whatever the file's size: a regular file open for reading and writing,
// whose bytes from offset 0 become the index (written at their places, the
// file cut to its size). On anything but done they are of no use, and
// write_error gives the errno of a write that failed.
FRONTCODE_API result make_index(int fd, int index_fd);

}  // namespace frontcode
