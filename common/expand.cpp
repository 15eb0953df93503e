// The expander: its line routine, expand, and the loop over a stream.
#include <algorithm>
#include <bit>
#include <span>

#include <frontcode/codec.h>

#include "byte_io.h"
#include "records.h"
#include "run.h"
#include "scan.h"
#include "versions.h"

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

    if (same > prev.size) {
        // A count beyond the previous line stands for that line; its rest is dropped.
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
    // The shared bytes are already in place; keep the rest's head after them
    // before reading on reuses its bytes.
    const std::size_t keep = std::min(rest.size, store_capacity - same);
    scan::copy_padded(prev.text + same, rest.data, keep);
    prev.size = same + keep;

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
    // The shared bytes are in place; keep the rest's head after them.
    const std::size_t keep = std::min(size, store_capacity - same);
    steps::copy_padded(prev.text + same, rest, keep);
    return same + keep;
}

// Where the buffered loop keeps the previous line's head: in the store.
template <scan::isa V>
struct head_in_store {
    using steps = scan::steps<V>;
    explicit head_in_store(line_store& store) : prev(store) {}
    std::size_t rebuild(const line_reader&, unsigned char* o, const unsigned char* rest, std::size_t same,
                        std::size_t size) {
        return rebuild_through_store<steps>(prev, o, rest, same, size);
    }
    void keep() {}
    static constexpr std::uint64_t long_lines = 0;  // its cost does not depend on line widths

    line_store& prev;
};

#if defined(FRONTCODE_AVX2)
// Under AVX2, the previous line's first 128 bytes stay in four registers: a
// line shorter than that is rebuilt by masked blends of those and of its
// rest, loaded from as far before the rest as the count shares, so the
// store of one line is never read back by the next. The fourth register is
// only touched by lines of 96 bytes or more, so that paths of around 64
// bytes do not make a choice of widths a coin toss for the branch
// predictor; no load runs more than 95 bytes past the line feed, within the
// buffer's slack. Longer lines go through the store.
//
// With `short_lines`, for word lists, a line under 32 bytes takes one blend
// and the rest are a branch not taken, and the longer lines are counted;
// without it, every line takes three, as a branch on widths would be a coin
// toss for lines of about that size.
template <bool short_lines>
struct head_in_registers {
    using steps = scan::steps<scan::isa::avx2>;
    static constexpr std::size_t held = 4 * 32;
    static_assert(held <= sizeof(line_store::text));
    static_assert(scan::slack >= 96, "a short line's loads run up to 95 bytes past its line feed");

    FRONTCODE_TARGET_AVX2 explicit head_in_registers(line_store& store)
        : prev(store),
          index0(_mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                                  24, 25, 26, 27, 28, 29, 30, 31)),
          index1(_mm256_add_epi8(index0, _mm256_set1_epi8(32))),
          index2(_mm256_add_epi8(index1, _mm256_set1_epi8(32))),
          index3(_mm256_add_epi8(index2, _mm256_set1_epi8(32))) {
        load();
    }

    FRONTCODE_TARGET_AVX2 std::size_t rebuild(const line_reader& in, unsigned char* o, const unsigned char* rest,
                                              std::size_t same, std::size_t size) {
        const std::size_t length = same + size;
        // Byte i of the line is the head's below `same` and the input's from
        // rest - same on, which puts the line feed in too.
        const unsigned char* const line = in.loadable_before(rest, same);
        const __m256i shared = _mm256_set1_epi8(static_cast<char>(same));
        if constexpr (short_lines) {
            if (length < 32) [[likely]] {
                blend(head0, line, shared, index0, o);
                return length;
            }
            ++long_lines;
        }
        if (length < held) [[likely]] {
            blend(head0, line, shared, index0, o);
            blend(head1, line + 32, shared, index1, o + 32);
            blend(head2, line + 64, shared, index2, o + 64);
            if (length >= 96) blend(head3, line + 96, shared, index3, o + 96);
            return length;
        }
        keep();  // the store is made whole first
        const std::size_t kept = rebuild_through_store<steps>(prev, o, rest, same, size);
        load();
        return kept;
    }

    // Puts the head back in the store, for the line routine.
    FRONTCODE_TARGET_AVX2 void keep() {
        scan::avx2::store32(prev.text, head0);
        scan::avx2::store32(prev.text + 32, head1);
        scan::avx2::store32(prev.text + 64, head2);
        scan::avx2::store32(prev.text + 96, head3);
    }

    FRONTCODE_TARGET_AVX2 void load() {
        head0 = scan::avx2::load32(prev.text);
        head1 = scan::avx2::load32(prev.text + 32);
        head2 = scan::avx2::load32(prev.text + 64);
        head3 = scan::avx2::load32(prev.text + 96);
    }

    // One register of the line: the head's bytes below `shared`, the input's
    // from there on; written to `to`.
    FRONTCODE_TARGET_AVX2 static void blend(__m256i& head, const unsigned char* input, __m256i shared, __m256i index,
                                            unsigned char* to) {
        head = _mm256_blendv_epi8(scan::avx2::load32(input), head, _mm256_cmpgt_epi8(shared, index));
        scan::avx2::store32(to, head);
    }

    line_store& prev;
    const __m256i index0, index1, index2, index3;  // byte i holds i, from 0, 32, 64, 96
    __m256i head0, head1, head2, head3;
    std::uint64_t long_lines = 0;  // of 32 bytes or more, counted with short_lines
};
#endif

