// SPDX-License-Identifier: MIT
// The records of a coded stream as the packed file's writer and readers
// take them: each count checked against the line before, that line's first
// bytes followed, a block's first line kept as its key. The walk is the
// record rules' (records.h), in the widest instruction set this processor
// runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "isa/instruction_sets.h"
#include "pack_format.h"
#include "records.h"

namespace frontcode::pack_detail {

// The line before the next record: its length and first bytes.
struct line_before {
    line_store head;
    std::uint64_t length = 0;
};

// A walk over the whole records of [from, end) that start before stop_at
// and are no longer than `longest` bytes (count and line feed included).
struct record_run {
    const unsigned char* from;
    const unsigned char* end;
    const unsigned char* stop_at;
    line_before* line;
    std::size_t longest = SIZE_MAX;
    const unsigned char* stopped = nullptr;  // out: the first record not taken
    std::uint64_t lines = 0;                 // out: the records taken
    bool refused = false;                    // out: stopped at a count beyond the line before
};

// Takes the records of `run` in instruction set `set`, which this processor
// must run.
void follow_records(isa::instruction_set set, record_run& run) noexcept;

// A line's first bytes kept as a key.
struct key_bytes {
    unsigned char bytes[pack_format::max_key];
    unsigned size = 0;
};

// The records of a block, in order from `line`: false at a count beyond the
// line before. `first` gets the block's first line's key, `lines` the lines
// it holds; `unended` is set when the block ends without a line feed (in a
// last line without one, or a count alone, which stands for no line), after
// which nothing may follow.
bool block_records(std::span<const unsigned char> coded, line_before& line, key_bytes& first, std::uint64_t& lines,
                   bool& unended) noexcept;

}  // namespace frontcode::pack_detail
