// SPDX-License-Identifier: MIT
// The decoder: the step-wise decoder (its line routine expand for records
// taken a piece at a time, and the buffered loop for records that stand
// whole in the caller's input), and decode from a source to a sink over it.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>

#include <frontcode/codec.h>

#include "coders.h"
#include "core.h"
#include "isa/instruction_sets.h"
#include "records.h"
#include "step.h"

namespace frontcode {
namespace {

// A short line takes at most this many bytes of output.
constexpr std::size_t line_max = max_same + store_capacity + 1;

// Rebuilds a short line at `o` from the previous line's head in the store
// and the rest, and keeps the new line's head in the store: three copy
// steps. Returns the length of the head kept.
template <class Steps>
FRONTCODE_INLINE inline std::size_t rebuild_through_store(line_store& prev, std::size_t prev_size, unsigned char* o,
                                                          const unsigned char* rest, std::size_t same,
                                                          std::size_t size) {
    Steps::copy_padded(o, prev.text, same);
    Steps::copy_padded(o + same, rest, size);
    o[same + size] = record_end;
    return keep_head<Steps>(prev, prev_size, same, rest, size);
}

// Where the buffered loop keeps the previous line's head: in the store.
template <class Steps>
struct head_in_store {
    explicit head_in_store(line_store& store) : prev(store) {}
    FRONTCODE_INLINE std::size_t rebuild(unsigned char* o, const unsigned char* rest, std::size_t same,
                                         std::size_t size, std::size_t prev_size) {
        return rebuild_through_store<Steps>(prev, prev_size, o, rest, same, size);
    }
    void keep() {}
    static constexpr std::uint64_t long_lines = 0;  // its cost does not depend on line widths
    static constexpr bool many_per_block = false;

    line_store& prev;
};

// Where an instruction set has registers for it (Steps::head), the previous line's
// first bytes stay in them: a line shorter than they hold is rebuilt by
// masked blends of those and of its rest, loaded from as far before the
// rest as the count shares, so the store of one line is never read back by
// the next. Longer lines go through the store.
//
// Of four registers, the last is only touched by lines that reach it, so
// that paths of around 64 bytes do not make a choice of widths a coin toss
// for the branch predictor. The loads of an empty line run held - 1 bytes
// past its line feed, which the fast loop's input end leaves within the
// buffer's slack.
//
// How wide a run blends: `narrow`, for word lists, takes one blend for a
// line that fits the first register (the rest are a branch not taken) and
// counts the longer lines; `wide` takes all but the last register for every
// line, as a branch on widths would be a coin toss for lines of about that
// size, and the last only for lines that reach it, counted; `full`, for
// lines of varying length, takes them all, with no branch on the width.
enum class head_width : unsigned char { narrow, wide, full };

template <class Steps, head_width mode>
struct head_in_registers {
    using registers = typename Steps::head;
    static constexpr std::size_t width = registers::width;
    static constexpr std::size_t held = registers::count * width;
    static_assert(held <= sizeof(line_store::text));
    static_assert(registers::count == 1 || registers::count == 4, "blends are of the first, three or four registers");
    // A line of length 0 blends all `held` bytes from its line feed on: the
    // loads reach held - 1 bytes past it, and the stores as far past the
    // line's start, within what the fast loop leaves after `o_last`.
    static_assert(isa::slack >= held - 1, "an empty line's loads run held - 1 bytes past its line feed");
    static_assert(held <= line_max + isa::slack, "a blend's stores stay within the room after o_last");

    // Word lists end many lines in a block: room for all of them is checked
    // once a block.
    static constexpr bool many_per_block = mode == head_width::narrow;

    FRONTCODE_INLINE explicit head_in_registers(line_store& store) : prev(store) { regs.load(prev.text); }

    FRONTCODE_INLINE std::size_t rebuild(unsigned char* o, const unsigned char* rest, std::size_t same,
                                         std::size_t size, std::size_t prev_size) {
        const std::size_t length = same + size;
        // Byte i of the line is the head's below `same` and the input's from
        // rest - same on, which puts the line feed in too. The input there
        // before the rest is readable (the fast loop's caller sees to it)
        // and blended away.
        const unsigned char* const line = rest - same;
        if constexpr (mode == head_width::narrow) {
            if (length < width) [[likely]] {
                regs.blend(1, line, same, o);
                return length;
            }
            ++long_lines;
        }
        if constexpr (registers::count > 1) {
            if (length < held) [[likely]] {
                if constexpr (mode == head_width::full) {
                    long_lines += length >= held - width;
                    regs.blend(registers::count, line, same, o);
                } else if (length >= held - width) [[unlikely]] {
                    ++long_lines;  // rare in the lists this width is for, so counted here
                    regs.blend(registers::count, line, same, o);
                } else {
                    regs.blend(registers::count - 1, line, same, o);
                }
                return length;
            }
        }
        keep();  // the store is made whole first
        const std::size_t kept = rebuild_through_store<Steps>(prev, prev_size, o, rest, same, size);
        regs.load(prev.text);
        return kept;
    }

