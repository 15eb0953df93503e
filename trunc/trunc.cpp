// The compressor's line routine.
#include "trunc.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace frontcode {

std::size_t common_prefix(const unsigned char* a, std::size_t a_size, const unsigned char* b,
                          std::size_t b_size) {
    const std::size_t limit = std::min(a_size, b_size);
    std::size_t i = 0;
    // Eight bytes at a time: the first differing byte is the lowest set byte of
    // the XOR in memory order.
    for (; i + sizeof(std::uint64_t) <= limit; i += sizeof(std::uint64_t)) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a + i, sizeof x);
        std::memcpy(&y, b + i, sizeof y);
        if (std::uint64_t diff = x ^ y; diff != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return i + static_cast<std::size_t>(std::countr_zero(diff)) / 8;
            else
                return i + static_cast<std::size_t>(std::countl_zero(diff)) / 8;
        }
    }
    while (i < limit && a[i] == b[i]) ++i;
    return i;
}

trunc_result trunc(const piece& head, line_store& prev, reader& in, writer& out) {
    // prev holds at most store_capacity bytes, so the count is at most that.
    const std::size_t same = common_prefix(head.data, head.size, prev.text, prev.size);
    if (same > max_same) return trunc_result::same_count_exceeded;

    out.put_byte(static_cast<same_count>(same));
    out.put(head.data + same, head.size - same);

    // Keep the head before reading on: the next read reuses its bytes.
    const std::size_t keep = std::min(head.size, store_capacity);
    std::memcpy(prev.text, head.data, keep);
    prev.size = keep;

    piece more;
    for (bool last = head.last; !last && in.next_piece(more, 1); last = more.last)
        out.put(more.data, more.size);
    out.put_byte(record_end);
    return trunc_result::coded;
}

}  // namespace frontcode
