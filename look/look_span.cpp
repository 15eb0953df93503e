// SPDX-License-Identifier: MIT
// Lines between two bounds, written or counted. In a file in memory each
// bound is found on the coded bytes, as a lookup finds its first line, and
// a count is the records between them: with an index, the lines before a
// restart point and the records walked from there, so that only the ends
// are read. A stream read through read(2) is decoded and its lines sorted
// out by their first bytes.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <frontcode/look.h>

#include "look_index.h"
#include "look_records.h"
#include "mapped.h"
#include "reads.h"
#include "records.h"
#if defined(__SSE2__)
#include "isa/sse2.h"
#elif defined(__ARM_NEON)
#include "isa/neon.h"
#endif

namespace frontcode {
namespace {

// The walks' line-feed masks: the instruction set every processor of the
// build's kind runs.
#if defined(__SSE2__)
using walk_steps = isa::sse2::steps;
#elif defined(__ARM_NEON)
using walk_steps = isa::neon::steps;
#else
using walk_steps = isa::portable::steps;
#endif

using bytes = std::span<const unsigned char>;

constexpr std::size_t output_size = std::size_t{256} << 10;
constexpr std::size_t input_size = std::size_t{256} << 10;

// Reads all of a small regular file into memory at its start; false if it
// is none, too large, or unreadable. A count takes two restart points of
// it; an index is under 1 % of its file.
bool read_index(int fd, std::uint64_t coded, malloc_buffer& into, std::size_t& size) noexcept {
    const std::uint64_t n = index_file_size(fd, coded);
    if (n == 0) return false;
    size = static_cast<std::size_t>(n);
    into.bytes = static_cast<unsigned char*>(std::malloc(size));
    return read_index_file(fd, into.bytes, size);
}

std::size_t common_length(const unsigned char* a, const unsigned char* b, std::size_t limit) noexcept {
    std::size_t n = 0;
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

constexpr std::size_t capped(std::uint64_t length) noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(length, store_capacity));
}

// Byte order of two strings: below zero when a comes first.
int compare(bytes a, bytes b) noexcept {
    const std::size_t n = common_length(a.data(), b.data(), std::min(a.size(), b.size()));
    if (n < a.size() && n < b.size()) return a[n] < b[n] ? -1 : 1;
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The bounds of a span of lines; without an upper one it runs to the end.
struct bounds {
    bytes from, to;
    bool bounded = true;
};

// The least string after every string that begins with `prefix`, in `into`
// (prefix.size() bytes): its last byte below 0xff raised by one, what follows
// it dropped. None (false) when every byte is 0xff, or the prefix is empty.
bool past_prefix(bytes prefix, unsigned char* into, bytes& after) noexcept {
    std::size_t n = prefix.size();
    while (n != 0 && prefix[n - 1] == 0xff) --n;
    if (n == 0 || into == nullptr) return false;
    std::memcpy(into, prefix.data(), n);
    into[n - 1] = static_cast<unsigned char>(prefix[n - 1] + 1);
    after = {into, n};
    return true;
}

// A walk over records: what the line before shares with the key sought
// (all its known bytes when that is more than a count keeps), its length
// up to store_capacity, and the lines passed so far.
struct walk {
    std::size_t matched = 0, previous = 0;
    std::uint64_t lines = 0;
};

// The walk that starts after the line of a restart point.
walk walk_from(const restart_point& point, bytes key) noexcept {
    walk w;
    const std::size_t kept = std::min(point.head.size(), capped(point.length));
    w.previous = capped(point.length);
    w.matched = common_length(point.head.data(), key.data(), std::min(kept, key.size()));
    w.lines = point.line;
    return w;
}

// Passes the records from `at` whose lines are below `key`, their line
// before below it too, and returns where the first that is not starts (or
// the end). A record whose count keeps the byte where the line before fell
// below the key is passed by its count alone.
std::size_t pass_below(bytes coded, std::size_t at, bytes key, walk& w) noexcept {
    if (key.empty()) return at;  // no line is below it
    const unsigned char* const base = coded.data();
    const unsigned char* const end = base + coded.size();
    std::size_t matched = w.matched, previous = w.previous;
    std::uint64_t lines = w.lines;
    const std::size_t want = key.size();
    bool met = false;
    const auto below = [&](const unsigned char* record, const unsigned char* lf) {
        const unsigned char count = record[0];
        const std::size_t rest = static_cast<std::size_t>(lf - record - 1);
        if (!stands_for_previous(count, previous)) {
            if (count <= matched) {
                // Its first `count` bytes are the key's.
                const std::size_t same =
                    count + common_length(record + 1, key.data() + count, std::min(rest, want - count));
                if (same == want || (same - count < rest && record[1 + same - count] > key[same])) {
                    met = true;
                    return false;
                }
                matched = same;
            }
            previous = std::min(count + rest, store_capacity);
        }
        ++lines;
        return true;
    };
    const unsigned char* p = for_whole_records<walk_steps>(base + at, end, below);
    // What is left without a line feed: a last line, or a count alone,
    // which stands for nothing.
    if (!met && end - p >= 2 && below(p, end)) p = end;
    if (!met && end - p == 1) p = end;
    w = {matched, previous, lines};
    return static_cast<std::size_t>(p - base);
}

// Passes every record from `at`, counting the lines.
std::size_t pass_all(bytes coded, std::size_t at, walk& w) noexcept {
    const unsigned char* const base = coded.data();
    const unsigned char* const end = base + coded.size();
    std::uint64_t lines = 0;
    const unsigned char* p =
        for_whole_records<walk_steps>(base + at, end, [&](const unsigned char*, const unsigned char*) {
            ++lines;
            return true;
        });
    if (end - p >= 2) ++lines;
    w.lines += lines;
    return coded.size();
}

// A span over bytes that stand whole in memory, written to `out` or, with
// none, counted.
struct whole_span {
    bytes coded, index;
    const file_time* time;
    bounds range;
    const line_writer* out;
    unsigned char* buffer;  // output_size bytes when writing
    look_result result;
    int fd = -1;  // the mapped file, checked against `held`, its size when mapped
    std::uint64_t held = 0;

    static void run(void* context) noexcept { static_cast<whole_span*>(context)->find(); }

    void find() noexcept {
        if (range.bounded && compare(range.from, range.to) >= 0) return;
        // The first line at or after `from`, from the last restart point below it.
        restart_point point;
        walk first;
        std::size_t start = 0;
        if (!index.empty() && find_restart(coded, time, index, range.from, point)) {
            result.indexed = true;
            if (point.offset != 0) first = walk_from(point, range.from);
            start = static_cast<std::size_t>(point.offset);
        }
        start = pass_below(coded, start, range.from, first);
        // The first line at or after `to`: from the last restart point
        // below it, or on from the first line, where the line before shares
        // with `to` what it shares with `from`, up to where they part.
        walk last = first;
        std::size_t at = start;
        last.matched = range.bounded
                           ? std::min(first.matched, common_length(range.from.data(), range.to.data(),
                                                                   std::min(range.from.size(), range.to.size())))
                           : 0;
        if (result.indexed && out == nullptr) {
            const bool found = range.bounded ? find_restart(coded, time, index, range.to, point)
                                             : last_restart(coded, time, index, point);
            if (found && point.offset > start) {
                last = walk_from(point, range.to);
                at = static_cast<std::size_t>(point.offset);
            }
        }
        const std::size_t stop = range.bounded ? pass_below(coded, at, range.to, last) : pass_all(coded, at, last);
        result.found = last.lines - first.lines;
        if (out != nullptr && stop > start) write(start, stop);
        if (result.code == status::done && fd >= 0 && frontcode::cut_short(fd, held)) fail(status::read_error, EIO);
    }

    void fail(status code, int error) noexcept {
        result.code = code;
        result.error = error;
    }

    // Whether the file was cut short: what was read may hold zeros it
    // never held, so nothing more is written and the lookup fails.
    // What goes out ends at a line's end, the unended rest kept at the
    // front for the next write (a buffer of one unended line goes as it
    // is), so that a failure leaves whole lines; with `all`, everything.
    bool flush(frontcode_out& o, bool all) noexcept {
        if (o.pos == 0) return true;
        if (fd >= 0 && frontcode::cut_short(fd, held)) {
            fail(status::read_error, EIO);
            return false;
        }
        std::size_t n = o.pos;
        if (!all) {
            while (n != 0 && buffer[n - 1] != record_end) --n;
            if (n == 0 && o.pos == o.size) n = o.pos;
        }
        if (n == 0) return true;
        if (const int error = out->write(out->context, buffer, n); error != 0) {
            fail(status::write_error, error);
            return false;
        }
        std::memmove(buffer, buffer + n, o.pos - n);
        o.pos -= n;
        return true;
    }

    // Decodes the records from `start` to `stop`. The first one's line
    // begins with as many of `from`'s bytes as its count keeps: the line
    // before shares at least that with `from`, or it is the stream's first.
    void write(std::size_t start, std::size_t stop) noexcept {
        decoder lines;
        if (start != 0) {
            unsigned char head[2 + max_same] = {0}, dropped[2 + max_same];
            const std::size_t kept = std::min<std::size_t>(coded[start], range.from.size());
            std::memcpy(head + 1, range.from.data(), kept);
            head[1 + kept] = record_end;
            frontcode_in before{head, kept + 2, 0};
            frontcode_out none{dropped, sizeof dropped, 0};
            (void)lines.decode(none, before, false);
        }
        frontcode_in piece{coded.data() + start, stop - start, 0};
        frontcode_out o{buffer, output_size, 0};
        for (;;) {
            const step_status status = lines.decode(o, piece, true);
            const bool done = status == step_status::done;
            if ((o.pos == o.size || done) && !flush(o, done)) return;
            if (done) return;
        }
    }
};

// A span of a stream read through read(2): each line is decoded, held by
// its first bytes (one more than the longer bound) until they tell where
// it falls, and then written or passed over; the stream is read no further
// than its first line at or after the upper bound.
class stream_span {
public:
    stream_span(bounds range, const line_writer* out, unsigned char* head, std::size_t head_size,
                unsigned char* output) noexcept
        : range_(range), out_(out), head_(head), head_size_(head_size), output_(output) {}

    // Sorts out decoded lines; false once past the span, or when writing failed.
    bool take(const unsigned char* p, const unsigned char* end) noexcept {
        while (p < end) {
            if (deciding_) {
                const std::size_t take = std::min(head_size_ - held_, static_cast<std::size_t>(end - p));
                const unsigned char* lf = find_end(p, take);
                const std::size_t n = lf != nullptr ? static_cast<std::size_t>(lf - p) : take;
                std::memcpy(head_ + held_, p, n);
                held_ += n;
                p += n;
                if (lf == nullptr && held_ < head_size_) return true;
                const bytes line{head_, held_};
                if (range_.bounded && compare(line, range_.to) >= 0) {
                    past_ = true;
                    return false;
                }
                deciding_ = false;
                // From the first line at or after `from`, every line is written.
                writing_ = writing_ || compare(line, range_.from) >= 0;
                if (writing_ && !put(head_, held_)) return false;
                if (lf == nullptr) continue;
            }
            const unsigned char* lf = find_end(p, static_cast<std::size_t>(end - p));
            const std::size_t n =
                lf != nullptr ? static_cast<std::size_t>(lf - p) + 1 : static_cast<std::size_t>(end - p);
            if (writing_ && !put(p, n)) return false;
            p += n;
            if (lf != nullptr) {
                found_ += writing_ ? 1 : 0;
                deciding_ = true;
                held_ = 0;
            }
        }
        return true;
    }

    // As whole_span's: whole lines but for a buffer of one line, or all.
    bool flush(bool all = true) noexcept {
        std::size_t n = used_;
        if (!all) {
            while (n != 0 && output_[n - 1] != record_end) --n;
            if (n == 0) n = used_;
        }
        if (n != 0) {
            if (const int e = out_->write(out_->context, output_, n); e != 0) {
                error_ = e;
                return false;
            }
            std::memmove(output_, output_ + n, used_ - n);
            used_ -= n;
        }
        return true;
    }

    std::uint64_t found() const noexcept { return found_; }
    bool past() const noexcept { return past_; }
    int error() const noexcept { return error_; }

private:
    bool put(const unsigned char* p, std::size_t n) noexcept {
        if (out_ == nullptr) return true;
        while (n != 0) {
            if (used_ == output_size && !flush(false)) return false;
            const std::size_t k = std::min(n, output_size - used_);
            std::memcpy(output_ + used_, p, k);
            used_ += k;
            p += k;
            n -= k;
        }
        return true;
    }

    bounds range_;
    const line_writer* out_;
    unsigned char* head_;
    std::size_t head_size_, held_ = 0, used_ = 0;
    unsigned char* output_;
    std::uint64_t found_ = 0;
    bool deciding_ = true, writing_ = false, past_ = false;
    int error_ = 0;
};

look_result failed(status code, int error) noexcept {
    look_result r;
    r.code = code;
    r.error = error;
    return r;
}

look_result span_of_stream(int fd, bounds range, const line_writer* out, std::uint64_t held,
                           std::uint64_t reached) noexcept {
    if (range.bounded && compare(range.from, range.to) >= 0) return {};
    const std::size_t head_size = std::max(range.from.size(), range.bounded ? range.to.size() : 0) + 1;
    malloc_buffer work(input_size + 2 * output_size + head_size);
    if (work.bytes == nullptr) return failed(status::out_of_memory, ENOMEM);
    unsigned char* const input = work.bytes;
    unsigned char* const decoded = input + input_size;
    stream_span lines(range, out, decoded + output_size, head_size, decoded + output_size + head_size);
    decoder coder;
    for (bool going = true; going;) {
        int error = 0;
        const std::size_t n = read_file(fd, {input, input_size}, held, reached, error);
        if (error != 0) return failed(status::read_error, error);
        const bool end = n == 0;
        frontcode_in in{input, n, 0};
        step_status step;
        do {
            frontcode_out o{decoded, output_size, 0};
            step = coder.decode(o, in, end);
            going = lines.take(decoded, decoded + o.pos);
        } while (going && step == step_status::more && (in.pos < in.size || end));
        going = going && !end;
    }
    if (lines.error() != 0 || (out != nullptr && !lines.flush())) return failed(status::write_error, lines.error());
    look_result r;
    r.found = lines.found();
    return r;
}

look_result span_in_memory(bytes coded, bytes index, const file_time* time, bounds range,
                           const line_writer* out) noexcept {
    malloc_buffer output(out != nullptr ? output_size : 0);
    if (out != nullptr && output.bytes == nullptr) return failed(status::out_of_memory, ENOMEM);
    whole_span job{coded, index, time, range, out, output.bytes, {}, -1, 0};
    job.find();
    return job.result;
}

look_result span_of_file(int fd, int index_fd, bounds range, const line_writer* out) noexcept {
    struct stat st;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return span_of_stream(fd, range, out, 0, 0);
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    const std::uint64_t reached = std::min<std::uint64_t>(size, static_cast<std::uint64_t>(at));
    if (size > SIZE_MAX) return span_of_stream(fd, range, out, size, reached);
    const mapping file(fd, static_cast<std::size_t>(size));
    if (file.failed()) return span_of_stream(fd, range, out, size, reached);
    malloc_buffer index(0);
    std::size_t index_size = 0;
    const bool with_index = at == 0 && read_index(index_fd, size, index, index_size);
    const file_time time{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    malloc_buffer output(out != nullptr ? output_size : 0);
    if (out != nullptr && output.bytes == nullptr) return failed(status::out_of_memory, ENOMEM);
    whole_span job{file.bytes().subspan(std::min<std::size_t>(size, at)),
                   with_index ? bytes{index.bytes, index_size} : bytes{},
                   &time,
                   range,
                   out,
                   output.bytes,
                   {},
                   fd,
                   size};
    const bytes pages = file.bytes();
    bus_guard guard{{}, pages.data(), pages.data() + pages.size()};
    if (!guarded(guard, &whole_span::run, &job)) return failed(status::read_error, EIO);
    return job.result;
}

// The span of the lines that begin with a prefix: up to its successor, if
// it has one. The successor's bytes are in `into`, as many as the prefix's.
bounds prefix_bounds(bytes prefix, unsigned char* into) noexcept {
    bounds b{prefix, {}, true};
    b.bounded = past_prefix(prefix, into, b.to);
    return b;
}

}  // namespace

namespace {

int to_sink(void* context, const unsigned char* bytes, std::size_t size) noexcept {
    return static_cast<sink*>(context)->write({bytes, size});
}

}  // namespace

look_result look_range(bytes coded, bytes index, const file_time* time, bytes from, bytes to, sink& out) noexcept {
    const line_writer writer{&to_sink, &out};
    return span_in_memory(coded, index, time, {from, to, true}, &writer);
}

look_result look_range(int fd, int index_fd, bytes from, bytes to, sink& out) noexcept {
    const line_writer writer{&to_sink, &out};
    return span_of_file(fd, index_fd, {from, to, true}, &writer);
}

look_result look_range_to(bytes coded, bytes index, bytes from, bytes to, line_writer out) noexcept {
    return span_in_memory(coded, index, nullptr, {from, to, true}, &out);
}

look_result look_range_to(int fd, int index_fd, bytes from, bytes to, line_writer out) noexcept {
    return span_of_file(fd, index_fd, {from, to, true}, &out);
}

look_result count_range(bytes coded, bytes index, const file_time* time, bytes from, bytes to) noexcept {
    return span_in_memory(coded, index, time, {from, to, true}, nullptr);
}

look_result count_range(int fd, int index_fd, bytes from, bytes to) noexcept {
    return span_of_file(fd, index_fd, {from, to, true}, nullptr);
}

look_result count(bytes coded, bytes index, const file_time* time, bytes prefix) noexcept {
    malloc_buffer after(prefix.size());
    if (!prefix.empty() && after.bytes == nullptr) return failed(status::out_of_memory, ENOMEM);
    return span_in_memory(coded, index, time, prefix_bounds(prefix, after.bytes), nullptr);
}

look_result count(int fd, int index_fd, bytes prefix) noexcept {
    malloc_buffer after(prefix.size());
    if (!prefix.empty() && after.bytes == nullptr) return failed(status::out_of_memory, ENOMEM);
    return span_of_file(fd, index_fd, prefix_bounds(prefix, after.bytes), nullptr);
}

}  // namespace frontcode
