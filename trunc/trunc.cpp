// SPDX-License-Identifier: MIT
// The encoder: the step-wise encoder (its line routine trunc for lines
// taken a piece at a time, and the buffered loop for lines that stand whole
// in the caller's input), and encode from a source to a sink over it.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <new>
#include <span>

#include <frontcode/codec.h>

#include "coders.h"
#include "core.h"
#include "isa/instruction_sets.h"
#include "records.h"
#include "step.h"

namespace frontcode {
namespace {

// The most bytes the records of the lines ending in one block can take: the
// first may have started up to store_capacity bytes before the block, the
// others lie inside it, and each record adds a count and a line feed.
constexpr std::size_t block_records_max = (store_capacity + 2) + 3 * isa::block;
static_assert(block_records_max + isa::slack <= min_output_buffer,
              "an empty output buffer holds the records of a whole block");

// Where the buffered loop starts and stops: the next line, the end of what
// it may code, the output, and the previous line (in the state's store at
// first, then in the input, just before the line after it).
struct loop_bounds {
    const unsigned char* s;
    const unsigned char* end;
    unsigned char* o;
    unsigned char* o_last;  // the last place a block's records may start
    const unsigned char* prev_text;
    std::size_t prev_size;
    std::uint64_t lines = 0;
};

// Steps that find a first difference within 64 bytes, for the trimmed
// loop.
template <class Steps>
concept has_first_difference = requires(const unsigned char* p) {
    Steps::first_difference(p, p);
};

// Below how many bytes a line on average (its line feed included) a run
// makes the next take the trimmed loop: the second compare step it takes
// for lines sharing 32 bytes or more costs more than it saves on paths.
constexpr std::size_t trimmed_below = 20;

// Codes the complete lines that end before `end`, with all state in locals:
// a line costs a bit scan, one compare step and one copy step. Only the
// first line to end in a block can be long, so that one alone is checked,
// and room for the block's records is checked once. Stops at `end`, when
// the output may not hold another block's records, or before a line longer
// than store_capacity or one that cannot be coded, and leaves those to the
// line routine. Reads at most isa::slack bytes past `end`.
//
// With `trimmed`, for word lists, every line after the first to end in a
// block is compared without its limit: it and the line before stand in the
// input each followed by its line feed, so where they first differ is at
// most the shorter's length unless the two are equal, and the count is
// the smaller of that and the line's length.
//
// The two are entries of their own, so that each is compiled as if alone.
template <bool trimmed>
struct encode_loop {
    template <class Steps>
    static void loop(loop_bounds& r) {
        if constexpr (trimmed && !has_first_difference<Steps>) {
            encode_loop<false>::loop<Steps>(r);  // no such loop in these steps
        } else {
            code<Steps>(r);
        }
    }