#if defined(__SSE2__) || defined(FRONTCODE_NEON)
// For word lists under SSE2 and NEON: the previous line's first 16 bytes
// stay in one register, and a line shorter than that is rebuilt by one
// masked blend, as under AVX2. Longer lines, counted, go through the store,
// which is also where lists of longer lines keep their head throughout:
// sixteen bytes a register is too narrow to pay for blending them.
template <scan::isa V>
struct head_in_vector {
    using vector = signed char __attribute__((vector_size(16)));
    static constexpr std::size_t width = sizeof(vector);
    static_assert(width <= sizeof(line_store::text) && scan::slack >= width);

    explicit head_in_vector(line_store& store) : prev(store) {
        for (std::size_t i = 0; i < width; ++i) index[i] = static_cast<signed char>(i);
        load();
    }

    std::size_t rebuild(const line_reader& in, unsigned char* o, const unsigned char* rest, std::size_t same,
                        std::size_t size) {
        const std::size_t length = same + size;
        if (length < width) [[likely]] {
            // The head's bytes below `same`, the input's from rest - same on.
            vector input;
            std::memcpy(&input, in.loadable_before(rest, same), width);
            const vector from_head = (vector{} + static_cast<signed char>(same)) > index;
            head = (from_head & head) | (~from_head & input);
            std::memcpy(o, &head, width);
            return length;
        }
        ++long_lines;
        keep();  // the store is made whole first
        const std::size_t kept = rebuild_through_store<scan::steps<V>>(prev, o, rest, same, size);
        load();
        return kept;
    }

    void keep() { std::memcpy(prev.text, &head, width); }
    void load() { std::memcpy(&head, prev.text, width); }

    line_store& prev;
    vector index;  // byte i holds i
    vector head;
    std::uint64_t long_lines = 0;  // of 16 bytes or more
};
#endif

// Which versions keep the head in registers: the head types of their narrow
// and wide loops, and below how many bytes a line on average (its line feed
// included) a buffer makes the next take the narrow one.
template <scan::isa V>
struct registers_for {
    static constexpr bool held = false;
};
#if defined(FRONTCODE_AVX2)
template <>
struct registers_for<scan::isa::avx2> {
    static constexpr bool held = true;
    using narrow = head_in_registers<true>;
    using wide = head_in_registers<false>;
    static constexpr std::uint64_t narrow_below = 12;
};
#endif
#if defined(__SSE2__) || defined(FRONTCODE_NEON)
template <scan::isa V>
struct vector_registers {
    static constexpr bool held = true;
    using narrow = head_in_vector<V>;
    using wide = head_in_store<V>;
    static constexpr std::uint64_t narrow_below = 10;
};
#endif
#if defined(__SSE2__)
template <>
struct registers_for<scan::isa::sse2> : vector_registers<scan::isa::sse2> {};
#elif defined(FRONTCODE_NEON)
template <>
struct registers_for<scan::isa::neon> : vector_registers<scan::isa::neon> {};
#endif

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
    template <scan::isa V>
    static void run(line_reader& in, writer& out, decoder_state& state) {
        if constexpr (registers_for<V>::held) {
            // After a buffer of short lines on average the next takes the
            // narrow width, and keeps it while nearly all lines fit it.
            using narrow = typename registers_for<V>::narrow;
            using wide = typename registers_for<V>::wide;
            if (state.short_lines) {
                const counts n = restore<V, narrow>(in, out, state.prev);
                if (n.records != 0) state.short_lines = n.long_lines * 16 < n.records;
            } else {
                const counts n = restore<V, wide>(in, out, state.prev);
                if (n.records != 0) state.short_lines = n.bytes < registers_for<V>::narrow_below * n.records;
            }
        } else {
            restore<V, head_in_store<V>>(in, out, state.prev);
        }
    }

    // What a buffer held: records restored, the bytes of their lines, and
    // how many lines a narrow head counted as too wide for it.
    struct counts {
        std::uint64_t records, bytes, long_lines;
    };

    template <scan::isa V, class Head>
    static counts restore(line_reader& in, writer& out, line_store& prev) {
        using steps = scan::steps<V>;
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
                if (size > store_capacity || same > prev_size) {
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
    line_reader in(from, work.input, max_same, &out);
    decoder_state state;
    do buffered(in, out, state);
    while (expand(state.prev, in, out) == expand_result::rebuilt);
    return finish_run(in, out, {});
}

result decode(source& from, sink& to, buffers work) noexcept {
    return decode_with(scan::widest(), from, to, work);
}

}  // namespace frontcode
