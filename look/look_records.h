// SPDX-License-Identifier: MIT
// Walking the whole records of a coded stream in memory, their line feeds
// found 64 bytes at a time: the lookup's buffered paths, and the search for
// counts below a length that ends a stretch of matching lines.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <frontcode/format.h>

#include "isa/block.h"
#include "isa/portable.h"
#include "records.h"
#if defined(__SSE2__)
#include <emmintrin.h>

#include "isa/sse2.h"
#endif

namespace frontcode::look_records {

// Bit i set where block[i] is a line feed.
inline std::uint64_t line_feeds(const unsigned char* block) noexcept {
#if defined(__SSE2__)
    return isa::sse2::steps::byte_mask(block, record_end);
#else
    return isa::portable::steps::byte_mask(block, record_end);
#endif
}

// Bit i set where block[i] is at most `most`, save a line feed after a
// byte that is not one (block[-1] is read): the bytes that may be counts
// below most + 1.
inline std::uint64_t small_bytes(const unsigned char* block, unsigned char most) noexcept {
#if defined(__SSE2__)
    const __m128i spread = _mm_set1_epi8(static_cast<char>(most)), lf = _mm_set1_epi8(record_end);
    __m128i small[isa::block / 16];
    __m128i any = _mm_setzero_si128();
    for (std::size_t i = 0; i < isa::block / 16; ++i) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
        small[i] = _mm_cmpeq_epi8(_mm_min_epu8(x, spread), x);
        if (most >= record_end) {
            const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i - 1));
            const __m128i lone_lf = _mm_andnot_si128(_mm_cmpeq_epi8(before, lf), _mm_cmpeq_epi8(x, lf));
            small[i] = _mm_andnot_si128(lone_lf, small[i]);
        }
        any = _mm_or_si128(any, small[i]);
    }
    if (_mm_movemask_epi8(any) == 0) return 0;  // the usual case, with one test
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < isa::block / 16; ++i)
        mask |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(small[i]))} << (16 * i);
    return mask;
#else
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < isa::block; ++i) {
        const bool lone_lf = block[i] == record_end && block[i - 1] != record_end;
        mask |= std::uint64_t{block[i] <= most && !lone_lf} << i;
    }
    return mask;
#endif
}

// The first line feed of n bytes, or null; from may be null when n is 0.
inline const unsigned char* find_end(const unsigned char* from, std::size_t n) noexcept {
    return n != 0 ? static_cast<const unsigned char*>(std::memchr(from, record_end, n)) : nullptr;
}

// Calls visit(start, lf) for each record standing whole from `from` on, its
// line feed found 64 bytes at a time, while it returns true; returns where
// the records it passed end.
template <class Visit>
const unsigned char* for_whole_records(const unsigned char* from, const unsigned char* end, Visit visit) noexcept {
    const unsigned char* p = from;
    bool end_before = true;  // p starts a record
    for (const unsigned char* block = from; end - block >= static_cast<std::ptrdiff_t>(isa::block);
         block += isa::block) {
        for (std::uint64_t ends = record_ends(line_feeds(block), end_before); ends != 0; ends &= ends - 1) {
            const unsigned char* lf = block + std::countr_zero(ends);
            if (!visit(p, lf)) return p;
            p = lf + 1;
        }
    }
    while (end - p >= 2) {
        const unsigned char* lf = find_end(p + 1, static_cast<std::size_t>(end - p - 1));
        if (lf == nullptr || !visit(p, lf)) break;
        p = lf + 1;
    }
    return p;
}

// The records after one that starts at `known` whose counts are below a
// length (at least 1), in order, looked for from `from`, a record's start
// past it. Bytes below the length are rare in text: a block of 64 bytes
// without one, or a line feed after one (a count of 10), holds no such
// record and is passed over without finding its records; a byte that is
// one is a count when the byte before it ends a record, which the run of
// line feeds before it tells.
class small_counts {
public:
    small_counts(const unsigned char* known, const unsigned char* from, const unsigned char* end,
                 std::size_t below) noexcept
        : known_(known), at_(from), end_(end),
          most_(static_cast<unsigned char>(std::clamp<std::size_t>(below, 1, 256) - 1)) {}

    // The next such record, looking at blocks that start before `until`;
    // null when there is none before reached().
    const unsigned char* next(const unsigned char* until) noexcept {
        for (;;) {
            while (pending_ != 0) {
                const unsigned char* at = base_ + std::countr_zero(pending_);
                pending_ &= pending_ - 1;
                if (is_count(at)) return at;
            }
            // Blocks that hold no small byte, the most of them, in a loop of their own.
            while (at_ < until && end_ - at_ >= static_cast<std::ptrdiff_t>(isa::block) &&
                   (pending_ = small_bytes(at_, most_)) == 0)
                at_ += isa::block;
            if (pending_ != 0) {
                base_ = at_;
                at_ += isa::block;
                continue;
            }
            if (at_ >= until || at_ == end_) return nullptr;
            look_at_block();
        }
    }

    // Every count before this has been handed out or passed over.
    const unsigned char* reached() const noexcept { return pending_ == 0 ? at_ : base_ + std::countr_zero(pending_); }

private:
    void look_at_block() noexcept {
        const auto left = static_cast<std::size_t>(end_ - at_);
        if (left >= isa::block) {
            pending_ = small_bytes(at_, most_);
        } else {
            // The last bytes, in a copy after the byte before them, padded
            // with bytes that are never counts.
            unsigned char last[1 + isa::block];
            std::memset(last, 0xff, sizeof last);
            std::memcpy(last, at_ - 1, 1 + left);
            pending_ = small_bytes(last + 1, most_) & ((std::uint64_t{1} << left) - 1);
        }
        base_ = at_;
        at_ += std::min(left, isa::block);
    }

    // Whether the byte at p, past `known`, is a count. A line feed after a
    // byte that ends no record ends one (a rest holds no line feed), and
    // in a run of line feeds ends and counts of 10 alternate. The runs
    // walked are remembered, so that each byte is walked once.
    bool is_count(const unsigned char* p) noexcept {
        const unsigned char* const lf = p - 1;
        if (*lf != record_end || lf == known_) return false;
        const unsigned char* run = lf;
        while (run - 1 > known_ && run[-1] == record_end) {
            if (run - 1 == run_to_) {
                run = run_from_;
                break;
            }
            --run;
        }
        run_from_ = run;
        run_to_ = lf;
        return (lf - run) % 2 == 0;
    }

    const unsigned char* known_;  // a record's count
    const unsigned char* at_;
    const unsigned char* end_;
    const unsigned char* base_ = nullptr;  // the block pending_ is of
    const unsigned char* run_from_ = nullptr;  // the last run of line feeds walked
    const unsigned char* run_to_ = nullptr;
    std::uint64_t pending_ = 0;
    unsigned char most_;
};

}  // namespace frontcode::look_records