    // Puts the head back in the store, for the line routine.
    FRONTCODE_INLINE void keep() { regs.store(prev.text); }

    registers regs;  // first: registers are the most aligned
    line_store& prev;
    // Narrow: lines too wide for the first register; wide and full: lines
    // that reach the last.
    std::uint64_t long_lines = 0;
};

// The narrow loop is kept while fewer than one line in this many is too
// wide for its first register: each of those goes through the store, at
// several times the cost of a blend, and past that rate they cost more
// than the narrow loop saves.
constexpr std::uint64_t narrow_keeps_below_one_in = 16;

// Where the buffered loop starts and stops: the next record's count, the
// end of what it may decode, the output, and the last place a line may
// start there.
struct loop_bounds {
    const unsigned char* s;
    const unsigned char* end;
    unsigned char* o;
    unsigned char* o_last;
    line_store* prev;
    head_width* width;  // which head width the next run takes
    std::uint64_t records = 0;
};

// A wide run whose lines reach the last register more often than one in
// this many, and less often than all but one in this many, goes on full:
// the branch on it would mispredict too often to pay for the blend saved.
constexpr std::uint64_t varied_one_in = 16;

// Restores the records that end before `end`, as expand would, with all
// state in locals: a record costs a bit scan and the rebuild of its line
// from the head, and record ends come from one mask per block. Stops at
// `end`, when the output may not hold another line, or before a record
// whose rest is longer than store_capacity or whose count is beyond the
// previous line, and leaves those to the line routine. Reads at most
// isa::slack bytes past `end`, and up to max_same bytes before a rest.
struct decode_loop {
    template <class Steps>
    static void loop(loop_bounds& r) {
        if constexpr (!std::is_void_v<typename Steps::head>) {
            // After a run of short lines on average the next takes the
            // narrow width, and keeps it while nearly all lines fit it.
            using narrow = head_in_registers<Steps, head_width::narrow>;
            using wide = std::conditional_t<Steps::wide_head_in_registers, head_in_registers<Steps, head_width::wide>,
                                            head_in_store<Steps>>;
            const head_width now = *r.width;
            const counts n = now == head_width::narrow ? restore<Steps, narrow>(r)
                             : now == head_width::wide ? restore<Steps, wide>(r)
                                                       : restore<Steps, head_in_registers<Steps, head_width::full>>(r);
            if (n.records == 0) return;
            if (now == head_width::narrow) {
                if (n.long_lines * narrow_keeps_below_one_in >= n.records) *r.width = head_width::wide;
            } else if (n.bytes < Steps::narrow_below * n.records) {
                *r.width = head_width::narrow;
            } else if constexpr (Steps::wide_head_in_registers) {
                const bool varied =
                    n.long_lines * varied_one_in > n.records && (n.records - n.long_lines) * varied_one_in > n.records;
                *r.width = varied ? head_width::full : head_width::wide;
            }
        } else {
            restore<Steps, head_in_store<Steps>>(r);
        }
    }

    // What a run held: records restored, the bytes of their lines, and how
    // many lines its head counted as long.
    struct counts {
        std::uint64_t records, bytes, long_lines;
    };

    template <class Steps, class Head>
    static counts restore(loop_bounds& r) {
        const unsigned char* s = r.s;  // the next record's count
        const unsigned char* const end = r.end;
        unsigned char* o = r.o;
        unsigned char* const o_last = r.o_last;
        line_store& prev = *r.prev;
        std::size_t prev_size = prev.size;
        Head head(prev);
        bool end_before = true;  // a record starts at s
        std::uint64_t records = 0;
        unsigned char* const o_first = o;

        for (const unsigned char* block = s; block < end; block += isa::block) {
            std::uint64_t ends = record_ends(Steps::byte_mask(block, record_end), end_before);
            if (const auto left = static_cast<std::size_t>(end - block); left < isa::block)
                ends &= (std::uint64_t{1} << left) - 1;  // bytes past `end` are not to be decoded here
            records += static_cast<std::uint64_t>(std::popcount(ends));
            // A rest already longer than store_capacity is left to the line
            // routine without scanning on for its end.
            if (ends == 0 && block + isa::block - (s + 1) > static_cast<std::ptrdiff_t>(store_capacity)) break;
            // Rebuilds the block's lines; false at one left to the line
            // routine. Room for all of them is made sure of once, where it
            // can be; near the output's end, line by line.
            const auto lines = [&]<bool check_room>() FRONTCODE_INLINE {
                for (; ends != 0; ends &= ends - 1) {
                    const unsigned char* const lf = block + isa::bit_index(ends);
                    const unsigned char* const rest = s + 1;
                    const auto size = static_cast<std::size_t>(lf - rest);
                    const std::size_t same = *s;
                    if (size > store_capacity || stands_for_previous(same, prev_size)) return false;
                    if (check_room && o > o_last) [[unlikely]]
                        return false;  // the output is full
                    prev_size = head.rebuild(o, rest, same, size, prev_size);
                    o += same + size + 1;
                    s = lf + 1;
                }
                return true;
            };
            bool rebuilt;
            if constexpr (Head::many_per_block) {
                const std::size_t count = static_cast<std::size_t>(std::popcount(ends));
                const bool all_fit = count != 0 && o + (count - 1) * line_max <= o_last;
                rebuilt = all_fit ? lines.template operator()<false>() : lines.template operator()<true>();
            } else {
                rebuilt = lines.template operator()<true>();
            }
            if (!rebuilt) {
                records -= static_cast<std::uint64_t>(std::popcount(ends));  // left to the line routine
                goto done;
            }
        }
    done:
        head.keep();
        prev.size = prev_size;
        r.s = s;
        r.o = o;
        r.records = records;
        return {records, static_cast<std::uint64_t>(o - o_first), head.long_lines};
    }
};

}  // namespace

// Everything a decoder keeps between calls: the previous line's head, the
// current record's count and rest's head, and held-back output.
struct decoder_state {
    explicit decoder_state(isa::instruction_set v) noexcept
        : common(v), buffered(isa::entry_for<decode_loop, loop_bounds>(v)) {}

