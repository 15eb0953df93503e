// The compressor's line routine.
#include "trunc.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace frontcode {

namespace {

// Bit i is set where a[i] != b[i], for one block of bytes.
#if defined(__SSE2__)
constexpr std::size_t block = 32;
inline unsigned equal16(const unsigned char* a, const unsigned char* b) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
}
inline unsigned differing(const unsigned char* a, const unsigned char* b) {
    return ~(equal16(a, b) | equal16(a + 16, b + 16) << 16);
}
#else
constexpr std::size_t block = 8;
inline unsigned differing(const unsigned char* a, const unsigned char* b) {
    unsigned mask = 0;
    for (std::size_t i = 0; i < block; ++i) mask |= static_cast<unsigned>(a[i] != b[i]) << i;
    return mask;
}
#endif

}  // namespace

std::size_t common_prefix(const unsigned char* a, std::size_t a_size, const unsigned char* b,
                          std::size_t b_size) {
    const std::size_t limit = std::min(a_size, b_size);
    // Whole blocks, even past the limit (callers guarantee the room): a
    // difference found there is cut back to the limit.
    for (std::size_t i = 0; i < limit; i += block)
        if (unsigned diff = differing(a + i, b + i); diff != 0)
            return std::min(limit, i + static_cast<std::size_t>(std::countr_zero(diff)));
    return limit;
}

trunc_result trunc(const piece& head, previous_line& prev, reader& in, writer& out) {
    const std::size_t prev_size = prev.store.size;
    const unsigned char* prev_text = prev.in_input ? head.data - 1 - prev_size : prev.store.text;
    // prev_size is at most store_capacity, so the count is at most that.
    const std::size_t same = common_prefix(head.data, head.size, prev_text, prev_size);
    if (same > max_same) return trunc_result::same_count_exceeded;

    const unsigned char count = static_cast<same_count>(same);
    if (head.last) {
        out.put_framed(count, head.data + same, head.size - same, record_end);
    } else {
        out.put_byte(count);
        out.put(head.data + same, head.size - same);
    }

    prev.in_input = head.last && head.size <= store_capacity;
    if (prev.in_input) {
        prev.store.size = head.size;
    } else {
        // Keep the head before reading on: the next read reuses its bytes.
        // A head that is not the whole line holds at least store_capacity bytes.
        std::memcpy(prev.store.text, head.data, store_capacity);
        prev.store.size = store_capacity;
    }

    if (!head.last) pass_rest_of_line(in, out);
    return trunc_result::coded;
}

trunc_result trunc_lines(reader& in, writer& out) {
    previous_line prev;
    piece head;
    while (in.next_piece(head, store_capacity))
        if (trunc(head, prev, in, out) == trunc_result::same_count_exceeded) return trunc_result::same_count_exceeded;
    return trunc_result::coded;
}

}  // namespace frontcode
