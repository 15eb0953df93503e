// SPDX-License-Identifier: MIT
// How much output an input of a given size can make at most, each way, and
// exactly how much a whole coded stream makes, for callers that size one
// buffer for a whole coding.
#include <algorithm>
#include <cstdint>
#include <cstring>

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
    if (size < 2) return 0;  // one byte is a count with nothing after it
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
// but from their lengths alone: nothing is copied, and the record ends come
// from one line-feed mask per block, as in the decoder.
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
        const std::size_t size = r.size, most = r.most;
        std::size_t next = 0;  // where the next record's count is
        std::size_t prev = 0;  // the previous line's length
        std::size_t total = 0;
        bool over = false, end_before = true;
        // One record, its rest ending at `rest_end` (its line feed, or the
        // end of the input): a line and a line feed. A count beyond the
        // previous line stands for that line, which stays the previous one.
        const auto line = [&](std::size_t rest_end) FRONTCODE_INLINE {
            const std::size_t same = src[next];
            const std::size_t length = same + (rest_end - next - 1);
            prev = stands_for_previous(same, prev) ? prev : length;
            over |= __builtin_add_overflow(total, prev + 1, &total);
        };
        const auto lines = [&](std::uint64_t ends, std::size_t block) FRONTCODE_INLINE {
            for (; ends != 0; ends &= ends - 1) {
                const std::size_t lf = block + isa::bit_index(ends);
                line(lf);
                next = lf + 1;
            }
        };
        std::size_t block = 0;
        for (; size - block >= isa::block; block += isa::block)
            lines(record_ends(Steps::byte_mask(src + block, record_end), end_before), block);
        if (const std::size_t left = size - block; left != 0) {
            // The last part block, from a copy with room for the mask's reads.
            unsigned char tail[isa::block] = {};
            std::memcpy(tail, src + block, left);
            lines(record_ends(Steps::byte_mask(tail, record_end), end_before) & ((std::uint64_t{1} << left) - 1), block);
        }
        // A last record without its line feed stands for a line if anything
        // follows its count; a count alone at the end stands for none.
        if (size - next >= 2) line(size);
        r.total = total;
        r.over = over || total > most;
    }
};

}  // namespace

std::size_t decoded_size_with(isa::instruction_set set, std::span<const unsigned char> coded, std::size_t most) noexcept {
    size_count r{coded.data(), coded.size(), most};
    isa::entry_for<count_loop, size_count>(set)(r);
    return r.over ? SIZE_MAX : r.total;
}

std::size_t decoded_size(std::span<const unsigned char> coded) noexcept {
    return decoded_size_with(isa::widest(), coded, SIZE_MAX);
}

}  // namespace frontcode
