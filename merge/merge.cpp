// SPDX-License-Identifier: MIT
// The merge of sorted coded streams: each input's front line held by its
// first bytes, lines compared from where they differ by what each shares
// with the last line out, the merged lines handed to the encoder.
//
// A new front line's own record gives what it shares with the line before it in
// its input, which is the line just out. Of two front lines sharing different
// amounts with a line before both, the one that shares more comes first (the
// other differs from that line at a byte where it is greater), so only
// front lines sharing as much are compared, and only from there: the choice is a
// tournament of the front lines by those shares (choice.h), log k matches a line.
//
// Only a line's first store_capacity bytes are held. A longer line is
// written by passing its rest from its input to the output. Two front lines whose
// held bytes are all the same (they share more than 255 bytes, so the
// merged stream cannot be coded past the first of them, or they are equal
// and -u drops one) are read side by side, their common bytes written as
// they come, until all but the least have dropped out or they end together.
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <frontcode/c.h>
#include <frontcode/codec.h>
#include <frontcode/format.h>
#include <frontcode/merge.h>

#include "choice.h"
#include "isa/block.h"
#include "isa/portable.h"
#include "merge_core.h"
#include "records.h"

namespace frontcode {
namespace {

// An input's buffer: the inputs' buffers together stay within the caches
// that many inputs share (their records are read one at a time, each after
// all the others'), none smaller than a pipe's enlarged buffer.
constexpr std::size_t input_buffer_most = std::size_t{128} * 1024;
constexpr std::size_t input_buffer_least = std::size_t{16} * 1024;
constexpr std::size_t input_buffers_total = std::size_t{2} * 1024 * 1024;
constexpr std::size_t input_buffer_size(std::size_t inputs) noexcept {
    const std::size_t share = input_buffers_total / std::max<std::size_t>(inputs, 1) / 4096 * 4096;
    return std::clamp(share, input_buffer_least, input_buffer_most);
}
static_assert(input_buffer_size(1) == input_buffer_most && input_buffer_size(1000) == input_buffer_least);
constexpr std::size_t plain_buffer_size = std::size_t{64} * 1024;
constexpr std::size_t output_buffer_size = std::size_t{256} * 1024;

// A front line's `same` past what a count can say: it shares all its held bytes
// with the last line out (more than max_same), or is known to equal it.
constexpr std::size_t same_beyond = store_capacity;
constexpr std::size_t same_equal = store_capacity + 1;
// While the choice is played afresh: the line out itself.
constexpr std::size_t same_line = store_capacity + 2;
static_assert(same_beyond == max_same + 1, "held bytes all shared means a prefix no count can carry");

// A line's first bytes: all of it when `whole`, otherwise store_capacity of
// them with the rest still in its input.
struct held_line {
    alignas(16) unsigned char text[store_capacity + isa::slack] = {};
    std::size_t size = 0;
    bool whole = true;
};

struct input {
    frontcode_reader reader{};
    unsigned char* buffer = nullptr;  // capacity bytes and isa::slack
    std::size_t capacity = 0;
    std::size_t pos = 0, size = 0;
    bool ended = false;
    held_line held;          // the front line, and while its record is read, the line before it
    std::size_t same = 0;    // bytes the front line shares with the last line out; or same_beyond, same_equal
    std::uint64_t line = 0;  // the front line's number in its input
    bool live = false;       // whether it has a front line, in the choice
    // A set operation's copy of the front line's rest past its held bytes, read
    // whole to compare it with other inputs' front lines of the same held bytes.
    unsigned char* rest = nullptr;
    std::size_t rest_size = 0, rest_room = 0;
    bool rest_read = false;

    const held_line& front() const noexcept { return held; }
    std::size_t left() const noexcept { return size - pos; }
    const unsigned char* at() const noexcept { return buffer + pos; }
};

// Which of two front lines comes first (below 0: a), and how much they share,
// from `from` on, which both share with a line before them. Lines whose held
// bytes are all the same are equal here.
struct order {
    int sign;
    std::size_t same;
};

order compare(const held_line& a, const held_line& b, std::size_t from) noexcept {
    const std::size_t both = std::min(a.size, b.size);
    assert(from <= both);
    const std::size_t same = from + isa::portable::common_prefix(a.text + from, b.text + from, both - from);
    if (same < both) return {a.text[same] < b.text[same] ? -1 : 1, same};
    const bool a_ends = a.whole && a.size == same, b_ends = b.whole && b.size == same;
    return {a_ends == b_ends ? 0 : a_ends ? -1 : 1, same};
}

static_assert(same_line <= INT32_MAX, "a share fits the choice's");

// The choice's match of two front lines sharing `share` bytes with a line before
// them; equal front lines come in order of input.
struct front_order {
    const input* inputs;