    template <class Steps>
    static void code(loop_bounds& r) {
        const unsigned char* s = r.s;
        const unsigned char* const end = r.end;
        if (s >= end) return;
        std::size_t prev_size = r.prev_size;
        const unsigned char* prev_text = r.prev_text;
        unsigned char* o = r.o;
        unsigned char* const o_last = r.o_last;
        std::uint64_t count = 0;

        // Writes the record of the line from s to lf, which shares `same`
        // bytes with the previous line, and moves on to the next line.
        const auto put = [&](const unsigned char* lf, std::size_t size, std::size_t same) FRONTCODE_INLINE {
            const std::size_t rest = size - same;
            o[0] = static_cast<same_count>(same);
            Steps::copy_padded(o + 1, s + same, rest + 1);  // the line feed too
            o += rest + 2;
            prev_text = s;
            prev_size = size;
            s = lf + 1;
        };

        // Codes the lines that end in the block at `block`, whose line feeds
        // are `lfs`; false if the first of them is left to the line routine.
        const auto code_block = [&](const unsigned char* block, std::uint64_t lfs) FRONTCODE_INLINE {
            // A line already longer than store_capacity is left to the line
            // routine without scanning on for its end.
            if (lfs == 0) return block + isa::block - s <= static_cast<std::ptrdiff_t>(store_capacity);
            const unsigned char* const lf = block + std::countr_zero(lfs);
            const auto size = static_cast<std::size_t>(lf - s);
            if (size > store_capacity) return false;
            const std::size_t same = Steps::common_prefix(s, prev_text, std::min(size, prev_size));
            if (same > max_same || o > o_last) return false;
            count += static_cast<std::uint64_t>(std::popcount(lfs));
            put(lf, size, same);
            // The other lines end in this block and start in it: shorter than a block.
            for (lfs &= lfs - 1; lfs != 0; lfs &= lfs - 1) {
                const unsigned char* const next = block + isa::bit_index(lfs);
                const auto next_size = static_cast<std::size_t>(next - s);
                assert(next_size < isa::block);
                if constexpr (trimmed) {
                    // The rest and its line feed, at most a block: one copy
                    // step, and a second only when it is longer.
                    const std::size_t same = std::min(Steps::first_difference(s, prev_text), next_size);
                    const std::size_t rest = next_size - same;
                    o[0] = static_cast<same_count>(same);
                    Steps::copy_one(o + 1, s + same);
                    if (rest >= isa::copy_step) Steps::copy_one(o + 1 + isa::copy_step, s + same + isa::copy_step);
                    o += rest + 2;
                    prev_text = s;
                    prev_size = next_size;
                    s = next + 1;
                } else {
                    put(next, next_size, Steps::common_prefix(s, prev_text, std::min(next_size, prev_size)));
                }
            }
            return true;
        };

        const unsigned char* block = s;
        for (; end - block >= static_cast<std::ptrdiff_t>(isa::block); block += isa::block)
            if (!code_block(block, Steps::byte_mask(block, record_end))) goto done;
        // The bytes past `end` in the last block are not to be coded here.
        if (block < end)
            code_block(block, Steps::byte_mask(block, record_end) & ((std::uint64_t{1} << (end - block)) - 1));
    done:
        r.s = s;
        r.o = o;
        r.prev_text = prev_text;
        r.prev_size = prev_size;
        r.lines = count;
    }
};

// Steps that compare two blocks byte by byte, for the chained loop.
template <class Steps>
concept has_equal_mask = requires(const unsigned char* p, unsigned char* d) {
    { Steps::equal_mask(p, p) } -> std::same_as<std::uint64_t>;
    Steps::copy_one(d, p);
};

// How far the chained loop looks for a line's end and for its first
// difference from the line before without a branch: two blocks.
constexpr std::size_t line_reach = 2 * isa::block;
static_assert(line_reach <= isa::slack, "a line's two blocks are read from where a line may start");
static_assert(line_reach <= max_same, "a count found within the reach needs no check");

// The most input the chained loop cuts in two at a time, and the least:
// what is left of the window, or of the output's room, when it is less
// than a piece goes into one smaller piece. One chain ends before the
// other and codes its last lines alone, waiting on each line feed, so the
// longer the halves the better: 64 KiB took 0.91 of the CPU time of 8 KiB
// on paths.
constexpr std::size_t chain_piece = 65536;
constexpr std::size_t chain_least = 1024;

// A run whose records take under 1 / shared_below of its lines' bytes, and
// whose lines average under chained_below bytes, makes the next take the
// chained loop; on shuffled or random lines, whose rests are long, and on
// lines beyond its reach, the block loop is the faster.
constexpr std::size_t shared_below = 4;
constexpr std::size_t chained_below = line_reach;

// The lowest set bit of the 128-bit mask hi:lo (128 if none), without a
// branch. It is on the path from one line's start to the next's, so on
// x86-64 a conditional move picks 64 + high when lo is 0: one step after
// the bit counts, where the arithmetic below takes four.
inline std::size_t lowest_of_two(std::uint64_t lo, std::uint64_t hi) {
    auto low = static_cast<std::size_t>(static_cast<unsigned>(std::countr_zero(lo)));
    auto high = static_cast<std::size_t>(static_cast<unsigned>(std::countr_zero(hi)));
#if defined(__x86_64__)
    // Written out, as the compiler would otherwise branch on lo being 0 (a
    // branch taken at random on paths).
    high += 64;
    asm("test %[lo], %[lo]\n\tcmovz %[high], %[low]" : [low] "+r"(low) : [high] "r"(high), [lo] "r"(lo) : "cc");
    return low;
#else
    // Hidden from the compiler, which would otherwise branch on hi being 0.
    asm("" : "+r"(high));
    return low + (high & (std::size_t{0} - (low >> 6)));
#endif
}

// One chain of lines: the next line, the line before it (followed by its
// line feed) and the output.
struct chain {
    const unsigned char* s;
    const unsigned char* prev_text;
    unsigned char* o;
    std::uint64_t lines = 0;
};

// Codes the complete lines that end before `end`, for lists whose lines
// share most of their bytes with the line before (sorted paths). A line
// taken from where the last one ended waits for that one's line feed to be
// found, so the loop cuts each piece of input in two at a line and codes
// both halves at once, a line of each in turn, the second half's records
// after the first's room and moved down behind them. A line under 128
// bytes takes no branch on its bytes: its line feed, and its first byte
// that differs from the line before or ends it, are each the lowest bit of
// two blocks' masks, and its record one copy step unless its rest is
// longer. Lines of 128 bytes up to store_capacity take the block steps.
// Stops as the block loop does and reads at most isa::slack bytes past
// `end`; input or output room short of chain_least goes to the block loop.
struct chained_loop {
    template <class Steps>
    static void loop(loop_bounds& r) {
        if constexpr (!has_equal_mask<Steps>) {
            encode_loop<false>::loop<Steps>(r);  // no such loop in these steps
        } else {
            code<Steps>(r);
        }
    }

