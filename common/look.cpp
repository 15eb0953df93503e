// SPDX-License-Identifier: MIT
// The prefix lookup on the coded bytes: a record is skipped by its count
// while the line before shares less with the prefix than the count keeps,
// compared only where its bytes decide, and rebuilt only to be written.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include <frontcode/look.h>

#include "records.h"
#if defined(__SSE2__)
#include "isa/sse2.h"
#endif

namespace frontcode {
namespace {

std::size_t common_length(const unsigned char* a, const unsigned char* b, std::size_t limit) noexcept {
    std::size_t n = 0;
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

// Bit i set where block[i] is a line feed.
inline std::uint64_t line_feeds(const unsigned char* block) noexcept {
#if defined(__SSE2__)
    return isa::sse2::steps::byte_mask(block, record_end);
#else
    return isa::portable::steps::byte_mask(block, record_end);
#endif
}

// The first line feed of n bytes, or null; from may be null when n is 0.
inline const unsigned char* find_end(const unsigned char* from, std::size_t n) noexcept {
    return n != 0 ? static_cast<const unsigned char*>(std::memchr(from, record_end, n)) : nullptr;
}

constexpr std::size_t capped(std::uint64_t length) noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(length, store_capacity));
}

}  // namespace

looker::looker(std::span<const unsigned char> prefix) noexcept
    : prefix_(prefix.data()), prefix_size_(prefix.size()) {}

void looker::reset() noexcept {
    matched_ = 0;
    previous_ = 0;
    at_ = 0;
    found_ = 0;
    pending_ = 0;
    pending_end_ = false;
    over_ = false;
    phase_ = phase::count;
}

void looker::resume(std::span<const unsigned char> head, std::uint64_t length) noexcept {
    reset();
    const std::size_t kept = std::min({head.size(), store_capacity, capped(length)});
    std::memcpy(head_, head.data(), kept);
    previous_ = capped(length);
    // Past the kept bytes the line is unknown: what it shares with a longer
    // prefix is then at least store_capacity, more than any count keeps.
    matched_ = common_length(head_, prefix_, std::min(kept, prefix_size_));
}

// The buffered path, while no line has matched: every record standing
// whole in the input that neither matches nor ends the lookup, with the
// state in locals, record ends found 64 bytes at a time. It stops before a
// record that needs the line routine.
void looker::skip_whole_records(frontcode_in& in) noexcept {
    const auto* base = static_cast<const unsigned char*>(in.src);
    const unsigned char* p = base + in.pos;
    const unsigned char* const end = base + in.size;
    std::size_t matched = matched_, previous = previous_;
    const std::size_t want = prefix_size_;
    assert(matched < want);
    // Whether the record from p to its line feed at lf leaves the state as
    // it was (or changed only in what a later record needs); false when it
    // matches or ends the lookup, which the line routine does.
    const auto passes = [&](const unsigned char* lf) {
        const unsigned char count = p[0];
        const std::size_t rest = static_cast<std::size_t>(lf - p - 1);
        if (stands_for_previous(count, previous)) return true;  // the line before again
        if (count > matched) {
            // It keeps the byte where the line before fell below the prefix.
            previous = std::min(count + rest, store_capacity);
            return true;
        }
        const std::size_t limit = std::min(rest, want - count);
        const std::size_t at = count + common_length(p + 1, prefix_ + count, limit);
        if (at == want) return false;                                   // it matches
        if (at - count < rest && p[1 + at - count] > prefix_[at]) return false;  // past the prefix
        matched = at;
        previous = std::min(count + rest, store_capacity);
        return true;
    };
    bool end_before = true;  // p starts a record
    const unsigned char* block = p;
    bool stopped = false;
    while (!stopped && end - block >= static_cast<std::ptrdiff_t>(isa::block)) {
        std::uint64_t ends = record_ends(line_feeds(block), end_before);
        for (; ends != 0; ends &= ends - 1) {
            const unsigned char* lf = block + std::countr_zero(ends);
            if (!passes(lf)) {
                stopped = true;
                break;
            }
            p = lf + 1;
        }
        block += isa::block;
    }
    while (!stopped && end - p >= 2) {
        const unsigned char* lf = find_end(p + 1, static_cast<std::size_t>(end - p - 1));
        if (lf == nullptr || !passes(lf)) break;
        p = lf + 1;
    }
    matched_ = matched;
    previous_ = previous;
    in.pos = static_cast<std::size_t>(p - base);
}

// The record's count and at least one byte after it are in: what to do with it.
void looker::start_record(unsigned char count) noexcept {
    at_ = count;
    if (stands_for_previous(count, previous_)) {
        if (matched_ == prefix_size_) {  // the line before, which matched, again
            pending_from_ = head_;
            pending_ = previous_;
            pending_end_ = true;
        }
        phase_ = phase::repeat;
    } else if (matched_ == prefix_size_ && count >= prefix_size_) {
        pending_from_ = head_;
        pending_ = count;
        phase_ = phase::write;
    } else if (matched_ < prefix_size_ && count > matched_) {
        phase_ = phase::skip;
    } else {
        phase_ = phase::compare;
    }
}