    step::common common;  // first, as in every state
    void (*buffered)(loop_bounds&);
    step::phase at = step::phase::start;
    head_width width = head_width::wide;
    std::size_t same = 0;  // the current record's count
    line_store prev;
    alignas(16) unsigned char rest[store_capacity + isa::slack] = {};
    std::size_t rest_size = 0;
    step::pending<max_same + store_capacity + 1> held;  // a line, or a long line's first bytes
};

namespace {

// The line routine: rebuilds the line of the record whose count is
// `st.same` and whose rest's first bytes are in `st.rest`, into the
// held-back output: the whole line and its line feed when the rest has
// ended, the shared bytes and the rest's head when it goes on (the rest then
// passes through). Leaves the line's first bytes as the previous line's.
void expand(decoder_state& st, bool rest_ended) {
    using step::phase;
    ++st.common.lines;  // counted once it is known to stand for a line, so the count never goes back
    unsigned char* const out = st.held.bytes;
    if (stands_for_previous(st.same, st.prev.size)) {
        std::memcpy(out, st.prev.text, st.prev.size);
        out[st.prev.size] = record_end;
        st.held.set(st.prev.size + 1, true);
        st.at = rest_ended ? phase::start : phase::skip;
        return;
    }
    const std::size_t n = st.same + st.rest_size;
    std::memcpy(out, st.prev.text, st.same);
    std::memcpy(out + st.same, st.rest, st.rest_size);
    if (rest_ended) out[n] = record_end;
    st.held.set(n + (rest_ended ? 1 : 0), rest_ended);
    keep_head(st.prev, st.prev.size, st.same, st.rest, st.rest_size);
    st.at = rest_ended ? phase::start : phase::rest;
}

// Runs the buffered loop from the window's input position.
step::run_end decode_buffered(decoder_state& st, const step::window& w) {
    // Its loads reach back max_same - 1 bytes before a rest: from a count
    // at s, to s + 1 - max_same.
    if (w.in_pos + w.in_before < max_same - 1 || !w.out_fits(line_max)) return {};
    loop_bounds r{w.in_at(), w.in_fast_end(), w.out_at(), w.out_fast_last(line_max), &st.prev, &st.width};
    st.buffered(r);
    return {r.s, r.o, r.records};
}

// Gathers the current rest's head, and rebuilds the line once it is known:
// at the rest's line feed, once it has more than store_capacity bytes, or
// at the end. False when it needs more input.
bool gather_rest(decoder_state& st, step::window& w, bool end) {
    const step::gathered g = step::gather_head(st.rest, st.rest_size, w);
    if (g == step::gathered::input_end) {
        if (!end) return false;
        // The input ended in the rest: a line if any of its bytes was read,
        // and nothing for a count with nothing after it.
        if (!ends_in_line(1 + st.rest_size)) {
            st.at = step::phase::start;
            return true;
        }
    }
    expand(st, g != step::gathered::head_full);
    return true;
}

// The decoder's hooks into the step loop (step::run). A whole run keeps
// max_same bytes before its input, for the loads of the buffered loop.
struct decode_core {
    using state = decoder_state;
    static constexpr std::size_t room = line_max;
    static constexpr std::size_t keep_behind = max_same;
    static step::run_end buffered(state& st, const step::window& w) { return decode_buffered(st, w); }
    static void begin(state& st, step::window& w) {
        st.same = w.in[w.in_pos++];
        st.rest_size = 0;
        st.at = step::phase::head;
    }
    static bool gather(state& st, step::window& w, bool end) { return gather_rest(st, w, end); }
};

}  // namespace

FRONTCODE_PUBLIC_CALLS(decoder, decode, decode_core)

}  // namespace frontcode
