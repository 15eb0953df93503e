// SPDX-License-Identifier: MIT
// The fixed-string search on the coded bytes. A match that lies wholly in
// the bytes a line shares with the line before is one of that line, so
// each line is searched only from where a match could straddle its count
// on, unless the first match of the line before ends within the count: then
// the line holds it too, unsearched.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include <frontcode/grep.h>

#include "grep_sets.h"
#include "isa/instruction_sets.h"
#include "records.h"

namespace frontcode {

namespace {

constexpr unsigned char fold(unsigned char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
constexpr unsigned char other_case(unsigned char c) noexcept {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + ('a' - 'A'));
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - ('a' - 'A'));
    return c;
}
static_assert(fold('Q') == 'q' && fold('q') == 'q' && other_case('q') == 'Q' && other_case('@') == '@');

bool same_bytes(const unsigned char* a, const unsigned char* b, std::size_t n, bool ignore_case) noexcept {
    if (!ignore_case) return n == 0 || std::memcmp(a, b, n) == 0;
    for (std::size_t i = 0; i < n; ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// A pattern that can be in a line: not empty, no line feed.
bool can_match(pattern p) noexcept { return !p.empty() && std::memchr(p.data(), record_end, p.size()) == nullptr; }

grepper::needle needle_of(pattern p, bool ignore_case) noexcept {
    const unsigned char first = p.front(), last = p.back();
    return {p.data(), p.size(),
            first,    ignore_case ? other_case(first) : first,
            last,     ignore_case ? other_case(last) : last};
}

// A line's bytes in two places: those below `count` at head (the line
// before's), the rest at `rest`, so that a line is searched where its
// bytes lie, without a copy. Of the rest's bytes `ahead` may be read from
// rest on and `behind` before it.
struct line_view {
    const unsigned char* head;
    const unsigned char* rest;
    std::size_t count, length;
    std::size_t ahead, behind;
    unsigned char at(std::size_t i) const noexcept { return i < count ? head[i] : rest[i - count]; }
};

bool matches_at(const grepper::needle& w, const line_view& line, std::size_t from, bool ignore_case) noexcept {
    // The first and last bytes are the filter's; the ones between decide.
    const std::size_t lo = from + 1, hi = from + w.size - 1;  // [lo, hi) of the line
    const std::size_t split = std::clamp(line.count, lo, hi);
    return same_bytes(line.head + lo, w.bytes + 1, split - lo, ignore_case) &&
           same_bytes(line.rest + (split - line.count), w.bytes + 1 + (split - lo), hi - split, ignore_case);
}

// Where the first match of w in the line ends, if before `best`; else
// best. Only matches that end in the rest are looked for: the line before
// held none that ends within the count.
template <class Mask>
FRONTCODE_INLINE inline std::size_t find_end(const grepper::needle& w, const line_view& line, bool ignore_case,
                                             std::size_t best, Mask mask) noexcept {
    const std::size_t m = w.size, count = line.count;
    if (m > line.length) return best;
    const std::size_t gap = m - 1;
    std::size_t limit = line.length - m + 1;  // starts below it
    if (best != grepper::none) limit = std::min(limit, best > m ? best - m : 0);
    for (std::size_t t = count - std::min(count, gap); t < limit; t += isa::block) {
        std::uint64_t bits = 0;
        // x: the bytes from t on; y: those a pattern's length on, all in the rest.
        const std::size_t split = count > t ? count - t : 0;
        const std::ptrdiff_t x_at = static_cast<std::ptrdiff_t>(t) - static_cast<std::ptrdiff_t>(count);
        const std::size_t y_at = t + gap - count;
        if (-x_at <= static_cast<std::ptrdiff_t>(line.behind) &&
            x_at + static_cast<std::ptrdiff_t>(isa::block) <= static_cast<std::ptrdiff_t>(line.ahead) &&
            y_at + isa::block <= line.ahead) {
            bits = mask(line.head + t, line.rest + x_at, split, line.rest + y_at, w.first, w.first2, w.last, w.last2);
        } else {
            for (std::size_t j = 0; j < std::min(isa::block, limit - t); ++j) {
                const unsigned char x = line.at(t + j), y = line.rest[y_at + j];
                bits |= std::uint64_t{(x == w.first || x == w.first2) && (y == w.last || y == w.last2)} << j;
            }
        }
        if (limit - t < isa::block) bits &= (std::uint64_t{1} << (limit - t)) - 1;
        for (; bits != 0; bits &= bits - 1) {
            const std::size_t from = t + isa::bit_index(bits);
            if (m <= 2 || matches_at(w, line, from, ignore_case)) return from + m;
        }
    }
    return best;
}

}  // namespace

// What the loops compiled for each instruction set share with the line
// routine: the patterns, one at a time.
struct grep_access {
    template <class Visit>
    FRONTCODE_INLINE static void for_each_needle(const grepper& g, Visit visit) noexcept {
        if (g.needle_count_ <= std::size(g.needles_)) {
            for (std::size_t k = 0; k < g.needle_count_; ++k) visit(g.needles_[k]);
            return;
        }
        for (const pattern p : g.patterns_)
            if (can_match(p)) visit(needle_of(p, g.options_.ignore_case));
    }

    static void choose(grepper& g, isa::instruction_set set) noexcept {
        assert(isa::can_run(set));
        g.set_ = static_cast<int>(set);
    }

    // Where the first match that ends in the line's rest ends, or none.
    template <class Mask>
    FRONTCODE_INLINE static std::size_t search(const grepper& g, const line_view& line, Mask mask) noexcept {
        std::size_t best = grepper::none;
        const bool ignore_case = g.options_.ignore_case;
        for_each_needle(g, [&](const grepper::needle& w) { best = find_end(w, line, ignore_case, best, mask); });
        return best;
    }
};

// The buffered loop: every record standing whole in the input, up to a
// margin before its end, whose line fits the head, with the state in
// locals. It stops before a record that needs the line routine: a line
// longer than the head, or one selected without room for it.
struct grep_loop {
    template <class Steps>
    static void loop(grepper& g, frontcode_out& out, frontcode_in& in) {
        const auto* const base = static_cast<const unsigned char*>(in.src);
        const unsigned char* p = base + in.pos;
        const unsigned char* const end = base + in.size;
        auto* const to = static_cast<unsigned char*>(out.dst);
        std::size_t written = out.pos;
        const std::size_t room = out.size;
        std::size_t previous = g.previous_, first_end = g.first_end_;
        std::uint64_t lines = 0, line_bytes = 0, scanned = 0, selected = 0;
        const std::uint64_t most = g.options_.max_count - g.selected_;
        const bool count_only = g.options_.count_only;
        const std::size_t straddle = g.longest_ != 0 ? g.longest_ - 1 : 0;
        unsigned char* const head = g.head_;
        const auto mask = [](const unsigned char* x, const unsigned char* x2, std::size_t split, const unsigned char* y,
                             unsigned char a, unsigned char a2, unsigned char b, unsigned char b2)
                              FRONTCODE_INLINE { return Steps::pair_mask(x, x2, split, y, a, a2, b, b2); };
        bool end_before = true;  // p starts a record
        bool stop = false;
        // The record at p, its line feed at lf; a count past the line
        // before stands for that line again.
        struct record {
            const unsigned char* lf;
            std::size_t count, rest, length;
            bool repeat;
        };
        const auto record_at = [&](const unsigned char* lf) FRONTCODE_INLINE {
            const std::size_t count = p[0], rest = static_cast<std::size_t>(lf - p - 1);
            const bool repeat = stands_for_previous(count, previous);
            return record{lf, count, rest, repeat ? previous : count + rest, repeat};
        };
        // The bytes of a line a match could lie in: from where one could
        // straddle its count on.
        const auto window = [&](const record& r)
                                FRONTCODE_INLINE { return r.length - (r.count - std::min(r.count, straddle)); };
        // Past the record: its line kept in the head, and counted.
        const auto pass = [&](const record& r) FRONTCODE_INLINE {
            if (!r.repeat) {
                Steps::copy_padded(head + r.count, p + 1, r.rest);
                previous = r.length;
            }
            ++lines;
            line_bytes += r.length;
            p = r.lf + 1;
        };
        // Each block's candidates, over the coded bytes as they lie: where a
        // match inside one rest may start (by its first and last bytes). A
        // match that straddles a count is looked for only where the rest
        // starts as one of the patterns ends (by its first two bytes, in
        // the grepper's table). A record that holds neither is passed over
        // unsearched. Patterns longer than a block's slack take the search
        // on every line.
        const bool filter = g.longest_ != 0 && g.longest_ <= grepper::filtered_longest;
        const std::uint64_t* const straddles = g.straddles_;
        const auto may_straddle = [straddles](const unsigned char* rest) FRONTCODE_INLINE {
            const unsigned key = unsigned{rest[0]} | unsigned{rest[1]} << 8;
            return (straddles[key / 64] >> (key % 64) & 1) != 0;
        };
        bool carried = !filter;  // a candidate in the record that runs on into the block
        // A record's padded copy reads up to a copy step past its line feed;
        // the filter, a pattern's length past a block.
        constexpr std::size_t margin = isa::block + isa::slack;
        static_assert(margin >= 2 * isa::block + grepper::filtered_longest, "the filter reads within the margin");
        // Room for all the lines a block's records can select: no record
        // needs to ask for it.
        constexpr std::size_t block_room = isa::block * (max_same + 1 + isa::copy_step);
        for (const unsigned char* block = p; !stop && end - block >= static_cast<std::ptrdiff_t>(margin);
             block += isa::block) {
            std::uint64_t ends = record_ends(Steps::byte_mask(block, record_end), end_before);
            std::uint64_t candidates = ~std::uint64_t{0};
            if (filter) {
                candidates = 0;
                grep_access::for_each_needle(g, [&](const grepper::needle& w) {
                    candidates |=
                        Steps::pair_mask(block, block, 0, block + w.size - 1, w.first, w.first2, w.last, w.last2);
                });
            }
            // No candidate, after a line without a match: the records whose
            // rests cannot end a straddling match only keep the head.
            if (candidates == 0 && !carried && first_end == grepper::none) {
                for (; ends != 0; ends &= ends - 1) {
                    const unsigned char* const lf = block + isa::bit_index(ends);
                    const std::size_t count = p[0], rest = static_cast<std::size_t>(lf - p - 1);
                    const std::size_t length = count + rest;
                    if (count > previous || length > max_same || may_straddle(p + 1)) break;
                    Steps::copy_padded(head + count, p + 1, rest);
                    previous = length;
                    ++lines;
                    line_bytes += length;
                    scanned += rest + std::min(count, straddle);
                    p = lf + 1;
                }
                if (ends == 0) continue;
            }
            const bool roomy = count_only || room - written >= block_room;
            for (; ends != 0; ends &= ends - 1) {
                // The candidates up to this record's end are its own.
                const std::uint64_t through = ends ^ (ends - 1);
                const bool in_record = carried || (candidates & through) != 0;
                candidates &= ~through;
                carried = !filter;
                const record r = record_at(block + isa::bit_index(ends));
                if (r.length > max_same || (!roomy && room - written < r.length + 1 + isa::copy_step)) {
                    stop = true;
                    break;
                }
                if (!r.repeat && first_end > r.count) {
                    if (in_record || may_straddle(p + 1)) {
                        const line_view line{head,
                                             p + 1,
                                             r.count,
                                             r.length,
                                             static_cast<std::size_t>(end - (p + 1)),
                                             static_cast<std::size_t>(p + 1 - base)};
                        first_end = grep_access::search(g, line, mask);
                    } else {
                        first_end = grepper::none;
                    }
                    scanned += window(r);
                }
                pass(r);
                const std::size_t length = r.length;
                if (first_end == grepper::none) continue;
                if (!count_only) {
                    Steps::copy_padded(to + written, head, length);
                    to[written + length] = record_end;
                    written += length + 1;
                }
                if (++selected == most) {
                    stop = true;
                    g.over_ = true;
                    break;
                }
            }
            carried = carried || candidates != 0;
        }
        g.previous_ = previous;
        g.first_end_ = first_end;
        g.lines_ += lines;
        g.line_bytes_ += line_bytes;
        g.scanned_ += scanned;
        g.selected_ += selected;
        out.pos = written;
        in.pos = static_cast<std::size_t>(p - base);
    }
};

void choose_instruction_set(grepper& g, isa::instruction_set set) noexcept { grep_access::choose(g, set); }

grepper::grepper(std::span<const pattern> patterns, grep_options options) noexcept
    : patterns_(patterns), options_(options), set_(static_cast<int>(isa::widest())) {
    prepare();
    reset();
}

void grepper::prepare() noexcept {
    for (const pattern p : patterns_) {
        if (p.empty()) every_line_ = true;
        if (!can_match(p)) continue;
        if (needle_count_ < std::size(needles_)) needles_[needle_count_] = needle_of(p, options_.ignore_case);
        ++needle_count_;
        longest_ = std::max(longest_, p.size());
        mark_straddles(p);
    }
}

void grepper::mark_straddles(pattern p) noexcept {
    const bool ignore_case = options_.ignore_case;
    const auto mark = [&](unsigned a, unsigned b) {
        straddles_[(a | b << 8) / 64] |= std::uint64_t{1} << (a | b << 8) % 64;
    };
    const auto cases = [&](unsigned char c, auto each) {
        each(c);
        if (ignore_case && other_case(c) != c) each(other_case(c));
    };
    const std::size_t m = p.size();
    if (m < 2) return;  // nothing to straddle
    cases(p[m - 1], [&](unsigned char a) {
        for (unsigned b = 0; b < 256; ++b) mark(a, b);
    });
    for (std::size_t k = 2; k < m; ++k)  // the last k bytes begin a rest
        cases(p[m - k], [&](unsigned char a) { cases(p[m - k + 1], [&](unsigned char b) { mark(a, b); }); });
}

void grepper::reset() noexcept {
    previous_ = 0;
    first_end_ = every_line_ ? 0 : none;  // the empty line before the first
    selected_ = lines_ = line_bytes_ = scanned_ = 0;
    pending_head_ = pending_from_ = pending_rest_ = 0;
    pending_line_feed_ = pending_end_ = false;
    over_ = options_.max_count == 0;
}

void grepper::resume(std::span<const unsigned char> head, std::uint64_t length) noexcept {
    reset();
    const std::size_t kept = std::min<std::uint64_t>({head.size(), store_capacity, length});
    std::memcpy(head_, head.data(), kept);
    previous_ = static_cast<std::size_t>(std::min<std::uint64_t>(length, store_capacity));
    // Past the kept bytes the line is unknown, but no count reaches there.
    if (!every_line_) first_end_ = search(head_, 0, head_, kept, head_room, 0);
}

std::size_t grepper::search(const unsigned char* head, std::size_t count, const unsigned char* rest, std::size_t length,
                            std::size_t ahead, std::size_t behind) const noexcept {
    const auto steps = isa::pointers_for(static_cast<isa::instruction_set>(set_));
    return grep_access::search(*this, line_view{head, rest, count, length, ahead, behind}, steps.pair_mask);
}

// The line routine: one record standing whole in the input (or the last,
// with `end`), its line selected into the pending output. False when the
// input holds no whole record.
bool grepper::take_record(frontcode_in& in, bool end) noexcept {
    const auto* const base = static_cast<const unsigned char*>(in.src);
    const unsigned char* const p = base + in.pos;
    const std::size_t left = in.size - in.pos;
    if (left == 0) {
        over_ = end;
        return false;
    }
    const auto* lf = left > 1 ? static_cast<const unsigned char*>(std::memchr(p + 1, record_end, left - 1)) : nullptr;
    if (lf == nullptr) {
        if (!end) return false;
        if (left == 1) {  // a count with nothing after it stands for no line
            in.pos = in.size;
            over_ = true;
            return false;
        }
    }
    const unsigned char* const rest_end = lf != nullptr ? lf : base + in.size;
    const std::size_t count = p[0], rest = static_cast<std::size_t>(rest_end - p - 1);
    const bool repeat = stands_for_previous(count, previous_);
    std::uint64_t length = previous_;
    if (!repeat) {
        length = std::uint64_t{count} + rest;
        if (first_end_ > count) {
            first_end_ = search(head_, count, p + 1, count + rest, static_cast<std::size_t>(base + in.size - (p + 1)),
                                in.pos + 1);
            scanned_ += std::min(count, longest_ != 0 ? longest_ - 1 : 0) + rest;
        }
        std::memcpy(head_ + count, p + 1, std::min(rest, store_capacity - count));
        previous_ = static_cast<std::size_t>(std::min<std::uint64_t>(length, store_capacity));
    }
    ++lines_;
    line_bytes_ += length;
    const bool selected = first_end_ != none;
    if (selected && !options_.count_only) {
        // The line's first bytes are the head's, then its rest from the input.
        pending_from_ = 0;
        pending_head_ = repeat ? previous_ : count;
        pending_rest_ = repeat ? 0 : rest;
        pending_end_ = true;
        pending_line_feed_ = lf != nullptr && !repeat;
        in.pos = repeat ? static_cast<std::size_t>(rest_end - base) + (lf != nullptr) : in.pos + 1;
    } else {
        in.pos = static_cast<std::size_t>(rest_end - base) + (lf != nullptr);
    }
    if (selected && ++selected_ == options_.max_count) over_ = true;
    return true;
}

// Writes what is pending of a selected line; false when the room or the
// input ran out first.
bool grepper::write_pending(frontcode_out& out, frontcode_in& in) noexcept {
    auto* const to = static_cast<unsigned char*>(out.dst);
    if (pending_head_ != 0) {
        const std::size_t n = std::min(pending_head_, out.size - out.pos);
        if (n != 0) std::memcpy(to + out.pos, head_ + pending_from_, n);
        out.pos += n;
        pending_from_ += n;
        pending_head_ -= n;
        if (pending_head_ != 0) return false;
    }
    if (pending_rest_ != 0) {
        const std::size_t n = std::min({pending_rest_, out.size - out.pos, in.size - in.pos});
        if (n != 0) std::memcpy(to + out.pos, static_cast<const unsigned char*>(in.src) + in.pos, n);
        out.pos += n;
        in.pos += n;
        pending_rest_ -= n;
        if (pending_rest_ != 0) return false;
    }
    if (pending_line_feed_) {
        if (in.pos == in.size) return false;
        ++in.pos;
        pending_line_feed_ = false;
    }
    if (pending_end_) {
        if (out.pos == out.size) return false;
        to[out.pos++] = record_end;
        pending_end_ = false;
    }
    return true;
}

step_status grepper::grep(frontcode_out& out, frontcode_in& in, bool end) noexcept {
    if (in.pos > in.size || out.pos > out.size || (in.src == nullptr && in.size != 0) ||
        (out.dst == nullptr && out.size != 0))
        return step_status::bad_argument;
    const auto loop =
        isa::entry_for<grep_loop, grepper, frontcode_out, frontcode_in>(static_cast<isa::instruction_set>(set_));
    for (;;) {
        if (!write_pending(out, in)) return step_status::more;
        if (over_) return step_status::done;
        loop(*this, out, in);
        if (over_) return step_status::done;
        if (!take_record(in, end)) return over_ ? step_status::done : step_status::more;
    }
}

}  // namespace frontcode