    bool operator()(std::size_t a, std::size_t b, std::int32_t share, std::int32_t* after) const noexcept {
        if (static_cast<std::size_t>(share) >= same_beyond) {
            *after = share;
            return a < b;
        }
        const order o = compare(inputs[a].front(), inputs[b].front(), static_cast<std::size_t>(share));
        *after = static_cast<std::int32_t>(o.same);
        return o.sign < 0 || (o.sign == 0 && a < b);
    }
};

class merge_run {
public:
    merge_run(input* inputs, std::size_t count, front_tournament choice, std::size_t* group, unsigned char* plain,
              unsigned char* output, frontcode_writer out, merge_options options) noexcept
        : inputs_(inputs),
          count_(count),
          choice_(choice),
          group_(group),
          plain_(plain),
          output_(output),
          out_(out),
          unique_(options.unique),
          mode_(options.mode) {}

    merge_result run() noexcept {
        bool going = true;
        for (std::size_t i = 0; i < count_ && going; ++i) going = start(i);
        rekey();
        while (going && choice_.winner_share() != front_tournament::ended)
            going = mode_ == merge_mode::all ? step() : set_step();
        if (going || stopped_by_input()) {
            // What went out before an input's error is coded first: a line
            // it cannot code comes before that error.
            if (code_plain(going)) flush();
        }
        result_.written = written_;
        result_.whole = whole_;
        return result_;
    }

private:
    enum class next { line, end, stop };

    bool stopped_by_input() const noexcept {
        return result_.code == merge_status::unsorted || result_.code == merge_status::input_same_count_exceeded ||
               result_.code == merge_status::read_error;
    }

    bool fail(merge_status code, std::size_t index, std::uint64_t line, int error) noexcept {
        result_.code = code;
        result_.input = index;
        result_.line = line;
        result_.error = error;
        return false;
    }

    std::size_t index_of(const input& in) const noexcept { return static_cast<std::size_t>(&in - inputs_); }

    // ---- Input ---------------------------------------------------------

    // Makes a byte available unless the input has ended; false on a read
    // error, or when the output written before the read fails.
    bool fill(input& in) noexcept {
        if (in.pos < in.size || in.ended) return true;
        // About to wait for input: what is merged so far goes out first, so
        // that a reader never waits for lines already read. A line it
        // cannot code stops the run here.
        if ((plain_used_ != 0 || out_used_ != 0) && !(code_plain(false) && flush())) return false;
        int error = 0;
        const std::size_t n = in.reader.read(in.reader.context, in.buffer, in.capacity, &error);
        if (n > in.capacity) return fail(merge_status::read_error, index_of(in), 0, EOVERFLOW);
        if (n == 0) {
            if (error != 0) return fail(merge_status::read_error, index_of(in), 0, error);
            in.ended = true;
        }
        in.pos = 0;
        in.size = n;
        return true;
    }

    // Reads past the line feed that ends the current line, or to the end.
    bool skip_line(input& in) noexcept {
        for (;;) {
            if (!fill(in)) return false;
            if (in.left() == 0) return true;
            if (const void* lf = std::memchr(in.at(), record_end, in.left())) {
                in.pos = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - in.buffer) + 1;
                return true;
            }
            in.pos = in.size;
        }
    }

