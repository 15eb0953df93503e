// SPDX-License-Identifier: MIT
// Merging sorted coded streams into one coded stream without decoding
// them whole: what fc-merge does. The C interface is frontcode_merge in
// <frontcode/c.h>, the same core.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "frontcode's C++ headers need C++20 (-std=c++20); from C, include <frontcode/c.h>"
#endif

#include <cstddef>
#include <cstdint>
#include <span>

#include <frontcode/export.h>
#include <frontcode/io.h>

namespace frontcode {

enum class merge_status {
    done,                       // every input has ended and all output is with the sink
    same_count_exceeded,        // two lines next to each other in the merged stream share more than 255 bytes
    unsorted,                   // an input's line comes before the line before it
    input_same_count_exceeded,  // an input's line shares more than 255 bytes with the line before it
    read_error,                 // a source failed
    write_error,                // the sink failed
    out_of_memory,              // the merge's buffers could not be allocated (error is ENOMEM)
};

struct merge_result {
    merge_status code = merge_status::done;
    // unsorted, input_same_count_exceeded, read_error: the input, an index
    // into the sources given.
    std::size_t input = 0;
    // unsorted, input_same_count_exceeded: the 1-based line of that input;
    // same_count_exceeded: the 1-based line of the merged stream.
    std::uint64_t line = 0;
    // Bytes the sink has taken, and of those the bytes of whole records;
    // every record before the line an error names is whole and written.
    std::uint64_t written = 0;
    std::uint64_t whole = 0;
    // read_error, write_error, out_of_memory: the errno value.
    int error = 0;

    explicit operator bool() const noexcept { return code == merge_status::done; }
};

// What is made of the inputs' lines: all of them, those in every input, or
// those of the first input in none of the others. Equal lines are paired as
// comm(1) pairs them: a line n times in one input and m times in another is
// in both min(n, m) times, and in the first only max(n - m, 0) times; over
// more inputs the pairing goes an input at a time.
enum class merge_mode { all, intersect, subtract };

struct merge_options {
    // Leave out a line equal to the one written before it (sort -m -u).
    bool unique = false;
    merge_mode mode = merge_mode::all;
};

// Merges the coded streams of `inputs`, each of lines in byte order, onto
// `out` as one coded stream: the bytes that decoding each, merging their
// lines (LC_ALL=C sort -m, or -m -u) and coding the result give, in byte
// order with lines that compare equal taken from the earlier input. Lines
// are compared from where they differ, using the records' counts, and a
// long line's rest passes from its input to the output without being held:
// memory is a fixed 130 KiB or so per input plus about 320 KiB, allocated
// for the call, whatever the lines' lengths. Stops at an input out of
// order, or at a line that cannot be coded, with every record before it
// whole and written. With intersect or subtract, the lines of the result
// in the same way, read from every input to its end and checked the same;
// two equal lines longer than store_capacity bytes in different inputs are
// compared through a copy of their rests.
FRONTCODE_API merge_result merge(std::span<source* const> inputs, sink& out, merge_options options = {}) noexcept;

}  // namespace frontcode
