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

// The line feed that ends the record at s, if the record stands complete
// before `end`, its rest is at most store_capacity bytes and its count is
// within the previous line; else null, for expand to take the record. The
// line feed is found from the rest itself: a short rest costs one mask,
// with no state carried from record to record.
template <class steps>
inline const unsigned char* short_record_end(const unsigned char* s, const unsigned char* end,
                                             std::size_t prev_size) {
    const unsigned char* const rest = s + 1;  // the count is never a line end
    const unsigned char* from = rest;
    std::uint64_t lfs = steps::byte_mask(from, record_end);
    while (lfs == 0) {
        from += scan::block;
        if (from >= end || from - rest > static_cast<std::ptrdiff_t>(store_capacity)) return nullptr;
        lfs = steps::byte_mask(from, record_end);
    }
    const unsigned char* const lf = from + std::countr_zero(lfs);
    if (lf >= end) return nullptr;  // past the data: not the input's
    if (static_cast<std::size_t>(lf - rest) > store_capacity || *s > prev_size) return nullptr;
    return lf;
}

#if defined(FRONTCODE_AVX2)
// As expand_buffered, with the previous line's first 128 bytes held in four
// registers: a line shorter than that is rebuilt by masked blends of those
// and of its rest, loaded from as far before the rest as the count shares,
// so the store of one line is never read back by the next. Lines below 96
// bytes take three registers, so that paths of around 64 bytes do not make
// the choice a coin toss for the branch predictor; no load then runs more
// than 95 bytes past the line feed, within the buffer's slack.
FRONTCODE_TARGET_AVX2 inline void expand_in_registers(line_reader& in, writer& out, line_store& prev) {
    using steps = scan::steps<scan::isa::avx2>;
    using scan::avx2::load32, scan::avx2::store32;
    constexpr std::size_t held = 4;  // registers of 32 bytes
    static_assert(held * 32 <= sizeof prev.text);
    static_assert(scan::slack >= 96, "a short line's loads run up to 95 bytes past its line feed");
    const std::span<const unsigned char> window = in.unread();
    const unsigned char* s = window.data();  // the next record's count
    const unsigned char* const end = s + window.size();
    unsigned char* o = out.position();
    unsigned char* const o_last = out.room_end() - (max_same + store_capacity + 1);
    std::size_t prev_size = prev.size;

    const __m256i index0 = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                            21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    const __m256i index1 = _mm256_add_epi8(index0, _mm256_set1_epi8(32));
    const __m256i index2 = _mm256_add_epi8(index1, _mm256_set1_epi8(32));
    const __m256i index3 = _mm256_add_epi8(index2, _mm256_set1_epi8(32));
    __m256i head0 = load32(prev.text), head1 = load32(prev.text + 32);
    __m256i head2 = load32(prev.text + 64), head3 = load32(prev.text + 96);

    while (end - s >= 2) {
        const unsigned char* const rest = s + 1;  // the count is never a line end
        const unsigned char* const lf = short_record_end<steps>(s, end, prev_size);
        if (lf == nullptr) break;
        const auto size = static_cast<std::size_t>(lf - rest);
        const std::size_t same = *s;
        make_room(out, o, o_last);
        // Byte i of the line is the head's below `same` and the input's from
        // rest - same on, which puts the line feed in too.
        const std::size_t length = same + size;
        const __m256i shared = _mm256_set1_epi8(static_cast<char>(same));
        if (length < 96) {
            const unsigned char* const line = in.loadable_before(rest, same);
            head0 = _mm256_blendv_epi8(load32(line), head0, _mm256_cmpgt_epi8(shared, index0));
            head1 = _mm256_blendv_epi8(load32(line + 32), head1, _mm256_cmpgt_epi8(shared, index1));
            head2 = _mm256_blendv_epi8(load32(line + 64), head2, _mm256_cmpgt_epi8(shared, index2));
            store32(o, head0);
            store32(o + 32, head1);
            store32(o + 64, head2);
            o += length + 1;
            prev_size = length;
        } else if (length < held * 32) {
            const unsigned char* const line = in.loadable_before(rest, same);
            head0 = _mm256_blendv_epi8(load32(line), head0, _mm256_cmpgt_epi8(shared, index0));
            head1 = _mm256_blendv_epi8(load32(line + 32), head1, _mm256_cmpgt_epi8(shared, index1));
            head2 = _mm256_blendv_epi8(load32(line + 64), head2, _mm256_cmpgt_epi8(shared, index2));
            head3 = _mm256_blendv_epi8(load32(line + 96), head3, _mm256_cmpgt_epi8(shared, index3));
            store32(o, head0);
            store32(o + 32, head1);
            store32(o + 64, head2);
            store32(o + 96, head3);
            o += length + 1;
            prev_size = length;
        } else {
            // A longer line goes through the store, which is made whole first.
            store32(prev.text, head0);
            store32(prev.text + 32, head1);
            store32(prev.text + 64, head2);
            store32(prev.text + 96, head3);
            steps::copy_padded(o, prev.text, same);
            steps::copy_padded(o + same, rest, size);
            o[length] = record_end;
            o += length + 1;
            const std::size_t keep = std::min(size, store_capacity - same);
            steps::copy_padded(prev.text + same, rest, keep);
            prev_size = same + keep;
            head0 = load32(prev.text);
            head1 = load32(prev.text + 32);
            head2 = load32(prev.text + 64);
            head3 = load32(prev.text + 96);
        }
        s = lf + 1;
    }
    store32(prev.text, head0);
    store32(prev.text + 32, head1);
    store32(prev.text + 64, head2);
    store32(prev.text + 96, head3);
    out.advance_to(o);
    in.skip_to(s);
    prev.size = prev_size;
}
#endif

