// SPDX-License-Identifier: MIT
// The expander: its line routine, expand, and the loop over a stream.
#include <algorithm>
#include <bit>
#include <span>
#include <type_traits>

#include <frontcode/codec.h>

#include "byte_io.h"
#include "expand.h"
#include "isa/versions.h"
#include "records.h"
#include "run.h"

namespace frontcode {
namespace {

enum class expand_result : int { rebuilt = 0, ended = 1 };

// Reads one record from `in`, writes the line it stands for and a line feed
// to `out`, and leaves the line's first bytes in `prev`. Returns ended, having
// written nothing, when the input ends before the record has a byte of its
// rest or its line feed.
inline expand_result expand(line_store& prev, line_reader& in, writer& out) {
    const int count_byte = in.next_byte();
    if (count_byte < 0) return expand_result::ended;
    const auto same = static_cast<std::size_t>(count_byte);

    piece rest;
    if (!in.next_piece(rest, store_capacity)) return expand_result::ended;

    if (stands_for_previous(same, prev.size)) {
        out.put(prev.text, prev.size);
        if (!rest.last) skip_rest_of_line(in);
        out.put_byte(record_end);
        return expand_result::rebuilt;
    }

    if (rest.last) {
        put_line(out, prev.text, same, rest.data, rest.size);
    } else {
        out.put(prev.text, same);
        out.put(rest.data, rest.size);
    }
    // Keep the rest's head before reading on reuses its bytes.
    keep_head(prev, same, rest.data, rest.size);

    if (!rest.last) pass_rest_of_line(in, out);
    return expand_result::rebuilt;
}

// Rebuilds a short line at `o` from the previous line's head in the store
// and the rest, and keeps the new line's head in the store: three copy
// steps. Returns the length of the head kept.
template <class steps>
inline std::size_t rebuild_through_store(line_store& prev, unsigned char* o, const unsigned char* rest,
                                         std::size_t same, std::size_t size) {
    steps::copy_padded(o, prev.text, same);
    steps::copy_padded(o + same, rest, size);
    o[same + size] = record_end;
    return keep_head<steps>(prev, same, rest, size);
}

// Where the buffered loop keeps the previous line's head: in the store.
template <class steps>
struct head_in_store {
    explicit head_in_store(line_store& store) : prev(store) {}
    std::size_t rebuild(const line_reader&, unsigned char* o, const unsigned char* rest, std::size_t same,
                        std::size_t size) {
        return rebuild_through_store<steps>(prev, o, rest, same, size);
    }
    void keep() {}
    static constexpr std::uint64_t long_lines = 0;  // its cost does not depend on line widths

    line_store& prev;
};

// Where a version has registers for it (steps::head), the previous line's
// first bytes stay in them: a line shorter than they hold is rebuilt by
// masked blends of those and of its rest, loaded from as far before the
// rest as the count shares, so the store of one line is never read back by
// the next. Longer lines go through the store.
//
// Of four registers, the last is only touched by lines that reach it, so
// that paths of around 64 bytes do not make a choice of widths a coin toss
// for the branch predictor; no load runs more than held - 33 bytes past the
// line feed, within the buffer's slack.
//
// With `short_lines`, for word lists, a line that fits the first register
// takes one blend and the rest are a branch not taken, and the longer lines
// are counted; without it, every line takes all but the last register, as a
// branch on widths would be a coin toss for lines of about that size.
template <class steps, bool short_lines>
struct head_in_registers {
    using registers = typename steps::head;
    static constexpr std::size_t width = registers::width;
    static constexpr std::size_t held = registers::count * width;
    static_assert(held <= sizeof(line_store::text));
    static_assert(registers::count == 1 || registers::count == 4, "blends are of the first, three or four registers");
    static_assert(scan::slack >= held - width, "a short line's loads run up to held - 33 bytes past its line feed");

    explicit head_in_registers(line_store& store) : prev(store) { regs.load(prev.text); }

    std::size_t rebuild(const line_reader& in, unsigned char* o, const unsigned char* rest, std::size_t same,
                        std::size_t size) {
        const std::size_t length = same + size;
        // Byte i of the line is the head's below `same` and the input's from
        // rest - same on, which puts the line feed in too.
        const unsigned char* const line = in.loadable_before(rest, same);
        if constexpr (short_lines) {
            if (length < width) [[likely]] {
                regs.blend(1, line, same, o);
                return length;
            }
            ++long_lines;
        }
        if constexpr (registers::count > 1) {
            if (length < held) [[likely]] {
                regs.blend(length >= held - width ? registers::count : registers::count - 1, line, same, o);
                return length;
            }
        }
        keep();  // the store is made whole first
        const std::size_t kept = rebuild_through_store<steps>(prev, o, rest, same, size);
        regs.load(prev.text);
        return kept;
    }

    // Puts the head back in the store, for the line routine.
    void keep() { regs.store(prev.text); }