// A line below the prefix after lines that matched, or any line above it:
// no later line of a sorted stream can match.
void looker::line_past() noexcept { over_ = true; }

void looker::skip(frontcode_in& in, bool end) noexcept {
    const auto* from = static_cast<const unsigned char*>(in.src) + in.pos;
    const std::size_t left = in.size - in.pos;
    const unsigned char* lf = find_end(from, left);
    const std::size_t n = lf != nullptr ? static_cast<std::size_t>(lf - from) : left;
    in.pos += n;
    if (phase_ == phase::skip) at_ = std::min(at_ + std::min(n, store_capacity), store_capacity);  // only its cap matters
    if (lf == nullptr && !end) return;
    if (lf != nullptr) ++in.pos;
    if (phase_ == phase::skip) previous_ = std::min(at_, store_capacity);
    phase_ = phase::count;
}

void looker::compare(frontcode_in& in, bool end) noexcept {
    const auto* from = static_cast<const unsigned char*>(in.src) + in.pos;
    const std::size_t left = in.size - in.pos;
    const unsigned char* lf = find_end(from, left);
    const std::size_t bytes = lf != nullptr ? static_cast<std::size_t>(lf - from) : left;
    const std::size_t n = common_length(from, prefix_ + at_, std::min(bytes, prefix_size_ - at_));
    in.pos += n;
    at_ += n;
    if (at_ == prefix_size_) {
        // It matches: its first bytes are the prefix's.
        std::memcpy(head_, prefix_, std::min(prefix_size_, store_capacity));
        matched_ = prefix_size_;
        pending_from_ = prefix_;
        pending_ = prefix_size_;
        phase_ = phase::write;
        return;
    }
    const bool matching = matched_ == prefix_size_;
    if (n < bytes) {  // a byte that differs from the prefix's
        if (matching || from[n] > prefix_[at_]) return line_past();
        matched_ = at_;
        at_ = std::min(at_, store_capacity);
        phase_ = phase::skip;
        return;
    }
    if (lf == nullptr && !end) return;
    // The line ends inside the prefix: below it.
    if (matching) return line_past();
    if (lf != nullptr) ++in.pos;
    matched_ = at_;
    previous_ = std::min(at_, store_capacity);
    phase_ = phase::count;
}

void looker::write(frontcode_out& out, frontcode_in& in, bool end) noexcept {
    const auto* from = static_cast<const unsigned char*>(in.src) + in.pos;
    auto* to = static_cast<unsigned char*>(out.dst) + out.pos;
    const std::size_t room = std::min(in.size - in.pos, out.size - out.pos);
    const unsigned char* lf = find_end(from, room);
    const std::size_t bytes = lf != nullptr ? static_cast<std::size_t>(lf - from) : room;
    if (at_ < store_capacity) std::memcpy(head_ + at_, from, std::min(bytes, store_capacity - at_));
    const std::size_t n = bytes + (lf != nullptr);
    std::memcpy(to, from, n);
    in.pos += n;
    out.pos += n;
    at_ = std::min(at_ + bytes, store_capacity + 1);
    if (lf != nullptr) {
        ++found_;
    } else if (in.pos == in.size && end) {
        pending_end_ = true;  // a last line without its line feed
    } else {
        return;
    }
    previous_ = std::min(at_, store_capacity);
    phase_ = phase::count;
}

step_status looker::look(frontcode_out& out, frontcode_in& in, bool end) noexcept {
    if (in.pos > in.size || out.pos > out.size || (in.src == nullptr && in.size != 0) ||
        (out.dst == nullptr && out.size != 0))
        return step_status::bad_argument;
    for (;;) {
        if (pending_ != 0) {
            const std::size_t n = std::min(pending_, out.size - out.pos);
            if (n != 0) std::memcpy(static_cast<unsigned char*>(out.dst) + out.pos, pending_from_, n);
            out.pos += n;
            pending_from_ += n;
            pending_ -= n;
            if (pending_ != 0) return step_status::more;
        }
        if (pending_end_) {
            if (out.pos == out.size) return step_status::more;
            static_cast<unsigned char*>(out.dst)[out.pos++] = record_end;
            pending_end_ = false;
            ++found_;
        }
        if (over_) return step_status::done;
        switch (phase_) {
        case phase::count:
            if (matched_ < prefix_size_) skip_whole_records(in);
            if (in.pos == in.size) {
                if (!end) return step_status::more;
                over_ = true;
                break;
            }
            count_ = static_cast<const unsigned char*>(in.src)[in.pos++];
            phase_ = phase::counted;
            [[fallthrough]];
        case phase::counted:
            // A count with nothing after it at the end stands for no line.
            if (in.pos == in.size) {
                if (!end) return step_status::more;
                over_ = true;
                break;
            }
            start_record(count_);
            break;
        case phase::skip:
        case phase::repeat:
            if (in.pos == in.size && !end) return step_status::more;
            skip(in, end);
            break;
        case phase::compare:
            if (in.pos == in.size && !end) return step_status::more;
            compare(in, end);
            break;
        case phase::write:
            if (out.pos == out.size) return step_status::more;
            if (in.pos == in.size && !end) return step_status::more;
            write(out, in, end);
            break;
        }
    }
}

}  // namespace frontcode