// Restores the records that stand complete in the reader's buffered input,
// as expand would, with all state in locals: a record costs a mask, a bit
// scan and three copy steps. Stops at the end of the buffer, or before a
// record whose rest is longer than store_capacity or whose count is beyond
// the previous line, and leaves those to expand.
struct expand_buffered {
    template <scan::isa V>
    static void run(line_reader& in, writer& out, line_store& prev) {
#if defined(FRONTCODE_AVX2)
        if constexpr (V == scan::isa::avx2) return expand_in_registers(in, out, prev);
#endif
        using steps = scan::steps<V>;
        const std::span<const unsigned char> window = in.unread();
        const unsigned char* s = window.data();  // the next record's count
        const unsigned char* const end = s + window.size();
        unsigned char* o = out.position();
        // A line this short takes at most max_same + store_capacity + 1 bytes.
        unsigned char* const o_last = out.room_end() - (max_same + store_capacity + 1);
        std::size_t prev_size = prev.size;

        while (end - s >= 2) {
            const unsigned char* const rest = s + 1;  // the count is never a line end
            const unsigned char* const lf = short_record_end<steps>(s, end, prev_size);
            if (lf == nullptr) break;
            const auto size = static_cast<std::size_t>(lf - rest);
            const std::size_t same = *s;
            make_room(out, o, o_last);
            steps::copy_padded(o, prev.text, same);
            steps::copy_padded(o + same, rest, size);
            o[same + size] = record_end;
            o += same + size + 1;
            // The shared bytes are in place; keep the rest's head after them.
            const std::size_t keep = std::min(size, store_capacity - same);
            steps::copy_padded(prev.text + same, rest, keep);
            prev_size = same + keep;
            s = lf + 1;
        }
        out.advance_to(o);
        in.skip_to(s);
        prev.size = prev_size;
    }
};

}  // namespace

result decode_with(scan::isa version, source& from, sink& to, buffers work) noexcept {
    check_buffers(work);
    const auto buffered = scan::runner_for<expand_buffered, line_reader, writer, line_store>(version);
    writer out(to, work.output);
    // Behind the read position stay as many bytes as a count can share, so
    // that a rest can be loaded from that far before it.
    line_reader in(from, work.input, max_same, &out);
    line_store prev;
    do buffered(in, out, prev);
    while (expand(prev, in, out) == expand_result::rebuilt);
    return finish_run(in, out, {});
}

result decode(source& from, sink& to, buffers work) noexcept {
    return decode_with(scan::widest(), from, to, work);
}

}  // namespace frontcode
