// SPDX-License-Identifier: MIT
// What the step-wise encoder and decoder share: where one call stands in the
// caller's buffers, output held back when the caller's room runs out, and
// the count of bytes that end at a whole record.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include <frontcode/c.h>
#include <frontcode/format.h>

#include "isa/block.h"
#include "isa/instruction_sets.h"

namespace frontcode::step {

// One call's view of the caller's buffers. The vector loops may touch bytes
// beyond them only where the caller says there are some: the programs' own
// buffers end with isa::slack bytes of room, a caller's through the public
// interface with none.
struct window {
    const unsigned char* in = nullptr;
    std::size_t in_size = 0, in_pos = 0;
    unsigned char* out = nullptr;
    std::size_t out_size = 0, out_pos = 0;
    std::size_t in_before = 0;  // readable bytes before in
    std::size_t in_after = 0;   // readable bytes after in + in_size, at most isa::slack
    std::size_t out_after = 0;  // writable bytes after out + out_size, at most isa::slack
    // The caller would rather take its output back and call again than have
    // its last few bytes of room filled a record at a time.
    bool hand_back_early = false;

    std::size_t in_left() const noexcept { return in_size - in_pos; }
    std::size_t out_room() const noexcept { return out_size - out_pos; }
    const unsigned char* in_at() const noexcept { return in + in_pos; }
    unsigned char* out_at() const noexcept { return out + out_pos; }

    // Where the vector loops must stop reading input so as to stay within
    // what may be read, and the last place a run of output `most` bytes long
    // (with its padding) may start.
    const unsigned char* in_fast_end() const noexcept {
        const std::size_t short_by = isa::slack - std::min(in_after, isa::slack);
        return in_size > in_pos + short_by ? in + in_size - short_by : in_at();
    }
    // Whether to return, with output, rather than fill the rest of the room
    // a record at a time: when the room left is too short for the buffered
    // loops to run and the caller asked for it.
    bool hand_back(std::size_t most) const noexcept { return hand_back_early && out_pos != 0 && !out_fits(most); }
    bool out_fits(std::size_t most) const noexcept {
        return out_room() + std::min(out_after, isa::slack) >= most + isa::slack;
    }
    unsigned char* out_fast_last(std::size_t most) const noexcept {
        assert(out_fits(most));
        return out + out_size + std::min(out_after, isa::slack) - isa::slack - most;
    }
};

// Output made but not yet handed out, up to N bytes (with slack for padded
// copies into it), and whether it ends a whole record or line.
template <std::size_t N>
struct pending {
    unsigned char bytes[N + isa::slack];
    std::size_t pos = 0, size = 0;
    bool whole = false;

    bool empty() const noexcept { return pos == size; }
    void set(std::size_t n, bool ends_whole) noexcept {
        assert(empty() && n <= N);
        pos = 0;
        size = n;
        whole = ends_whole;
    }
    // Hands out what fits; true once nothing is left.
    bool drain(window& w) noexcept {
        const std::size_t n = std::min(size - pos, w.out_room());
        if (n == 0) return empty();  // the caller's output may be a null pointer with no room
        std::memcpy(w.out_at(), bytes + pos, n);
        pos += n;
        w.out_pos += n;
        return empty();
    }
};

// The bytes handed out over a stream, and how many of them end at a whole
// record (or line): a caller whose run fails can cut its output back there.
struct progress {
    std::uint64_t produced = 0;
    std::uint64_t whole = 0;
};

// Keeps `progress` in step with one call: out_pos at the call's start maps
// to what was produced before it.
struct tally {
    tally(progress& p, const window& w) noexcept : p_(p), base_(p.produced - w.out_pos) {}
    void mark_whole(const window& w) noexcept { p_.whole = base_ + w.out_pos; }
    void close(const window& w) noexcept { p_.produced = base_ + w.out_pos; }

private:
    progress& p_;
    std::uint64_t base_;
};

// Where a buffered run stopped, and how many lines or records it coded
// (none: it left the next to the line routine).
struct run_end {
    const unsigned char* in = nullptr;
    unsigned char* out = nullptr;
    std::uint64_t lines = 0;
};

// Where a coder stands between calls.
enum class phase : unsigned char {
    start,   // the next byte begins a line (encoder), or a record at its count (decoder)
    head,    // gathering the first bytes of a line, or of a record's rest
    rest,    // passing the rest of a long line through
    skip,    // decoder: reading past a rest that the format drops
    failed,  // encoder: a line shared more than max_same bytes; until reset
};

// How far gathering a line's first bytes got (gather_head).
enum class gathered {
    line_end,   // its line feed was consumed: the bytes gathered are the whole line
    head_full,  // it has more than the head holds; its rest begins at the input position
    input_end,  // the input has run out before either
};

// Gathers the first bytes of a line (or a record's rest) from the window
// into `head`, which holds `size` of them and has room for store_capacity,
// up to its line feed or until it is known to be longer than the head:
// one memchr and one copy a call, whatever the line's length.
inline gathered gather_head(unsigned char* head, std::size_t& size, window& w) noexcept {
    const std::size_t want = store_capacity + 1 - size;  // the byte after a full head tells
    const std::size_t look = std::min(w.in_left(), want);
    if (look == 0) return gathered::input_end;  // the caller's input may be a null pointer with no bytes
    const unsigned char* const p = w.in_at();
    if (const auto* lf = static_cast<const unsigned char*>(std::memchr(p, record_end, look)); lf != nullptr) {
        const auto n = static_cast<std::size_t>(lf - p);
        std::memcpy(head + size, p, n);
        size += n;
        w.in_pos += n + 1;
        return gathered::line_end;
    }
    const std::size_t take = look == want ? want - 1 : look;
    std::memcpy(head + size, p, take);
    size += take;
    w.in_pos += take;
    return look == want ? gathered::head_full : gathered::input_end;
}

// Passes the rest of a long line from input to output through its line
// feed, or with `drop` reads past it; true once the line has ended, at its
// line feed or with the input when `end` (a line feed is then written for
// it, unless dropped). Needs output room unless dropping.
inline bool through_line_end(window& w, bool end, bool drop, tally& t) noexcept {
    if (w.in_left() == 0) {
        if (!end) return false;
        if (!drop) {
            w.out[w.out_pos++] = record_end;  // the line ended with the input
            t.mark_whole(w);
        }
        return true;
    }
    const std::size_t n = drop ? w.in_left() : std::min(w.in_left(), w.out_room());
    const auto* lf = static_cast<const unsigned char*>(std::memchr(w.in_at(), record_end, n));
    const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - w.in_at()) + 1 : n;
    if (!drop) {
        std::memcpy(w.out_at(), w.in_at(), take);
        w.out_pos += take;
    }
    w.in_pos += take;
    if (lf == nullptr) return false;
    if (!drop) t.mark_whole(w);
    return true;
}