    // Codes the line at c.s if it ends before `stop`; false if it does not,
    // or if it is left to the line routine (then `left` is set).
    template <class Steps>
    FRONTCODE_INLINE static bool step(chain& c, const unsigned char* stop, bool& left) {
        const unsigned char* const s = c.s;
        const std::uint64_t lo = Steps::byte_mask(s, record_end), hi = Steps::byte_mask(s + isa::block, record_end);
        std::size_t size = lowest_of_two(lo, hi);
        std::size_t same;
        if (size < line_reach) [[likely]] {
            if (size >= static_cast<std::size_t>(stop - s)) return false;
            // The first byte that differs from the line before or ends this
            // line: the line before ends with a line feed too, so that is
            // also where the shorter of the two ends.
            same = lowest_of_two(~Steps::equal_mask(s, c.prev_text) | lo,
                                 ~Steps::equal_mask(s + isa::block, c.prev_text + isa::block) | hi);
        } else {
            std::uint64_t lfs = 0;
            const unsigned char* block = s + line_reach;
            for (; block < stop && block - s <= static_cast<std::ptrdiff_t>(store_capacity); block += isa::block)
                if ((lfs = Steps::byte_mask(block, record_end)) != 0) break;
            if (lfs == 0) {
                left = block - s > static_cast<std::ptrdiff_t>(store_capacity);
                return false;
            }
            size = static_cast<std::size_t>(block - s) + isa::bit_index(lfs);
            if (size >= static_cast<std::size_t>(stop - s)) return false;
            // The line before ends with a line feed, where this line has none.
            if (size <= store_capacity) same = Steps::common_prefix(s, c.prev_text, size);
            if (size > store_capacity || same > max_same) {
                left = true;
                return false;
            }
        }
        const std::size_t rest = size - same;
        unsigned char* const o = c.o;
        o[0] = static_cast<same_count>(same);
        Steps::copy_one(o + 1, s + same);  // the rest and its line feed
        if (rest + 1 > isa::copy_step) [[unlikely]]
            Steps::copy_padded(o + 1 + isa::copy_step, s + same + isa::copy_step, rest + 1 - isa::copy_step);
        c.o = o + rest + 2;
        c.prev_text = s;
        c.s = s + size + 1;
        ++c.lines;
        return true;
    }

