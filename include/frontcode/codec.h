// SPDX-License-Identifier: MIT
// Front-coding in C++: a step-wise encoder and decoder that the caller
// drives with buffers of its own, whole runs from a source to a sink
// (encode is what trunc does, decode what expand does), a line encoder and a
// line decoder. The C interface in <frontcode/c.h> is the same core.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "frontcode's C++ headers need C++20 (-std=c++20); from C, include <frontcode/c.h>"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <frontcode/c.h>
#include <frontcode/export.h>
#include <frontcode/format.h>
#include <frontcode/io.h>

namespace frontcode {

// ---- Step-wise coding: the caller keeps the loop ----------------------------
//
// A call takes the caller's output and input buffers (frontcode_out and
// frontcode_in, with positions), in the order of the C functions, consumes
// what it can, produces what fits, and returns a step_status, whose values
// are the C codes: <frontcode/c.h> says it all (progress, end, errors, and
// what a call after done does). The state is fixed, inside the object:
// nothing is allocated, nothing is global, and lines of any length take the
// same memory. Calls never throw.

constexpr std::size_t step_state_size = 4096;

// What a step call returns.
enum class step_status : int {
    done = FRONTCODE_DONE,
    more = FRONTCODE_MORE,
    same_count_exceeded = FRONTCODE_SAME_COUNT_EXCEEDED,
    bad_argument = FRONTCODE_BAD_ARGUMENT,
};

// What the encoder and the decoder share: their state, and what they report.
class FRONTCODE_API step_coder {
public:
    // Encoder: after same_count_exceeded the 1-based line that cannot be
    // coded, before it the lines begun so far. Decoder: the lines begun so
    // far (a count with nothing after it at the end begins none); it never
    // goes down.
    std::uint64_t line() const noexcept;
    // Bytes handed out over the stream, and how many of them end at a whole
    // record (encoder) or line (decoder): a long line's first bytes go out
    // before its end is read, so a caller that fails there cuts back to whole.
    std::uint64_t produced() const noexcept;
    std::uint64_t whole() const noexcept;

protected:
    step_coder() noexcept = default;
    alignas(64) unsigned char state_[step_state_size];
};

class FRONTCODE_API encoder : public step_coder {
public:
    encoder() noexcept;
    // Starts a new stream; clears an error.
    void reset() noexcept;
    // As frontcode_encode.
    step_status encode(frontcode_out& out, frontcode_in& in, bool end) noexcept;
};

class FRONTCODE_API decoder : public step_coder {
public:
    decoder() noexcept;
    void reset() noexcept;
    // As frontcode_decode: malformed input decodes as the format defines.
    step_status decode(frontcode_out& out, frontcode_in& in, bool end) noexcept;
};

// The most output that any input of `size` bytes can make, and that some
// input of that size does make (as frontcode_encode_bound and
// frontcode_decode_bound; SIZE_MAX where that does not fit a size_t).
FRONTCODE_API std::size_t encode_bound(std::size_t size) noexcept;
FRONTCODE_API std::size_t decode_bound(std::size_t size) noexcept;
// The exact number of bytes the whole coded stream `coded` decodes to, as
// frontcode_decoded_size: in one pass, with no output; SIZE_MAX where that
// does not fit a size_t.
FRONTCODE_API std::size_t decoded_size(std::span<const unsigned char> coded) noexcept;

// ---- Whole runs from a source to a sink -------------------------------------

enum class status {
    done,                 // the input has ended and all output is with the sink
    same_count_exceeded,  // a line shares more than max_same bytes with the previous one
    read_error,           // the source failed
    write_error,          // the sink failed
    bad_buffers,          // the buffers given are absent or smaller than the minimum (error is EINVAL)
    unsorted,             // making an index: the lines are not in byte order (line is the first below the one before)
    out_of_memory,        // buffers could not be allocated (error is ENOMEM)
};

struct result {
    status code = status::done;
    // same_count_exceeded: the 1-based number of the line that cannot be coded.
    std::uint64_t line = 0;
    // Bytes the sink has taken.
    std::uint64_t written = 0;
    // Of those, the bytes up to the end of the last whole record (encode) or
    // line (decode). They equal `written` unless the run failed in the
    // middle of a long line, whose first bytes may already be with the sink
    // when a later read or write fails: cut the output back to `whole` to
    // keep whole records only. With same_count_exceeded, every record
    // before that line is whole and written.
    std::uint64_t whole = 0;
    // read_error, write_error, bad_buffers, out_of_memory: the errno value.
    int error = 0;

    explicit operator bool() const noexcept { return code == status::done; }
};

// Bytes at the end of each buffer that the codec's vector steps may touch
// beyond the data; the minimum sizes below include them.
constexpr std::size_t vector_slack = 128;

// The input buffer holds a line's head after the bytes a count may reach
// back over; the output buffer holds a short line whole: its shared bytes,
// a rest of up to store_capacity bytes and the line feed.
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
// Buffers below the minimum give bad_buffers, in every build.
FRONTCODE_API result encode(source& in, sink& out, buffers work) noexcept;

// Restores every line of the coded stream `in` onto `out`, each ended by a
// line feed. Malformed input is decoded as the format defines, never refused.
FRONTCODE_API result decode(source& in, sink& out, buffers work) noexcept;

// As above, from a regular file through a mapping (mapped_source): each
// window of the file is coded where it lies, with no copy into `work`'s
// input buffer.
FRONTCODE_API result encode(mapped_source& in, sink& out, buffers work) noexcept;
FRONTCODE_API result decode(mapped_source& in, sink& out, buffers work) noexcept;

// As above, in buffers of the default size that the call allocates (and
// status out_of_memory when it cannot).
FRONTCODE_API result encode(source& in, sink& out) noexcept;
FRONTCODE_API result decode(source& in, sink& out) noexcept;

// The shape of encode and decode, for callers that choose one at run time.
using codec = result (*)(source& in, sink& out, buffers work) noexcept;
using mapped_codec = result (*)(mapped_source& in, sink& out, buffers work) noexcept;

// ---- Lines one at a time ----------------------------------------------------

// Codes lines handed to it one at a time onto a sink, for callers whose
// lines are in memory. put(line) codes `line` as one line (a line feed in
// it ends a line there, as in a stream); finish() writes everything out.
// Holds one fixed buffer; nothing else is allocated.
class FRONTCODE_API line_encoder {
public:
    explicit line_encoder(sink& out) noexcept;
    line_encoder(const line_encoder&) = delete;
    line_encoder& operator=(const line_encoder&) = delete;

    // False once the run has failed (see finish for why); then it does nothing.
    bool put(std::string_view line) noexcept;
    // Writes out what is held and gives the run's result.
    result finish() noexcept;

private:
    bool feed(std::string_view bytes, bool end) noexcept;
    bool flush() noexcept;

    encoder encoder_;
    unsigned char buffer_[8192];
    sink& sink_;
    result result_;
    std::size_t used_ = 0;
};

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
