// SPDX-License-Identifier: MIT
// The lookup's search for the records whose counts are below a length, which
// end a stretch of matching lines, over any instruction set's steps.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <frontcode/format.h>

#include "isa/block.h"
#include "records.h"

namespace frontcode::look_records {

// Bit i set where block[i] is at most `most`, save a line feed after a
// byte that is not one (block[-1] is read): the bytes that may be counts
// below most + 1.
template <class Steps>
FRONTCODE_INLINE inline std::uint64_t small_bytes(const unsigned char* block, unsigned char most) noexcept {
    const std::uint64_t small = Steps::at_most_mask(block, most);
    if (small == 0 || most < record_end) return small;  // the usual case, with one test
    const std::uint64_t lfs = Steps::byte_mask(block, record_end);
    const std::uint64_t lone = lfs & ~(lfs << 1 | std::uint64_t{block[-1] == record_end});
    return small & ~lone;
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
        : known_(known),
          at_(from),
          end_(end),
          most_(static_cast<unsigned char>(std::clamp<std::size_t>(below, 1, 256) - 1)) {}

    // The next such record, looking at blocks that start before `until`;
    // null when there is none before reached().
    template <class Steps>
    FRONTCODE_INLINE const unsigned char* next(const unsigned char* until) noexcept {
        for (;;) {
            while (pending_ != 0) {
                const unsigned char* at = base_ + std::countr_zero(pending_);
                pending_ &= pending_ - 1;
                if (is_count(at)) return at;
            }
            // Blocks that hold no small byte, the most of them, in a loop of their own.
            while (at_ < until && end_ - at_ >= static_cast<std::ptrdiff_t>(isa::block) &&
                   (pending_ = small_bytes<Steps>(at_, most_)) == 0)
                at_ += isa::block;
            if (pending_ != 0) {
                base_ = at_;
                at_ += isa::block;
                continue;
            }
            if (at_ >= until || at_ == end_) return nullptr;
            look_at_block<Steps>();
        }
    }

    // Every count before this has been handed out or passed over.
    const unsigned char* reached() const noexcept { return pending_ == 0 ? at_ : base_ + std::countr_zero(pending_); }

private:
    template <class Steps>
    FRONTCODE_INLINE void look_at_block() noexcept {
        const auto left = static_cast<std::size_t>(end_ - at_);
        if (left >= isa::block) {
            pending_ = small_bytes<Steps>(at_, most_);
        } else {
            // The last bytes, in a copy after the byte before them, padded
            // with bytes that are never counts.
            unsigned char last[1 + isa::block];
            std::memset(last, 0xff, sizeof last);
            std::memcpy(last, at_ - 1, 1 + left);
            pending_ = small_bytes<Steps>(last + 1, most_) & ((std::uint64_t{1} << left) - 1);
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
    const unsigned char* base_ = nullptr;      // the block pending_ is of
    const unsigned char* run_from_ = nullptr;  // the last run of line feeds walked
    const unsigned char* run_to_ = nullptr;
    std::uint64_t pending_ = 0;
    unsigned char most_;
};

}  // namespace frontcode::look_records