// Hands out held-back output; false while some of it is left, the output
// being full.
template <std::size_t N>
bool hand_out(pending<N>& held, window& w, tally& t) noexcept {
    if (held.empty()) return true;
    if (!held.drain(w)) return false;
    if (held.whole) t.mark_whole(w);
    return true;
}

// Passes, or with `drop` reads past, the rest of a long line; true once the
// line has ended, false when the call must return for more input or room.
inline bool pass_to_line_end(window& w, bool end, bool drop, tally& t) noexcept {
    for (;;) {
        if (!drop && w.out_room() == 0) return false;
        if (through_line_end(w, end, drop, t)) return true;
        // At the end of the input the next round ends the line.
        if (w.in_left() == 0 && !end) return false;
    }
}

// Checks a caller's buffers; false for a null pointer or pos > size.
inline bool arguments_valid(const frontcode_in* in, const frontcode_out* out) noexcept {
    return in != nullptr && out != nullptr && in->pos <= in->size && out->pos <= out->size &&
           (in->src != nullptr || in->size == 0) && (out->dst != nullptr || out->size == 0);
}

inline window window_over(const frontcode_in& in, const frontcode_out& out) noexcept {
    window w;
    w.in = static_cast<const unsigned char*>(in.src);
    w.in_size = in.size;
    w.in_pos = in.pos;
    w.out = static_cast<unsigned char*>(out.dst);
    w.out_size = out.size;
    w.out_pos = out.pos;
    return w;
}

// What both coders' states begin with, so that what the public coders
// report, and how a call after the end is refused, is written once.
struct common {
    explicit common(isa::instruction_set v) noexcept : set(v) {}
    isa::instruction_set set;
    std::uint64_t lines = 0;  // encoder: lines begun; decoder: records known to stand for a line
    step::progress progress;
    bool ended = false;  // FRONTCODE_DONE was returned: the stream is over until a reset
};

// The state a public coder keeps in its storage, at its start. Every state
// has `common` as its first member, so the common part is found there too.
template <class State>
State& state_in(unsigned char* storage) noexcept {
    return *std::launder(reinterpret_cast<State*>(storage));
}
template <class State>
const State& state_in(const unsigned char* storage) noexcept {
    return *std::launder(reinterpret_cast<const State*>(storage));
}
template <class State>
constexpr bool begins_with_common() {
    return std::is_standard_layout_v<State> && offsetof(State, common) == 0 && sizeof(State) <= step_state_size &&
           alignof(State) <= 64;
}

// Starts a new stream in a public coder's storage, in the given instruction
// set.
template <class State>
void start(unsigned char* storage, isa::instruction_set v) noexcept {
    static_assert(begins_with_common<State>(), "a coder's state fits its storage and begins with `common`");
    new (storage) State(v);
}

// One call of a public coder: its arguments checked, then `step` (a core's
// step function) over a window on them, and their positions advanced.
// After DONE only a call with nothing left to consume is answered, with
// DONE again; more input is misuse, refused with nothing done.
template <class State>
int call(State& st, frontcode_in& in, frontcode_out& out, bool end, int (*step)(State&, window&, bool)) noexcept {
    if (!arguments_valid(&in, &out)) return FRONTCODE_BAD_ARGUMENT;
    if (st.common.ended) return in.pos == in.size ? FRONTCODE_DONE : FRONTCODE_BAD_ARGUMENT;
    window w = window_over(in, out);
    const int status = step(st, w, end);
    in.pos = w.in_pos;
    out.pos = w.out_pos;
    st.common.ended = status == FRONTCODE_DONE;
    return status;
}

}  // namespace frontcode::step
