// SPDX-License-Identifier: MIT
// The merge of sorted coded streams: each input's head line held by its
// first bytes, lines compared from where they differ by what each shares
// with the last line out, the merged lines handed to the encoder.
//
// Every head keeps `same`, how many bytes it shares with the last line
// out. The head that shares most comes first (a head sharing less differs
// from that line at a byte where it is greater), so only heads sharing as
// much are compared, and only from there. The line chosen gives each of
// those what it shares with it; a new head's own record gives what it
// shares with the line before it in its input, which is the line just out.
//
// Only a line's first store_capacity bytes are held. A longer line is
// written by passing its rest from its input to the output. Two heads whose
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

#include "isa/block.h"
#include "isa/portable.h"
#include "merge_core.h"
#include "records.h"

namespace frontcode {
namespace {

constexpr std::size_t input_buffer_size = std::size_t{128} * 1024;
constexpr std::size_t plain_buffer_size = std::size_t{64} * 1024;
constexpr std::size_t output_buffer_size = std::size_t{256} * 1024;

// A head's `same` past what a count can say: it shares all its held bytes
// with the last line out (more than max_same), or is known to equal it.
constexpr std::size_t same_beyond = store_capacity;
constexpr std::size_t same_equal = store_capacity + 1;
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
    unsigned char* buffer = nullptr;  // input_buffer_size bytes and isa::slack
    std::size_t pos = 0, size = 0;
    bool ended = false;
    held_line held;          // the head, and while its record is read, the line before it
    std::size_t same = 0;    // bytes the head shares with the last line out; or same_beyond, same_equal
    std::size_t tie = 0;     // while choosing: bytes it shares with the least head so far
    std::uint64_t line = 0;  // the head's number in its input

    const held_line& head() const noexcept { return held; }
    std::size_t left() const noexcept { return size - pos; }
    const unsigned char* at() const noexcept { return buffer + pos; }
};

// Where the least of two heads is, and how much they share, from `from`
// on, which both share with the last line out. Equal lines, and lines
// whose held bytes are all the same, keep the first.
struct order {
    bool before;
    std::size_t same;
};

order compare(const held_line& a, const held_line& b, std::size_t from) {
    const std::size_t both = std::min(a.size, b.size);
    assert(from <= both);
    const std::size_t same = from + isa::portable::common_prefix(a.text + from, b.text + from, both - from);
    if (same < both) return {a.text[same] < b.text[same], same};
    const bool a_ends = a.whole && a.size == same, b_ends = b.whole && b.size == same;
    return {a_ends && !b_ends, same};
}

// A head's place in the choice, as one number: what it shares with the last
// line out, then its next byte, a line's end before any byte and going on
// past the held bytes after them; below those, the complement of its
// input's index. The largest comes first, the first input of equal keys;
// heads whose keys differ only in the index share one more byte, and only
// they are compared.
std::uint64_t order_key(const input& in, std::size_t index) noexcept {
    const held_line& line = in.head();
    const std::size_t next = in.same < line.size ? line.text[in.same] + 1u : line.whole ? 0u : 257u;
    return std::uint64_t{in.same * 512 + (511 - next)} << 32 | static_cast<std::uint32_t>(~index);
}
static_assert((same_equal + 1) * 512 <= UINT32_MAX, "a key fits 32 bits");

// Whether two order keys differ only in their inputs.
bool same_place(std::uint64_t a, std::uint64_t b) noexcept { return (a >> 32) == (b >> 32); }

class merge_run {
public:
    merge_run(input* inputs, std::size_t count, std::size_t* live, std::uint64_t* keys, std::size_t* group,
              unsigned char* plain, unsigned char* output, frontcode_writer out, bool unique) noexcept
        : inputs_(inputs), count_(count), live_(live), keys_(keys), group_(group), plain_(plain), output_(output),
          out_(out), unique_(unique) {}

    merge_result run() noexcept {
        bool going = true;
        for (std::size_t i = 0; i < count_ && going; ++i) going = start(i);
        rekey();
        while (going && live_count_ != 0) going = step();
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
        const std::size_t n = in.reader.read(in.reader.context, in.buffer, input_buffer_size, &error);
        if (n > input_buffer_size) return fail(merge_status::read_error, index_of(in), 0, EOVERFLOW);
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
            const std::size_t n = lf != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - in.at()) : take;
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