    template <class Steps>
    static void code(loop_bounds& r) {
        chain a{r.s, r.prev_text, r.o};
        const unsigned char* const end = r.end;
        bool left = false;
        for (;;) {
            // A piece's records take at most twice its bytes (a record is
            // one byte longer than its line), and padding.
            const auto room = static_cast<std::size_t>(std::max<std::ptrdiff_t>(r.o_last - a.o, 0));
            const std::size_t piece =
                std::min({chain_piece, static_cast<std::size_t>(end - a.s), room / 2 - std::min(room / 2, isa::slack)});
            if (piece < chain_least) break;
            const unsigned char* const piece_end = a.s + piece;
            // The second half starts at the first line after the middle; its
            // line before is the line the middle falls in.
            const unsigned char* const middle = a.s + piece / 2;
            const auto* const lf = static_cast<const unsigned char*>(
                std::memchr(middle, record_end, static_cast<std::size_t>(piece_end - middle)));
            const unsigned char* before = middle;
            while (before > a.s && before[-1] != record_end) --before;
            if (lf == nullptr || before == a.s) break;  // the middle in a long line
            const unsigned char* const half = lf + 1;
            unsigned char* const b_out = a.o + 2 * static_cast<std::size_t>(half - a.s) + isa::slack;
            chain b{half, before, b_out};
            bool b_left = false, a_going = true, b_going = true;
            while (a_going & b_going) {
                a_going = step<Steps>(a, half, left);
                b_going = step<Steps>(b, piece_end, b_left);
            }
            while (a_going && step<Steps>(a, half, left)) {}
            if (a.s != half) break;  // stopped before the second half, which is not taken
            while (b_going && step<Steps>(b, piece_end, b_left)) {}
            const auto made = static_cast<std::size_t>(b.o - b_out);
            std::memmove(a.o, b_out, made);
            a.o += made;
            a.s = b.s;
            a.prev_text = b.prev_text;
            a.lines += b.lines;
            if (b_left) {
                left = true;
                break;
            }
        }
        // After a line, the line before is the one just before the next.
        if (a.lines != 0) r.prev_size = static_cast<std::size_t>(a.s - a.prev_text) - 1;
        r.s = a.s;
        r.o = a.o;
        r.prev_text = a.prev_text;
        r.lines = a.lines;
        if (left) return;
        loop_bounds tail = r;
        encode_loop<false>::code<Steps>(tail);
        r.s = tail.s;
        r.o = tail.o;
        r.prev_text = tail.prev_text;
        r.prev_size = tail.prev_size;
        r.lines += tail.lines;
    }
};

}  // namespace

// Everything an encoder keeps between calls: about 1.3 KB (1,328 bytes on
// x86-64) of heads and held-back output, whatever the lines' lengths.
struct encoder_state {
    explicit encoder_state(isa::instruction_set v) noexcept
        : common(v),
          by_pointer(isa::pointers_for(v)),
          general(isa::entry_for<encode_loop<false>, loop_bounds>(v)),
          trimmed(isa::entry_for<encode_loop<true>, loop_bounds>(v)),
          chained(isa::entry_for<chained_loop, loop_bounds>(v)),
          next(general) {
        prev.text[0] = record_end;
    }

