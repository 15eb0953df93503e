// SPDX-License-Identifier: MIT
// The whole search over bytes read in order (a pipe, a file read with
// read(2), the coded stream of a zstd or packed file), into a buffer that
// grows only to hold a record longer than it, for the whole searches.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include <frontcode/grep.h>

#include "reads.h"

namespace frontcode {

constexpr std::size_t grep_output_size = std::size_t{256} << 10;
constexpr std::size_t grep_input_size = std::size_t{256} << 10;

inline grep_result grep_failed(status code, int error) noexcept {
    grep_result r;
    r.code = code;
    r.error = error;
    return r;
}

inline void take_counts(grep_result& r, const grepper& g) noexcept {
    r.selected = g.selected();
    r.lines = g.lines();
    r.line_bytes = g.line_bytes();
    r.scanned = g.scanned();
}

// Memory from the C allocator, freed with its owner, that may double.
struct block_buffer {
    unsigned char* bytes;
    std::size_t size;
    explicit block_buffer(std::size_t n) noexcept : bytes(static_cast<unsigned char*>(std::malloc(n))), size(n) {}
    ~block_buffer() { std::free(bytes); }
    block_buffer(const block_buffer&) = delete;
    block_buffer& operator=(const block_buffer&) = delete;
    bool grow() noexcept {
        if (size > SIZE_MAX / 2) return false;
        auto* more = static_cast<unsigned char*>(std::realloc(bytes, 2 * size));
        if (more == nullptr) return false;
        bytes = more;
        size *= 2;
        return true;
    }
};

// read(into, error) gives the next bytes: a count, 0 at the end, or 0
// with error set.
template <class Read>
grep_result grep_reading(Read read, std::span<const pattern> patterns, grep_options options, sink& out) noexcept {
    block_buffer input(grep_input_size), output(grep_output_size);
    if (input.bytes == nullptr || output.bytes == nullptr) return grep_failed(status::out_of_memory, ENOMEM);
    grepper search(patterns, options);
    frontcode_out o{output.bytes, grep_output_size, 0};
    std::size_t kept = 0;  // unconsumed bytes at the buffer's start
    for (;;) {
        if (kept == input.size && !input.grow()) return grep_failed(status::out_of_memory, ENOMEM);
        int error = 0;
        const std::size_t n = read(std::span<unsigned char>{input.bytes + kept, input.size - kept}, error);
        if (error != 0) return grep_failed(status::read_error, error);
        const bool end = n == 0;
        frontcode_in in{input.bytes, kept + n, 0};
        step_status step;
        for (;;) {
            step = search.grep(o, in, end);
            if (step == step_status::done || o.pos != o.size) break;  // over, or the input runs short
            if (const int e = write_lines(out, o, false); e != 0) return grep_failed(status::write_error, e);
        }
        // What was found goes out before the next read, which may wait: the
        // lines written whole (a line still being written is kept).
        if (const int e = write_lines(out, o, step == step_status::done); e != 0)
            return grep_failed(status::write_error, e);
        if (step == step_status::done) {
            grep_result r;
            take_counts(r, search);
            return r;
        }
        kept = in.size - in.pos;
        std::memmove(input.bytes, input.bytes + in.pos, kept);
    }
}

}  // namespace frontcode