    // Reads a record's rest after `size` bytes of its line into `line`, up to
    // store_capacity bytes; the line is whole when it ends within them.
    bool gather(input& in, held_line& line, std::size_t size) noexcept {
        for (;;) {
            if (!fill(in)) return false;
            if (in.left() == 0) break;  // a last line without a line feed
            if (size == store_capacity) {
                const bool ends = in.at()[0] == record_end;
                in.pos += ends ? 1 : 0;
                line.size = size;
                line.whole = ends;
                return true;
            }
            const std::size_t take = std::min(in.left(), store_capacity - size);
            const void* lf = std::memchr(in.at(), record_end, take);
            const std::size_t n =
                lf != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - in.at()) : take;
            std::memcpy(line.text + size, in.at(), n);
            size += n;
            in.pos += n;
            if (lf != nullptr) {
                ++in.pos;
                break;
            }
        }
        line.size = size;
        line.whole = true;
        return true;
    }

    // Decodes the input's next record into its front line, checked against the
    // line before it, and sets what it shares with the last line out: that
    // line is the one before it, just written or left out.
    next advance(input& in) noexcept {
        if (!fill(in)) return next::stop;
        if (in.left() == 0) return next::end;
        const std::size_t count = in.buffer[in.pos++];
        if (!fill(in)) return next::stop;
        if (!ends_in_line(1 + in.left())) return next::end;  // a count with nothing after it stands for nothing
        ++in.line;
        held_line& line = in.held;
        std::size_t same = 0;
        if (line.whole && stands_for_previous(count, line.size)) {
            if (!skip_line(in)) return next::stop;
            same = line.size;  // the line before, again
        } else {
            // Most records stand whole in the buffer with their line feed,
            // a line short enough to hold: compared where they lie, then
            // copied over the line before. Others go through a copy of it.
            const unsigned char* rest = in.at();
            const std::size_t room = store_capacity - count;
            const void* lf = std::memchr(rest, record_end, std::min(in.left(), room + 1));
            const held_line* before = &line;
            std::size_t size = 0;
            if (lf != nullptr) {
                size = count + static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - rest);
            } else {
                before_.size = line.size;
                before_.whole = line.whole;
                std::memcpy(before_.text, line.text, line.size);
                before = &before_;
                if (!gather(in, line, count)) return next::stop;
                rest = line.text + count;
                size = line.size;
            }
            const bool whole = lf != nullptr || line.whole;
            const std::size_t both = std::min(size, before->size);
            same = count + isa::portable::common_prefix(rest, before->text + count, both - count);
            if (same <= max_same) {
                const bool ahead = same < both ? rest[same - count] < before->text[same]
                                               : whole && size == same && !(before->whole && before->size == same);
                if (ahead) {
                    fail(merge_status::unsorted, index_of(in), in.line, 0);
                    return next::stop;
                }
            }
            if (lf != nullptr) {
                std::memcpy(line.text + count, rest, size - count);
                line.size = size;
                line.whole = true;
                in.pos += size - count + 1;
            }
        }
        // Held bytes all shared: the order past them is not known here, and
        // no coder writes such a record.
        if (same > max_same) {
            fail(merge_status::input_same_count_exceeded, index_of(in), in.line, 0);
            return next::stop;
        }
        in.same = same;
        // This input is read again after a line of every other: its next
        // bytes are asked for now, beyond what one stream's prefetch follows.
        __builtin_prefetch(in.buffer + std::min(in.pos + 64, in.size));
        return next::line;
    }

    bool start(std::size_t index) noexcept {
        switch (advance(inputs_[index])) {
        case next::line: inputs_[index].live = true; return true;
        case next::end: return true;
        case next::stop: return false;
        }
        return false;
    }

    // The front line out or left out: its input's next record, or its end.
    bool move_on(std::size_t index) noexcept {
        input& in = inputs_[index];
        assert(choice_.winner() == index);
        switch (advance(in)) {
        case next::line: choice_.replay(static_cast<std::int32_t>(in.same), match()); return true;
        case next::end:
            in.live = false;
            choice_.replay(front_tournament::ended, match());
            return true;
        case next::stop: return false;
        }
        return false;
    }

    // ---- Output: merged lines into the encoder, records to the writer ---

    bool flush() noexcept {
        if (out_used_ != 0) {
            if (const int error = out_.write(out_.context, output_, out_used_); error != 0)
                return fail(merge_status::write_error, 0, 0, error);
            written_ += out_used_;
            out_used_ = 0;
        }
        whole_ = encoder_.whole();  // everything made so far is written
        return true;
    }

    // Codes the merged lines held; with `end`, the stream's last.
    bool code_plain(bool end) noexcept {
        frontcode_in in{plain_, plain_used_, 0};
        for (;;) {
            frontcode_out out{output_, output_buffer_size, out_used_};
            const step_status code = encoder_.encode(out, in, end);
            out_used_ = out.pos;
            if (code == step_status::same_count_exceeded) {
                if (flush()) fail(merge_status::same_count_exceeded, 0, encoder_.line(), 0);
                return false;
            }
            if (code == step_status::done || (in.pos == in.size && !end)) break;
            if (!flush()) return false;  // the output is full
        }
        plain_used_ = 0;
        return true;
    }

    bool put(const unsigned char* bytes, std::size_t n) noexcept {
        while (n > plain_buffer_size - plain_used_) {
            const std::size_t room = plain_buffer_size - plain_used_;
            std::memcpy(plain_ + plain_used_, bytes, room);
            plain_used_ += room;
            bytes += room;
            n -= room;
            if (!code_plain(false)) return false;
        }
        std::memcpy(plain_ + plain_used_, bytes, n);
        plain_used_ += n;
        return true;
    }

    bool put_end() noexcept {
        constexpr unsigned char lf = record_end;
        return put(&lf, 1);
    }

    // Hands the rest of the input's current line to take(bytes, n) a piece
    // of its buffer at a time, and moves past its line feed (or to the
    // input's end); false when a read or take fails.
    template <class Take>
    bool through_rest(input& in, Take take) noexcept {
        for (;;) {
            if (!fill(in)) return false;
            if (in.left() == 0) return true;
            const void* lf = std::memchr(in.at(), record_end, in.left());
            const std::size_t n =
                lf != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - in.at()) : in.left();
            if (!take(in.at(), n)) return false;
            in.pos += n;
            if (lf != nullptr) {
                ++in.pos;
                return true;
            }
        }
    }

    // Passes the rest of the input's current line to the output, and ends it.
    bool pass_rest(input& in) noexcept {
        return through_rest(in, [&](const unsigned char* bytes, std::size_t n) { return put(bytes, n); }) && put_end();
    }

    // ---- The merge -----------------------------------------------------

    front_order match() const noexcept { return {inputs_}; }

    // Plays the choice afresh, every front line's `same` counted from one line.
    void rekey() noexcept {
        choice_.build(
            [this](std::size_t i) {
                return inputs_[i].live ? static_cast<std::int32_t>(inputs_[i].same) : front_tournament::ended;
            },
            match());
    }

    bool is_last_out(const input& front) const noexcept {
        const held_line& line = front.front();
        return front.same == same_equal ||
               (any_out_ && last_whole_ && line.whole && front.same == line.size && line.size == last_size_);
    }

    // The next line of the merged stream: written, or left out as equal to
    // the one before.
    bool step() noexcept {
        const std::size_t best = choice_.winner();
        input& front = inputs_[best];
        front.same = static_cast<std::size_t>(choice_.winner_share());
        const held_line& line = front.front();
        if (unique_ && is_last_out(front)) return move_on(best);
        if (front.same >= same_beyond) {
            // It shares more than 255 bytes with the line before: its held
            // bytes are as far as the encoder reads it before it stops.
            if (put(line.text, line.size) && code_plain(true)) {
                assert(!"the encoder codes a line sharing its held bytes with the line before");
                fail(merge_status::same_count_exceeded, 0, encoder_.line(), 0);
            }
            return false;
        }
        std::size_t tied = 0;
        if (!line.whole) {
            // Those sharing all their held bytes with it: the least of them
            // is known only past those bytes.
            group_[tied++] = best;
            choice_.each_sharing(same_beyond, [&](std::size_t i) {
                if (!inputs_[i].front().whole) group_[tied++] = i;
            });
            std::sort(group_ + 1, group_ + tied);
        }
        if (tied > 1) return side_by_side(tied);
        if (!put(line.text, line.size)) return false;
        if (line.whole ? !put_end() : !pass_rest(front)) return false;
        any_out_ = true;
        last_whole_ = line.whole;
        last_size_ = line.size;
        return move_on(best);
    }

    // A line's end (its line feed, or its input's end) comes before any byte.
    static int next_symbol(const input& in) noexcept {
        return in.left() == 0 || in.at()[0] == record_end ? -1 : in.at()[0];
    }

    // Writes the least of the `tied` front lines in group_ whose held bytes are all
    // the same, reading their rests side by side.
    bool side_by_side(std::size_t tied) noexcept {
        const held_line& held = inputs_[group_[0]].front();
        // The choice is played afresh after: every front line's share with the
        // line out, which begins with these held bytes.
        for (std::size_t i = 0; i < count_; ++i)
            if (input& in = inputs_[i]; in.live) {
                const std::size_t both = std::min(in.front().size, held.size);
                in.same = isa::portable::common_prefix(in.front().text, held.text, both);
            }
        if (!put(held.text, held.size)) return false;
        for (;;) {
            if (tied == 1) {
                if (!pass_rest(inputs_[group_[0]])) return false;
                break;
            }
            std::size_t common = SIZE_MAX;
            bool an_end = false;
            for (std::size_t a = 0; a < tied; ++a) {
                input& in = inputs_[group_[a]];
                if (!fill(in)) return false;
                an_end = an_end || in.left() == 0;
                common = std::min(common, in.left());
            }
            if (!an_end) {
                const unsigned char* first = inputs_[group_[0]].at();
                std::size_t same = common;
                for (std::size_t a = 1; a < tied; ++a)
                    same = isa::portable::common_prefix(first, inputs_[group_[a]].at(), same);
                const void* lf = std::memchr(first, record_end, same);
                const std::size_t n =
                    lf != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - first) : same;
                if (!put(first, n)) return false;
                for (std::size_t a = 0; a < tied; ++a) inputs_[group_[a]].pos += n + (lf != nullptr ? 1 : 0);
                if (lf != nullptr) {
                    if (!put_end()) return false;
                    break;
                }
                if (n == common) continue;  // all alike so far: read on
            }
            // They differ here: the least stay, the rest drop out, sharing
            // all their held bytes with the line being written.
            int least = 256;
            for (std::size_t a = 0; a < tied; ++a) least = std::min(least, next_symbol(inputs_[group_[a]]));
            std::size_t kept = 0;
            for (std::size_t a = 0; a < tied; ++a) {
                input& in = inputs_[group_[a]];
                if (next_symbol(in) == least)
                    group_[kept++] = group_[a];
                else
                    in.same = same_beyond;
            }
            tied = kept;
            if (least < 0) {  // they end here, equal
                for (std::size_t a = 0; a < tied; ++a) inputs_[group_[a]].pos += inputs_[group_[a]].left() != 0 ? 1 : 0;
                if (!put_end()) return false;
                break;
            }
        }
        // The first of those left is the line out; the others equal it.
        for (std::size_t a = 1; a < tied; ++a) inputs_[group_[a]].same = same_equal;
        inputs_[group_[0]].same = same_line;
        rekey();
        any_out_ = true;
        last_whole_ = false;
        return move_on(group_[0]);
    }

    // ---- Set operations ------------------------------------------------
    //
    // Each step takes the least line and the front lines equal to it, decides by
    // the mode whether it is written, and moves on the inputs whose front lines
    // are paired off or passed. Equal front lines not moved on are marked as
    // equal to the line just taken (same_equal), front lines that share all their
    // held bytes with it but differ later as same_beyond; a later step takes
    // them up from there. Whether written or not, the line taken is the one
    // the front lines' shares are counted from.

    // Reads the rest of the front line past its held bytes into its copy.
    bool read_rest(input& in) noexcept {
        if (in.rest_read || in.held.whole) return true;
        in.rest_size = 0;
        const auto keep = [&](const unsigned char* bytes, std::size_t n) {
            if (n > in.rest_room - in.rest_size) {
                const std::size_t room = std::max(in.rest_room * 2, in.rest_size + n);
                auto* grown = static_cast<unsigned char*>(std::realloc(in.rest, room));
                if (grown == nullptr) return fail(merge_status::out_of_memory, index_of(in), 0, ENOMEM);
                in.rest = grown;
                in.rest_room = room;
            }
            if (n != 0) std::memcpy(in.rest + in.rest_size, bytes, n);
            in.rest_size += n;
            return true;
        };
        if (!through_rest(in, keep)) return false;
        in.rest_read = true;
        return true;
    }

    // Byte order of two front lines' rests, read whole, whose held bytes are the same.
    static int compare_rests(const input& a, const input& b) noexcept {
        assert(a.rest_read && b.rest_read);
        const std::size_t both = std::min(a.rest_size, b.rest_size);
        const int c = both != 0 ? std::memcmp(a.rest, b.rest, both) : 0;
        if (c != 0) return c;
        return a.rest_size < b.rest_size ? -1 : a.rest_size > b.rest_size ? 1 : 0;
    }

    // Of the `n` front lines in group_, all of the same held bytes and none
    // whole, puts first those equal to the least, in order of input;
    // returns how many, or 0 when a read failed.
    std::size_t least_of_long(std::size_t n) noexcept {
        for (std::size_t a = 0; a < n; ++a)
            if (!read_rest(inputs_[group_[a]])) return 0;
        std::size_t equal = 1;
        for (std::size_t a = 1; a < n; ++a) {
            const int c = compare_rests(inputs_[group_[a]], inputs_[group_[0]]);
            if (c > 0) continue;
            if (c < 0) {
                std::swap(group_[0], group_[a]);
                equal = 1;
            } else {
                std::swap(group_[equal], group_[a]);
                ++equal;
            }
        }
        std::sort(group_, group_ + equal);
        return equal;
    }

    // Writes the front line of input `index`: its held bytes, and its rest
    // from its copy, or passed from its input when no copy was needed.
    bool write_front(std::size_t index) noexcept {
        input& in = inputs_[index];
        if (!put(in.held.text, in.held.size)) return false;
        if (in.held.whole) return put_end();
        if (in.rest_read) return put(in.rest, in.rest_size) && put_end();
        if (!pass_rest(in)) return false;
        in.rest_read = true;  // passed: nothing of it is left to skip
        in.rest_size = 0;
        return true;
    }

    // Passes what is left of the winner's line and moves its input on.
    bool pass_front(std::size_t index) noexcept {
        input& in = inputs_[index];
        if (!in.held.whole && !in.rest_read && !skip_line(in)) return false;
        in.rest_read = false;
        return move_on(index);
    }

    bool set_step() noexcept {
        const std::size_t best = choice_.winner();
        input& front = inputs_[best];
        front.same = static_cast<std::size_t>(choice_.winner_share());
        const held_line& line = front.front();
        // Equal to the line taken before: with -u, left out if that was written.
        const bool again = is_last_out(front);
        // The front lines equal to it; for a long line, first those that share all
        // its held bytes, of which the least are found past them.
        std::size_t group = 1;
        group_[0] = best;
        if (line.whole) {
            choice_.each_sharing(static_cast<std::int32_t>(line.size), [&](std::size_t i) {
                if (inputs_[i].front().whole && inputs_[i].front().size == line.size) group_[group++] = i;
            });
        } else {
            choice_.each_sharing(same_beyond, [&](std::size_t i) {
                if (!inputs_[i].front().whole) group_[group++] = i;
            });
        }
        std::sort(group_, group_ + group);
        std::size_t equal = group;
        if (!line.whole && group > 1 && (equal = least_of_long(group)) == 0) return false;
        // Of those, which are paired off or passed, and whether it is written.
        const std::size_t least = group_[0];
        bool write = false;
        std::size_t taken = equal;
        if (mode_ == merge_mode::intersect) {
            write = equal == count_;
            if (!write && line.whole) taken = 1;  // the others are passed as they come up
        } else if (least == 0) {                  // the first input's line, paired with the next input's or written
            write = equal == 1;
            taken = write ? 1 : 2;
        } else if (line.whole) {
            taken = 1;
        }
        if (write && !(unique_ && again && last_written_) && !write_front(least)) return false;
        last_written_ = write ? true : again && last_written_;
        any_out_ = true;
        last_whole_ = inputs_[least].held.whole;
        last_size_ = inputs_[least].held.size;
        if (group == 1 || (taken == 1 && least == best)) return pass_front(best);
        // The choice played afresh, every front line's share counted from this
        // line; those taken first, in order of input, then those equal to it.
        const held_line& held = inputs_[least].front();
        for (std::size_t i = 0; i < count_; ++i)
            if (input& in = inputs_[i]; in.live) {
                const std::size_t both = std::min(in.front().size, held.size);
                in.same = isa::portable::common_prefix(in.front().text, held.text, both);
            }
        for (std::size_t a = 0; a < group; ++a)
            inputs_[group_[a]].same = a < taken ? same_line : a < equal ? same_equal : same_beyond;
        rekey();
        for (std::size_t a = 0; a < taken; ++a)
            if (!pass_front(group_[a])) return false;
        return true;
    }

    input* inputs_;
    std::size_t count_;
    front_tournament choice_;  // the inputs' front lines, the next line on top
    std::size_t* group_;
    unsigned char* plain_;
    std::size_t plain_used_ = 0;
    unsigned char* output_;
    std::size_t out_used_ = 0;
    frontcode_writer out_;
    bool unique_;
    merge_mode mode_;
    bool any_out_ = false, last_whole_ = true;
    bool last_written_ = false;  // whether the line taken last was written
    std::size_t last_size_ = 0;
    encoder encoder_;
    merge_result result_;
    std::uint64_t written_ = 0, whole_ = 0;
    held_line before_;  // the line before a record read in pieces
};