    // Decodes the input's next record into its head, checked against the
    // line before it, and sets what it shares with the last line out: that
    // line is the one before it, just written or left out.
    next advance(input& in) noexcept {
        if (!fill(in)) return next::stop;
        if (in.left() == 0) return next::end;
        const std::size_t count = in.buffer[in.pos++];
        if (!fill(in)) return next::stop;
        if (in.left() == 0) return next::end;  // a count with nothing after it stands for nothing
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
        return next::line;
    }

    bool start(std::size_t index) noexcept {
        switch (advance(inputs_[index])) {
        case next::line: live_[live_count_++] = index; return true;
        case next::end: return true;
        case next::stop: return false;
        }
        return false;
    }

    // The head out or left out: its input's next record, or its end.
    bool move_on(std::size_t at) noexcept {
        switch (advance(inputs_[live_[at]])) {
        case next::line: keys_[at] = order_key(inputs_[live_[at]], live_[at]); return true;
        case next::end:
            std::memmove(live_ + at, live_ + at + 1, (live_count_ - at - 1) * sizeof *live_);
            std::memmove(keys_ + at, keys_ + at + 1, (live_count_ - at - 1) * sizeof *keys_);
            --live_count_;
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

    // Passes the rest of the input's current line to the output, and ends it.
    bool pass_rest(input& in) noexcept {
        for (;;) {
            if (!fill(in)) return false;
            if (in.left() == 0) break;
            const void* lf = std::memchr(in.at(), record_end, in.left());
            const std::size_t n = lf != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - in.at()) : in.left();
            if (!put(in.at(), n)) return false;
            in.pos += n;
            if (lf != nullptr) {
                ++in.pos;
                break;
            }
        }
        return put_end();
    }

    // ---- The merge -----------------------------------------------------

    void rekey() noexcept {
        for (std::size_t k = 0; k < live_count_; ++k) keys_[k] = order_key(inputs_[live_[k]], live_[k]);
    }

    // The least head, by position in live_. Those with the same key as it
    // get, in `tie`, what they share with it.
    std::size_t choose() noexcept {
        tied_ = false;
        std::size_t best = 0;  // a scan without a branch on the keys
        for (std::size_t k = 1; k < live_count_; ++k) best = keys_[k] > keys_[best] ? k : best;
        const std::size_t top = inputs_[live_[best]].same;
        if (top >= same_beyond) return best;
        const std::uint64_t key = keys_[best];
        const std::size_t first = best;
        for (std::size_t k = first + 1; k < live_count_; ++k) {
            if (!same_place(keys_[k], key)) continue;
            tied_ = true;
            input& head = inputs_[live_[k]];
            const order o = compare(head.head(), inputs_[live_[best]].head(), top);
            head.tie = o.same;
            if (!o.before) continue;
            // Those compared with the old least share with the new one the
            // lesser of that and what the two share.
            for (std::size_t j = first; j < k; ++j)
                if (same_place(keys_[j], key)) inputs_[live_[j]].tie = std::min(inputs_[live_[j]].tie, o.same);
            inputs_[live_[best]].tie = o.same;
            best = k;
        }
        return best;
    }

    // The line out shares with each other head what the choice found: one
    // with another key differs from it where it differs from the last line.
    void share_with(std::size_t best, std::uint64_t key) noexcept {
        if (!tied_) return;
        for (std::size_t k = 0; k < live_count_; ++k)
            if (k != best && same_place(keys_[k], key)) {
                input& head = inputs_[live_[k]];
                head.same = head.tie;
                keys_[k] = order_key(head, live_[k]);
            }
    }

    bool is_last_out(const input& head) const noexcept {
        const held_line& line = head.head();
        return head.same == same_equal ||
               (any_out_ && last_whole_ && line.whole && head.same == line.size && line.size == last_size_);
    }

    // The next line of the merged stream: written, or left out as equal to
    // the one before.
    bool step() noexcept {
        const std::size_t best = choose();
        input& head = inputs_[live_[best]];
        const held_line& line = head.head();
        if (unique_ && is_last_out(head)) return move_on(best);
        if (head.same >= same_beyond) {
            // It shares more than 255 bytes with the line before: its held
            // bytes are as far as the encoder reads it before it stops.
            if (put(line.text, line.size) && code_plain(true)) {
                assert(!"the encoder codes a line sharing its held bytes with the line before");
                fail(merge_status::same_count_exceeded, 0, encoder_.line(), 0);
            }
            return false;
        }
        const std::uint64_t key = keys_[best];
        std::size_t tied = 0;
        if (!line.whole) {
            group_[tied++] = live_[best];
            for (std::size_t k = best + 1; k < live_count_; ++k)
                if (const input& other = inputs_[live_[k]];
                    same_place(keys_[k], key) && other.tie == same_beyond && !other.head().whole)
                    group_[tied++] = live_[k];
        }
        share_with(best, key);
        if (tied > 1) return side_by_side(tied);
        if (!put(line.text, line.size)) return false;
        if (line.whole ? !put_end() : !pass_rest(head)) return false;
        any_out_ = true;
        last_whole_ = line.whole;
        last_size_ = line.size;
        return move_on(best);
    }

    // A line's end (its line feed, or its input's end) comes before any byte.
    static int next_symbol(const input& in) noexcept {
        return in.left() == 0 || in.at()[0] == record_end ? -1 : in.at()[0];
    }

    // Writes the least of the `tied` heads in group_ whose held bytes are all
    // the same, reading their rests side by side.
    bool side_by_side(std::size_t tied) noexcept {
        const held_line& held = inputs_[group_[0]].head();
        if (!put(held.text, held.size)) return false;
        for (;;) {
            if (tied == 1) {
                if (!pass_rest(inputs_[group_[0]])) return false;
                break;
            }
            std::size_t common = input_buffer_size;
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
                const std::size_t n = lf != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - first) : same;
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
        rekey();
        any_out_ = true;
        last_whole_ = false;
        std::size_t at = 0;
        while (live_[at] != group_[0]) ++at;
        return move_on(at);
    }

    input* inputs_;
    std::size_t count_;
    std::size_t* live_;  // the inputs with a head, in order
    std::uint64_t* keys_;  // their order keys
    bool tied_ = false;    // whether the last choice met heads of the same key
    std::size_t live_count_ = 0;
    std::size_t* group_;
    unsigned char* plain_;
    std::size_t plain_used_ = 0;
    unsigned char* output_;
    std::size_t out_used_ = 0;
    frontcode_writer out_;
    bool unique_;
    bool any_out_ = false, last_whole_ = true;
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
    std::size_t* live = nullptr;
    std::uint64_t* keys = nullptr;
    std::size_t* group = nullptr;
    unsigned char* plain = nullptr;
    unsigned char* output = nullptr;

    bool allocate(const frontcode_reader* readers, std::size_t n) noexcept {
        inputs = static_cast<input*>(std::aligned_alloc(alignof(input), std::max<std::size_t>(n, 1) * sizeof(input)));
        live = static_cast<std::size_t*>(std::calloc(std::max<std::size_t>(n, 1), sizeof *live));
        keys = static_cast<std::uint64_t*>(std::calloc(std::max<std::size_t>(n, 1), sizeof *keys));
        group = static_cast<std::size_t*>(std::calloc(std::max<std::size_t>(n, 1), sizeof *group));
        plain = static_cast<unsigned char*>(std::calloc(plain_buffer_size + isa::slack, 1));
        output = static_cast<unsigned char*>(std::calloc(output_buffer_size + isa::slack, 1));
        if (inputs == nullptr || live == nullptr || keys == nullptr || group == nullptr || plain == nullptr ||
            output == nullptr)
            return false;
        for (; count < n; ++count) {
            // Zeroed, so that the compares' reads past the data see set bytes.
            auto* buffer = static_cast<unsigned char*>(std::calloc(input_buffer_size + isa::slack, 1));
            if (buffer == nullptr) return false;
            input* in = new (inputs + count) input;
            in->reader = readers[count];
            in->buffer = buffer;
        }
        return true;
    }

    ~merge_memory() {
        for (std::size_t i = 0; i < count; ++i) std::free(inputs[i].buffer);
        std::free(inputs);
        std::free(live);
        std::free(keys);
        std::free(group);
        std::free(plain);
        std::free(output);
    }
};

}  // namespace

merge_result merge_readers(const frontcode_reader* readers, std::size_t count, frontcode_writer out,
                           bool unique) noexcept {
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
    auto* run = new (place) merge_run(memory.inputs, count, memory.live, memory.keys, memory.group, memory.plain,
                                      memory.output, out, unique);
    const merge_result r = run->run();
    run->~merge_run();
    std::free(place);
    return r;
}

}  // namespace frontcode
