// SPDX-License-Identifier: MIT
// Front-coding whole streams: encode (what trunc does) and decode (what
// expand does) from a source to a sink, and a decoder that hands out lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <frontcode/export.h>
#include <frontcode/format.h>
#include <frontcode/io.h>

namespace frontcode {

enum class status {
    done,                 // the input has ended and all output is with the sink
    same_count_exceeded,  // a line shares more than max_same bytes with the previous one
    read_error,           // the source failed
    write_error,          // the sink failed
};

struct result {
    status code = status::done;
    // same_count_exceeded: the 1-based number of the line that cannot be coded.
    std::uint64_t line = 0;
    // Bytes the sink has taken. Unless the sink failed, they end at a record
    // (or line) boundary: with same_count_exceeded, every earlier record.
    std::uint64_t written = 0;
    // read_error, write_error: the errno value the source or sink gave.
    int error = 0;

    explicit operator bool() const noexcept { return code == status::done; }
};

// Bytes at the end of each buffer that the codec's vector steps may touch
// beyond the data; the minimum sizes below include them.
constexpr std::size_t vector_slack = 128;

// The input buffer holds the previous line's head (and its line feed) behind
// the current line's head; the output buffer holds a short line whole: its
// shared bytes, a rest of up to store_capacity bytes and the line feed.
constexpr std::size_t min_input_buffer = (store_capacity + 1) + store_capacity + vector_slack;
constexpr std::size_t min_output_buffer = (max_same + store_capacity + 1) + vector_slack;

// Large enough that a file of millions of lines costs a few hundred reads and
// writes, small enough to stay in cache.
constexpr std::size_t default_buffer_size = std::size_t{256} * 1024;

// The working memory of one run, given by the caller. Two runs at once need
// two sets; nothing else is shared.
struct buffers {
    std::span<unsigned char> input;   // at least min_input_buffer bytes
    std::span<unsigned char> output;  // at least min_output_buffer bytes
};

// A set of default-sized buffers, to declare once (statically, say).
struct default_buffers {
    alignas(64) unsigned char input[default_buffer_size];
    alignas(64) unsigned char output[default_buffer_size];
    operator buffers() noexcept { return {input, output}; }
};

// Codes every line of `in` onto `out`, from the empty previous line, and
// writes everything out. Output is written to the sink before each read of
// the source, so a reader of `out` never waits for lines already read.
// Stops at the first line it cannot code, with the records before it written.
FRONTCODE_API result encode(source& in, sink& out, buffers work) noexcept;

// Restores every line of the coded stream `in` onto `out`, each ended by a
// line feed. Malformed input is decoded as the format defines, never refused.
FRONTCODE_API result decode(source& in, sink& out, buffers work) noexcept;

// The shape of encode and decode, for callers that choose one at run time.
using codec = result (*)(source& in, sink& out, buffers work) noexcept;

// As above, in buffers of the default size that the call allocates.
FRONTCODE_API result encode(source& in, sink& out);
FRONTCODE_API result decode(source& in, sink& out);

// Hands out the lines of a coded stream one at a time, for callers that
// want each line whole (and so hold the longest one in memory).
class FRONTCODE_API line_decoder {
public:
    explicit line_decoder(source& in);
    ~line_decoder();
    line_decoder(const line_decoder&) = delete;
    line_decoder& operator=(const line_decoder&) = delete;

    // Puts the next line, without its line feed, in `line`; false at the end
    // of the stream or on a read error (see outcome).
    bool next(std::string& line);

    // done once the stream has ended, or the read error.
    result outcome() const noexcept;

private:
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace frontcode
