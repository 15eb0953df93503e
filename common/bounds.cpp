// SPDX-License-Identifier: MIT
// How much output an input of a given size can make at most, each way, and
// exactly how much a whole coded stream makes, for callers that size one
// buffer for a whole coding.
#include <algorithm>
#include <cassert>
#include <cstdint>

#include <frontcode/codec.h>

#include "bounds.h"
#include "records.h"

namespace frontcode {

// The most is from lines all empty but the last: n - 1 line feeds, each a
// record of two bytes, and one byte that becomes a record of three.
std::size_t encode_bound(std::size_t size) noexcept {
    if (size == 0) return 0;
    if (size > (SIZE_MAX - 1) / 2) return SIZE_MAX;
    return 2 * size + 1;
}

namespace {

// What a stream of `size` bytes makes whose first record has a rest of
// `first` bytes, and every record after it is a count of max_same and a
// line feed, but the last, which has one byte of rest and none, and takes
// the odd byte if there is one. Each record after the first shares all it
// can with the first line; nothing makes more per byte.
std::size_t grown_from(std::size_t size, std::size_t first) noexcept {
    const std::size_t after = size - first - 2;  // bytes after the first record
    const std::size_t records = after / 2;
    const std::size_t line = std::min(first, max_same) + 1;  // with its line feed
    if (records == 0) return first + 1;
    if (records + 1 > (SIZE_MAX - 2) / line) return SIZE_MAX;
    return line * (records + 1) + 1 + after % 2;
}

}  // namespace

std::size_t decode_bound(std::size_t size) noexcept {
    if (!ends_in_line(size)) return 0;  // one byte is a count with nothing after it
    // Past a few hundred bytes a first line of max_same bytes is best;
    // below that the best length of the first line grows with the size.
    constexpr std::size_t first_is_longest_from = 1024;
    if (size >= first_is_longest_from) return grown_from(size, max_same);
    std::size_t most = size;  // one record with no line feed
    for (std::size_t first = 0; first + 2 <= size && first <= max_same; ++first)
        most = std::max(most, grown_from(size, first));
    return most;
}

namespace {

// The bytes a coded stream decodes to, by the rule that rebuilds its lines
// but from their lengths alone: nothing is copied, the records found by the
// walk over whole records.
struct size_count {
    const unsigned char* src;
    std::size_t size;
    std::size_t most;
    std::size_t total = 0;
    bool over = false;  // the total passed `most`
};

struct count_loop {
    template <class Steps>
    static void loop(size_count& r) {
        const unsigned char* const src = r.src;
        const unsigned char* const end = src + r.size;
        std::size_t prev = 0;  // the previous line's length
        std::size_t total = 0;
        bool over = false;
        // One record, its rest ending at `rest_end` (its line feed, or the
        // end of the input): a line and a line feed. A count beyond the
        // previous line stands for that line, which stays the previous one.
        const auto line = [&](const unsigned char* at, const unsigned char* rest_end) FRONTCODE_INLINE {
            const std::size_t same = at[0];
            const std::size_t length = same + static_cast<std::size_t>(rest_end - at - 1);
            prev = stands_for_previous(same, prev) ? prev : length;
            over |= __builtin_add_overflow(total, prev + 1, &total);
            return true;
        };
        const unsigned char* const last = for_whole_records<Steps>(src, end, line);
        if (ends_in_line(static_cast<std::size_t>(end - last))) line(last, end);
        r.total = total;
        r.over = over || total > r.most;
    }
};

}  // namespace

std::size_t decoded_size_with(isa::instruction_set set, std::span<const unsigned char> coded,
                              std::size_t most) noexcept {
    size_count r{coded.data(), coded.size(), most};
    isa::entry_for<count_loop, size_count>(set)(r);
    return r.over ? SIZE_MAX : r.total;
}

std::size_t decoded_size(std::span<const unsigned char> coded) noexcept {
    return decoded_size_with(isa::widest(), coded, SIZE_MAX);
}

std::size_t record_start_from(std::span<const unsigned char> coded, std::size_t from) noexcept {
    assert(from <= coded.size());
    if (from == 0) return 0;
    // A line feed after a byte other than a line feed is no count, so it
    // ends a record.
    const unsigned char* const src = coded.data();
    const unsigned char* const end = src + coded.size();
    for (const unsigned char* p = src + from; (p = find_end(p, static_cast<std::size_t>(end - p))) != nullptr; ++p)
        if (p[-1] != record_end) return static_cast<std::size_t>(p + 1 - src);
    return coded.size();
}

void cut_into_pieces(std::span<const unsigned char> coded, std::span<std::size_t> starts) noexcept {
    assert(starts.size() >= 2);
    const std::size_t pieces = starts.size() - 1;
    starts[0] = 0;
    for (std::size_t i = 1; i < pieces; ++i)
        starts[i] = record_start_from(coded, std::max(starts[i - 1], coded.size() / pieces * i));
    starts[pieces] = coded.size();
}

namespace {

struct piece_walk {
    const unsigned char* src;
    std::size_t size;
    bool ends_stream;
    piece_count count;
};

struct piece_loop {
    template <class Steps>
    static void loop(piece_walk& r) {
        const unsigned char* const src = r.src;
        const unsigned char* const end = src + r.size;
        std::size_t prev = SIZE_MAX;  // the line before the first is another piece's
        std::size_t total = 0;
        bool over = false;
        bool within = true;
        // No line waits on the one before: a count within it means the
        // same whatever that line holds.
        const auto line = [&](const unsigned char* at, const unsigned char* rest_end) FRONTCODE_INLINE {
            const std::size_t same = at[0];
            const std::size_t length = same + static_cast<std::size_t>(rest_end - at - 1);
            within &= same <= prev;
            prev = length;
            over |= __builtin_add_overflow(total, length + 1, &total);
            return true;
        };
        const unsigned char* last = for_whole_records<Steps>(src, end, line);
        if (r.ends_stream && ends_in_line(static_cast<std::size_t>(end - last))) {
            line(last, end);
            last = end;
        }
        piece_count& c = r.count;
        c.total = total;
        c.first_same = src[0];
        c.last_length = prev;
        c.within = within;
        c.over = over;
        c.whole = last == end || r.ends_stream;
    }
};

}  // namespace

piece_count count_piece(isa::instruction_set set, std::span<const unsigned char> piece, bool ends_stream) noexcept {
    piece_walk r{piece.data(), piece.size(), ends_stream, {}};
    if (!piece.empty()) isa::entry_for<piece_loop, piece_walk>(set)(r);
    return r.count;
}

std::size_t join_pieces(std::span<const piece_count> pieces) noexcept {
    std::size_t total = 0;
    std::size_t prev = 0;  // a stream starts after an empty line
    for (const piece_count& p : pieces) {
        if (p.last_length == SIZE_MAX) continue;  // no records
        if (!p.whole || p.over || !p.within || p.first_same > prev) return SIZE_MAX;
        if (__builtin_add_overflow(total, p.total, &total)) return SIZE_MAX;
        prev = p.last_length;
    }
    return total;
}

}  // namespace frontcode