    registers regs;  // first: registers are the most aligned
    line_store& prev;
    std::uint64_t long_lines = 0;  // too wide for the first register, counted with short_lines
};

// The narrow loop is kept while fewer than one line in this many is too
// wide for its first register: each of those goes through the store, at
// several times the cost of a blend, and past that rate they cost more
// than the narrow loop saves.
constexpr std::uint64_t narrow_keeps_below_one_in = 16;

// What decode keeps from record to record: the previous line's head, and
// which register width the buffered loop is to take.
struct decoder_state {
    line_store prev;
    bool short_lines = false;
};

// Restores the records that stand complete in the reader's buffered input,
// as expand would, with all state in locals: a record costs a bit scan and
// the rebuild of its line from the head, and record ends come from one mask
// per block. Stops at the end of the buffer, or before a record whose rest
// is longer than store_capacity or whose count is beyond the previous line,
// and leaves those to expand.
struct expand_buffered {
    template <class steps>
    static void run(line_reader& in, writer& out, decoder_state& state) {
        if constexpr (!std::is_void_v<typename steps::head>) {
            // After a buffer of short lines on average the next takes the
            // narrow width, and keeps it while nearly all lines fit it.
            using narrow = head_in_registers<steps, true>;
            using wide = std::conditional_t<steps::wide_head_in_registers, head_in_registers<steps, false>,
                                            head_in_store<steps>>;
            if (state.short_lines) {
                const counts n = restore<steps, narrow>(in, out, state.prev);
                if (n.records != 0) state.short_lines = n.long_lines * narrow_keeps_below_one_in < n.records;
            } else {
                const counts n = restore<steps, wide>(in, out, state.prev);
                if (n.records != 0) state.short_lines = n.bytes < steps::narrow_below * n.records;
            }
        } else {
            restore<steps, head_in_store<steps>>(in, out, state.prev);
        }
    }

    // What a buffer held: records restored, the bytes of their lines, and
    // how many lines a narrow head counted as too wide for it.
    struct counts {
        std::uint64_t records, bytes, long_lines;
    };

    template <class steps, class Head>
    static counts restore(line_reader& in, writer& out, line_store& prev) {
        const std::span<const unsigned char> window = in.unread();
        const unsigned char* s = window.data();  // the next record's count
        const unsigned char* const end = s + window.size();
        unsigned char* o = out.position();
        // A line this short takes at most max_same + store_capacity + 1 bytes.
        unsigned char* const o_last = out.room_end() - (max_same + store_capacity + 1);
        std::size_t prev_size = prev.size;
        Head head(prev);
        bool end_before = true;  // a record starts at s
        std::uint64_t records = 0, bytes = 0;
        unsigned char* o_first = o;  // where the bytes not yet counted start

        for (const unsigned char* block = s; block < end; block += scan::block) {
            std::uint64_t ends = record_ends(steps::byte_mask(block, record_end), end_before);
            if (const auto left = static_cast<std::size_t>(end - block); left < scan::block)
                ends &= (std::uint64_t{1} << left) - 1;  // bytes past the data are not the input's
            records += static_cast<std::uint64_t>(std::popcount(ends));
            // A rest already longer than store_capacity is left to expand
            // without scanning on for its end, which expand scans for anyway.
            if (ends == 0 && block + scan::block - (s + 1) > static_cast<std::ptrdiff_t>(store_capacity)) break;
            for (; ends != 0; ends &= ends - 1) {
                const unsigned char* const lf = block + std::countr_zero(ends);
                const unsigned char* const rest = s + 1;
                const auto size = static_cast<std::size_t>(lf - rest);
                const std::size_t same = *s;
                if (size > store_capacity || stands_for_previous(same, prev_size)) {
                    records -= static_cast<std::uint64_t>(std::popcount(ends));  // left to expand
                    goto done;
                }
                if (o > o_last) [[unlikely]] {
                    bytes += static_cast<std::uint64_t>(o - o_first);
                    make_room(out, o, o_last);
                    o_first = o;
                }
                prev_size = head.rebuild(in, o, rest, same, size);
                o += same + size + 1;
                s = lf + 1;
            }
        }
done:
        head.keep();
        out.advance_to(o);
        in.skip_to(s);
        prev.size = prev_size;
        return {records, bytes + static_cast<std::uint64_t>(o - o_first), head.long_lines};
    }
};

}  // namespace

result decode_with(scan::isa version, source& from, sink& to, buffers work) noexcept {
    check_buffers(work);
    const auto buffered = scan::runner_for<expand_buffered, line_reader, writer, decoder_state>(version);
    writer out(to, work.output);
    // Behind the read position stay as many bytes as a count can share, so
    // that a rest can be loaded from that far before it.
    line_reader in(from, work.input, max_same, &out, scan::kernels_for(version).byte_mask);
    decoder_state state;
    do buffered(in, out, state);
    while (expand(state.prev, in, out) == expand_result::rebuilt);
    return finish_run(in, out, {});
}

result decode(source& from, sink& to, buffers work) noexcept {
    return decode_with(scan::widest(), from, to, work);
}

}  // namespace frontcode
