// SPDX-License-Identifier: MIT
// The prefix lookup on the coded bytes: a record is skipped by its count
// while the line before shares less with the prefix than the count keeps,
// compared only where its bytes decide, and rebuilt only to be written.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include <frontcode/look.h>

#include "isa/instruction_sets.h"
#include "records.h"

namespace frontcode {
namespace {

FRONTCODE_INLINE inline std::size_t common_length(const unsigned char* a, const unsigned char* b,
                                                  std::size_t limit) noexcept {
    std::size_t n = 0;
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

// The buffered loop while no line has matched, with its state in locals:
// every record standing whole from `from` that neither matches nor ends
// the lookup. It stops before a record that needs the line routine.
struct skip_walk {
    const unsigned char* from;
    const unsigned char* end;
    const unsigned char* prefix;
    std::size_t want, matched, previous;
};

struct skip_loop {
    template <class Steps>
    static void loop(skip_walk& w) {
        std::size_t matched = w.matched, previous = w.previous;
        const std::size_t want = w.want;
        const unsigned char* const prefix = w.prefix;
        assert(matched < want);
        w.from = for_whole_records<Steps>(
            w.from, w.end, [&](const unsigned char* at, const unsigned char* lf) FRONTCODE_INLINE {
                const unsigned char count = at[0];
                const std::size_t rest = static_cast<std::size_t>(lf - at - 1);
                if (stands_for_previous(count, previous)) return true;  // the line before again
                if (count > matched) {
                    // It keeps the byte where the line before fell below the prefix.
                    previous = held_length(count + rest);
                    return true;
                }
                const std::size_t limit = std::min(rest, want - count);
                const std::size_t same = count + common_length(at + 1, prefix + count, limit);
                if (same == want) return false;                                                // it matches
                if (same - count < rest && at[1 + same - count] > prefix[same]) return false;  // past the prefix
                matched = same;
                previous = held_length(count + rest);
                return true;
            });
        w.matched = matched;
        w.previous = previous;
    }
};

// The buffered loop while lines match: every record standing whole from
// `from` whose line fits the output room, rebuilt from the head, until one
// does not match (the lookup is then over: `past`).
struct write_walk {
    const unsigned char* from;
    const unsigned char* end;
    const unsigned char* prefix;
    std::size_t want;
    unsigned char* head;
    unsigned char* to;
    std::size_t room, written, previous;
    std::uint64_t lines = 0;
    bool past = false;
};

struct write_loop {
    template <class Steps>
    static void loop(write_walk& w) {
        std::size_t previous = w.previous, written = w.written, lines = 0;
        const std::size_t want = w.want, room = w.room;
        const unsigned char* const prefix = w.prefix;
        unsigned char* const head = w.head;
        unsigned char* const to = w.to;
        bool past = false;
        w.from = for_whole_records<Steps>(
            w.from, w.end, [&](const unsigned char* at, const unsigned char* lf) FRONTCODE_INLINE {
                const unsigned char count = at[0];
                const std::size_t rest = static_cast<std::size_t>(lf - at - 1);
                if (stands_for_previous(count, previous)) {
                    if (room - written <= previous) return false;
                    std::memcpy(to + written, head, previous);
                    written += previous;
                } else {
                    // A count below the prefix's length keeps it only if the rest
                    // brings back what the count dropped.
                    if (count < want &&
                        (rest < want - count || std::memcmp(at + 1, prefix + count, want - count) != 0)) {
                        past = true;
                        return false;
                    }
                    if (room - written <= count + rest) return false;
                    std::memcpy(to + written, head, count);
                    std::memcpy(to + written + count, at + 1, rest);
                    written += count + rest;
                    previous = follow_head(head, count, at + 1, rest);
                }
                to[written++] = record_end;
                ++lines;
                return true;
            });
        w.previous = previous;
        w.written = written;
        w.lines = lines;
        w.past = past;
    }
};

isa::instruction_set set_of(unsigned char stored) noexcept { return static_cast<isa::instruction_set>(stored); }

}  // namespace

looker::looker(std::span<const unsigned char> prefix) noexcept
    : prefix_(prefix.data()),
      prefix_size_(prefix.size()),
      instruction_set_(static_cast<unsigned char>(isa::widest())) {}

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
    const std::size_t kept = std::min(head.size(), held_length(length));
    std::memcpy(head_, head.data(), kept);
    previous_ = held_length(length);
    // Past the kept bytes the line is unknown: what it shares with a longer
    // prefix is then at least store_capacity, more than any count keeps.
    matched_ = common_length(head_, prefix_, std::min(kept, prefix_size_));
}

void looker::skip_whole_records(frontcode_in& in) noexcept {
    const auto* base = static_cast<const unsigned char*>(in.src);
    skip_walk w{base + in.pos, base + in.size, prefix_, prefix_size_, matched_, previous_};
    isa::entry_for<skip_loop, skip_walk>(set_of(instruction_set_))(w);
    matched_ = w.matched;
    previous_ = w.previous;
    in.pos = static_cast<std::size_t>(w.from - base);
}

void looker::write_whole_records(frontcode_out& out, frontcode_in& in) noexcept {
    const auto* base = static_cast<const unsigned char*>(in.src);
    write_walk w{base + in.pos, base + in.size, prefix_,  prefix_size_, head_, static_cast<unsigned char*>(out.dst),
                 out.size,      out.pos,        previous_};
    isa::entry_for<write_loop, write_walk>(set_of(instruction_set_))(w);
    previous_ = w.previous;
    found_ += w.lines;
    out.pos = w.written;
    in.pos = static_cast<std::size_t>(w.from - base);
    if (w.past) line_past();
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
    if (phase_ == phase::skip) at_ = held_length(at_ + std::min(n, store_capacity));  // only its cap matters
    if (lf == nullptr && !end) return;
    if (lf != nullptr) ++in.pos;
    if (phase_ == phase::skip) previous_ = held_length(at_);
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
        follow_head(head_, 0, prefix_, prefix_size_);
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
        at_ = held_length(at_);
        phase_ = phase::skip;
        return;
    }
    if (lf == nullptr && !end) return;
    // The line ends inside the prefix: below it.
    if (matching) return line_past();
    if (lf != nullptr) ++in.pos;
    matched_ = at_;
    previous_ = held_length(at_);
    phase_ = phase::count;
}

void looker::write(frontcode_out& out, frontcode_in& in, bool end) noexcept {
    const auto* from = static_cast<const unsigned char*>(in.src) + in.pos;
    auto* to = static_cast<unsigned char*>(out.dst) + out.pos;
    const std::size_t room = std::min(in.size - in.pos, out.size - out.pos);
    const unsigned char* lf = find_end(from, room);
    const std::size_t bytes = lf != nullptr ? static_cast<std::size_t>(lf - from) : room;
    if (at_ < store_capacity) follow_head(head_, at_, from, bytes);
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
    previous_ = held_length(at_);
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
            if (matched_ < prefix_size_) {
                skip_whole_records(in);
            } else {
                write_whole_records(out, in);
                if (over_) break;
            }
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
            if (!ends_in_line(1 + in.size - in.pos)) {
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