// The memory of one merge, from the C allocator: nothing here needs the C++
// runtime.
struct merge_memory {
    input* inputs = nullptr;
    std::size_t count = 0;
    std::uint32_t* losers = nullptr;
    std::int32_t* shares = nullptr;
    std::size_t* group = nullptr;
    unsigned char* plain = nullptr;
    unsigned char* output = nullptr;

    bool allocate(const frontcode_reader* readers, std::size_t n) noexcept {
        if (n >= UINT32_MAX) return false;  // the choice names an input in 32 bits
        inputs = static_cast<input*>(std::aligned_alloc(alignof(input), std::max<std::size_t>(n, 1) * sizeof(input)));
        losers = static_cast<std::uint32_t*>(std::calloc(std::max<std::size_t>(n, 1), sizeof *losers));
        shares = static_cast<std::int32_t*>(std::calloc(std::max<std::size_t>(n, 1), sizeof *shares));
        group = static_cast<std::size_t*>(std::calloc(std::max<std::size_t>(n, 1), sizeof *group));
        plain = static_cast<unsigned char*>(std::calloc(plain_buffer_size + isa::slack, 1));
        output = static_cast<unsigned char*>(std::calloc(output_buffer_size + isa::slack, 1));
        if (inputs == nullptr || losers == nullptr || shares == nullptr || group == nullptr || plain == nullptr ||
            output == nullptr)
            return false;
        for (; count < n; ++count) {
            // Zeroed, so that the compares' reads past the data see set bytes.
            auto* buffer = static_cast<unsigned char*>(std::calloc(input_buffer_size(n) + isa::slack, 1));
            if (buffer == nullptr) return false;
            input* in = new (inputs + count) input;
            in->reader = readers[count];
            in->buffer = buffer;
            in->capacity = input_buffer_size(n);
        }
        return true;
    }

    ~merge_memory() {
        for (std::size_t i = 0; i < count; ++i) {
            std::free(inputs[i].buffer);
            std::free(inputs[i].rest);
        }
        std::free(inputs);
        std::free(losers);
        std::free(shares);
        std::free(group);
        std::free(plain);
        std::free(output);
    }
};

}  // namespace

merge_result merge_readers(const frontcode_reader* readers, std::size_t count, frontcode_writer out,
                           merge_options options) noexcept {
    merge_memory memory;
    if (!memory.allocate(readers, count)) {
        merge_result r;
        r.code = merge_status::out_of_memory;
        r.error = ENOMEM;
        return r;
    }
    // The run holds an encoder, 4 KiB: on the heap with the rest.
    void* place = std::aligned_alloc(alignof(merge_run), sizeof(merge_run));
    if (place == nullptr) {
        merge_result r;
        r.code = merge_status::out_of_memory;
        r.error = ENOMEM;
        return r;
    }
    auto* run = new (place) merge_run(memory.inputs, count, front_tournament(memory.losers, memory.shares, count),
                                      memory.group, memory.plain, memory.output, out, options);
    const merge_result r = run->run();
    run->~merge_run();
    std::free(place);
    return r;
}

}  // namespace frontcode