    step::common common;  // first, as in every state
    isa::steps_by_pointer by_pointer;
    void (*general)(loop_bounds&);  // the buffered loops: for any lines,
    void (*trimmed)(loop_bounds&);  // for word lists,
    void (*chained)(loop_bounds&);  // and for lines sharing most of their bytes
    void (*next)(loop_bounds&);     // the one the next buffered run takes
    step::phase at = step::phase::start;
    line_store prev;  // the previous line's first bytes, and a line feed after them
    alignas(16) unsigned char head[store_capacity + isa::slack] = {};
    std::size_t head_size = 0;
    step::pending<1 + store_capacity + 1> held;  // a record, or a long line's count and head
};

namespace {

// The line routine: codes the line whose first bytes are in `st.head`
// against the previous line, into the held-back output: the whole record
// when the line has ended, its count and head when it goes on (its rest then
// passes through). Leaves the line's first bytes as the previous line's.
// False, having written nothing, when the line shares more than max_same.
bool trunc(encoder_state& st, bool line_ended) {
    const std::size_t n = st.head_size;
    const std::size_t same = st.by_pointer.common_prefix(st.head, st.prev.text, std::min(n, st.prev.size));
    if (same > max_same) return false;
    unsigned char* const out = st.held.bytes;
    out[0] = static_cast<same_count>(same);
    std::memcpy(out + 1, st.head + same, n - same);
    if (line_ended) out[1 + n - same] = record_end;
    st.held.set(1 + n - same + (line_ended ? 1 : 0), line_ended);
    std::memcpy(st.prev.text, st.head, n);
    st.prev.text[n] = record_end;
    st.prev.size = n;
    return true;
}

// Runs the buffered loop from the window's input position.
step::run_end encode_buffered(encoder_state& st, const step::window& w) {
    if (!w.out_fits(block_records_max)) return {};
    loop_bounds r{w.in_at(),    w.in_fast_end(), w.out_at(), w.out_fast_last(block_records_max),
                  st.prev.text, st.prev.size};
    st.next(r);
    if (r.lines == 0) return {};
    // After a run of lines that average under trimmed_below bytes, the next
    // takes the trimmed loop; after one of lines sharing most of their
    // bytes, the chained loop.
    const auto taken = static_cast<std::size_t>(r.s - w.in_at());
    const bool shared = static_cast<std::size_t>(r.o - w.out_at()) < taken / shared_below;
    st.next = taken < trimmed_below * r.lines             ? st.trimmed
              : shared && taken < chained_below * r.lines ? st.chained
                                                          : st.general;
    // The last line coded becomes the previous line; the input it stands in
    // is the caller's only for this call.
    std::memcpy(st.prev.text, r.prev_text, r.prev_size);
    st.prev.text[r.prev_size] = record_end;
    st.prev.size = r.prev_size;
    return {r.s, r.o, r.lines};
}

// Gathers the current line's head from the input, and codes the line once
// its head is known: at its line feed, once it has more than store_capacity
// bytes, or at the end. False when it needs more input, or when the line
// cannot be coded (then the encoder has failed).
bool gather_and_code(encoder_state& st, step::window& w, bool end) {
    const step::gathered g = step::gather_head(st.head, st.head_size, w);
    if (g == step::gathered::input_end && !end) return false;
    const bool line_ended = g != step::gathered::head_full;  // at the end, a last line without a line feed
    if (!trunc(st, line_ended)) {
        st.at = step::phase::failed;
        return true;
    }
    st.at = line_ended ? step::phase::start : step::phase::rest;
    return true;
}

// The encoder's hooks into the step loop (step::run).
struct encode_core {
    using state = encoder_state;
    static constexpr std::size_t room = block_records_max;
    static constexpr std::size_t keep_behind = 0;
    static step::run_end buffered(state& st, const step::window& w) { return encode_buffered(st, w); }
    static void begin(state& st, step::window&) {
        st.at = step::phase::head;
        st.head_size = 0;
        ++st.common.lines;
    }
    static bool gather(state& st, step::window& w, bool end) { return gather_and_code(st, w, end); }
};

}  // namespace

FRONTCODE_PUBLIC_CALLS(encoder, encode, encode_core)

}  // namespace frontcode
