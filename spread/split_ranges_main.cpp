// SPDX-License-Identifier: MIT
// split-ranges: splits a list of lines into N key ranges of about even size,
// in byte order, for sorting and coding each range on a host of its own.
//
// Usage: split-ranges N LIST PREFIX writes PREFIX.000 to PREFIX.N-1. Range i
// holds the lines from the i-th boundary up to, not including, the next, in
// the order of LC_ALL=C sort; the boundaries come from lines read at spaced
// offsets of LIST. Lines keep their bytes; a last line without a line feed
// gets one, as sort gives it.
#include "cli.h"
#include "isa/instruction_sets.h"
#include "options.h"
#include "reads.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t max_ranges = 1000;  // PREFIX.000 to PREFIX.999
// The sample: probes of probe_bytes at evenly spaced offsets, each taking
// the whole lines after its first line feed; sixteen probes a range, within
// these bounds, give thousands of lines a range on path lists.
constexpr std::size_t probe_bytes = 8 << 10;
constexpr std::size_t min_probes = 512;
constexpr std::size_t max_probes = 8192;
// The list is read a piece at a time into a buffer of each thread's, so
// that its memory stays bounded whatever its size (a line longer than a
// piece widens it). Read, not mapped: threads mapping and unmapping windows
// of one process wait on each other for its mappings.
constexpr std::size_t read_piece = 512 << 10;
// Threads: each takes a slice of the list of at least this much, and no
// more of them than this (past it the page cache, not the search, bounds).
constexpr std::size_t min_slice = 8 << 20;
constexpr unsigned max_threads = 16;
// The output buffers: a buffer per range and thread, sharing this budget.
constexpr std::size_t buffer_budget = 32 << 20;
// The first pass keeps each line's range, a byte a line, for this many
// lines a thread, so that the second routes only those past them.
constexpr std::size_t routes_kept = 1 << 20;
constexpr std::size_t min_buffer = 4 << 10;
constexpr std::size_t max_buffer = 256 << 10;
static_assert(max_probes * probe_bytes <= 64 << 20, "the sample's memory is bounded");
static_assert(max_threads * max_ranges * min_buffer <= 2 * buffer_budget, "the buffers stay near their budget");

using keys = std::vector<std::string_view>;

// The steps that find line feeds: SSE2 where every processor of the kind has
// it, else the portable ones.
#if defined(__SSE2__)
using line_steps = frontcode::isa::sse2::steps;
#else
using line_steps = frontcode::isa::portable::steps;
#endif

// Full reads at an offset (fewer bytes only at the end of the file), or -1
// with errno set.
ssize_t read_at(int fd, char* into, std::size_t size, off_t at) {
    int error = 0;
    const std::size_t n = frontcode::read_fully_at(fd, {reinterpret_cast<unsigned char*>(into), size},
                                                   static_cast<std::uint64_t>(at), error);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return static_cast<ssize_t>(n);
}

// The first eight bytes of a line as a big-endian number, zeros after a
// shorter one: where two leads differ, they order their lines as memcmp
// does (a zero of padding is below every byte but a zero, which is a tie).
std::uint64_t lead_of(std::string_view line) {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, line.data(), std::min(line.size(), sizeof bytes));
    std::uint64_t lead = 0;
    for (const unsigned char b : bytes) lead = lead << 8 | b;
    return lead;
}

// As lead_of, of a line of at least eight bytes: one load.
std::uint64_t long_lead_of(std::string_view line) {
    assert(line.size() >= 8);
    std::uint64_t lead = 0;
    std::memcpy(&lead, line.data(), sizeof lead);
    if constexpr (std::endian::native == std::endian::little) lead = __builtin_bswap64(lead);
    return lead;
}

// The boundaries, with their leads beside them for a quick first compare.
struct boundaries {
    std::vector<std::string> text;
    std::vector<std::uint64_t> leads;

    void add(std::string_view line) {
        text.emplace_back(line);
        leads.push_back(lead_of(line));
    }

    // The range of a line: how many boundaries it is not below, as lines
    // equal to a boundary start its range. The leads are counted without
    // branches (a binary search over a dozen mispredicts on most lines);
    // only boundaries with the line's own lead are compared in full.
    std::size_t route(std::string_view line) const {
        const std::uint64_t lead = line.size() >= 8 ? long_lead_of(line) : lead_of(line);
        std::size_t below = 0;
        for (const std::uint64_t l : leads) below += l < lead;
        while (below < leads.size() && leads[below] == lead && !(line < std::string_view(text[below]))) ++below;
        return below;
    }
};

// The lines of text without their line feeds; a probe (whole = false)
// passes over the part line before its first line feed and after its last.
void add_lines(std::string_view text, bool whole, keys& into) {
    if (!whole) {
        const std::size_t first = text.find('\n');
        const std::size_t last = text.rfind('\n');
        if (first == last) return;  // no line, or one cut at both ends
        text = text.substr(first + 1, last - first);
    }
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        into.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

// Puts into lines[at[i]], for each i from `first` to `last`, the line that
// sorting lines[from, to) would put there (at is in order, within it).
void select_at(keys& lines, std::size_t from, std::size_t to, const std::vector<std::size_t>& at, std::size_t first,
               std::size_t last) {
    if (first >= last) return;
    const std::size_t k = at[first + (last - first) / 2];
    std::nth_element(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.begin() + static_cast<std::ptrdiff_t>(k),
                     lines.begin() + static_cast<std::ptrdiff_t>(to));
    const auto below = std::lower_bound(at.begin() + static_cast<std::ptrdiff_t>(first),
                                        at.begin() + static_cast<std::ptrdiff_t>(last), k);
    const auto above = std::upper_bound(below, at.begin() + static_cast<std::ptrdiff_t>(last), k);
    select_at(lines, from, k, at, first, static_cast<std::size_t>(below - at.begin()));
    select_at(lines, k + 1, to, at, static_cast<std::size_t>(above - at.begin()), last);
}

// The N - 1 boundaries, from a sample of the list: the whole list where it
// is no larger than the probes would read, else probes at spaced offsets.
// Returns 0 or an errno value.
int choose_bounds(int fd, std::size_t size, std::size_t ranges, boundaries& bounds) {
    const std::size_t probes = std::clamp(16 * ranges, min_probes, max_probes);
    const bool whole = size <= probes * probe_bytes;
    const std::size_t step = whole ? size : probe_bytes;
    const std::size_t count = whole ? 1 : probes;
    std::unique_ptr<char[]> sample(new char[step * count]);
    keys lines;
    for (std::size_t k = 0; k < count; ++k) {
        char* probe = sample.get() + k * step;
        // The first probe starts at a line, so its first line is whole too.
        const off_t at = static_cast<off_t>(size / count * k);
        const ssize_t got = read_at(fd, probe, step, at);
        if (got < 0) return errno;
        const std::string_view text(probe, static_cast<std::size_t>(got));
        if (whole || k == 0) {
            add_lines(text, true, lines);
            if (!whole) lines.pop_back();  // cut at the probe's end, or whole if it ends there: either will do
        } else {
            add_lines(text, false, lines);
        }
    }
    if (lines.empty()) return 0;
    // Only the boundaries' places need the sorted order: each line there
    // selected, not the whole sample sorted.
    std::vector<std::size_t> at;
    for (std::size_t i = 1; i < ranges; ++i) at.push_back(lines.size() * i / ranges);
    select_at(lines, 0, lines.size(), at, 0, at.size());
    for (const std::size_t i : at) bounds.add(lines[i]);
    return 0;
}

// Calls each(line) for every line of text, without its line feed. The line
// feeds are found a block at a time, as masks (a call of memchr a line
// costs more than the search on short lines).
template <class Each>
void each_line(std::string_view text, Each each) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t start = 0;
    for (std::size_t at = 0; at + frontcode::isa::block <= text.size(); at += frontcode::isa::block) {
        for (std::uint64_t feeds = line_steps::byte_mask(bytes + at, '\n'); feeds != 0; feeds &= feeds - 1) {
            const std::size_t feed = at + static_cast<std::size_t>(std::countr_zero(feeds));
            each(text.substr(start, feed - start));
            start = feed + 1;
        }
    }
    text.remove_prefix(start);
    while (!text.empty()) {
        const char* end = static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
        const std::size_t length = end ? static_cast<std::size_t>(end - text.data()) : text.size();
        each(text.substr(0, length));
        text.remove_prefix(std::min(length + 1, text.size()));
    }
}

// Calls each(text) on the bytes begin to end of the file, in pieces of whole
// lines read into `buffer` (widened for a line longer than it). Returns 0 or
// an errno value.
template <class Each>
int each_piece(int fd, std::size_t begin, std::size_t end, std::vector<char>& buffer, Each each) {
    std::size_t kept = 0;  // bytes of a line begun in the last piece, at the buffer's start
    while (begin + kept < end) {
        if (buffer.size() - kept < read_piece / 2) buffer.resize(std::max(buffer.size() * 2, read_piece));
        const std::size_t want = std::min(end - begin - kept, buffer.size() - kept);
        const ssize_t got = read_at(fd, buffer.data() + kept, want, static_cast<off_t>(begin + kept));
        if (got < 0) return errno;
        if (got == 0) return EIO;  // the file was cut short under the run
        std::string_view text(buffer.data(), kept + static_cast<std::size_t>(got));
        if (begin + text.size() < end) {  // a piece that ends inside the slice ends at its last line
            const void* last = ::memrchr(text.data(), '\n', text.size());
            if (last == nullptr) {
                kept = text.size();
                continue;
            }
            text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(last) - text.data()) + 1);
        }
        each(text);
        begin += text.size();
        kept = kept + static_cast<std::size_t>(got) - text.size();
        std::memmove(buffer.data(), buffer.data() + text.size(), kept);
    }
    return 0;
}

// One thread's share: a slice of the list, its byte count per range, and
// where in each range's file its lines go.
struct slice {
    std::size_t begin = 0, end = 0;    // in the list, at line starts
    std::vector<std::size_t> bytes;    // per range, line feeds included
    std::vector<std::size_t> at;       // per range: the file offset of its next byte
    std::vector<std::uint8_t> routes;  // the ranges of its first lines, where they fit a byte
    int error = 0;
    bool reading = false;    // whether error is the list's
    std::size_t failed = 0;  // else the range whose write failed
};

void count(int in, const boundaries& bounds, std::vector<char>& buffer, slice& s) {
    const bool keep = s.bytes.size() <= 256;
    if (keep) s.routes.reserve(routes_kept);
    s.error = each_piece(in, s.begin, s.end, buffer, [&](std::string_view text) {
        each_line(text, [&](std::string_view line) {
            const std::size_t r = bounds.route(line);
            s.bytes[r] += line.size() + 1;
            if (keep && s.routes.size() < routes_kept) s.routes.push_back(static_cast<std::uint8_t>(r));
        });
    });
    s.reading = s.error != 0;
}

// Routes the slice's lines into a buffer per range, each written at its
// range's offset when full and at the end.
void route_slice(int in, const boundaries& bounds, const std::vector<int>& outs, std::vector<char>& buffer,
                 char* buffers, std::size_t buffer_size, slice& s) {
    const std::size_t ranges = outs.size();
    std::vector<std::size_t> used(ranges, 0);
    auto flush = [&](std::size_t r) {
        // After a failure, the rest is dropped: the run stops without it.
        if (used[r] != 0 && s.error == 0) {
            s.error = frontcode::write_fully_at(
                outs[r], {reinterpret_cast<const unsigned char*>(buffers + r * buffer_size), used[r]}, s.at[r]);
            s.failed = r;
        }
        s.at[r] += used[r];
        used[r] = 0;
    };
    auto put = [&](std::size_t r, std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t n = std::min(bytes.size(), buffer_size - used[r]);
            std::memcpy(buffers + r * buffer_size + used[r], bytes.data(), n);
            used[r] += n;
            bytes.remove_prefix(n);
            if (used[r] == buffer_size) flush(r);
        }
    };
    std::size_t k = 0;  // the line's number in the slice
    const int error = each_piece(in, s.begin, s.end, buffer, [&](std::string_view text) {
        each_line(text, [&](std::string_view line) {
            if (s.error != 0) return;
            const std::size_t r = k < s.routes.size() ? s.routes[k] : bounds.route(line);
            ++k;
            // With its line feed where the text has it (all but a last
            // line without one): one copy.
            const bool fed = line.data() + line.size() < text.data() + text.size();
            put(r, {line.data(), line.size() + fed});
            if (!fed) put(r, "\n");
        });
    });
    for (std::size_t r = 0; r < ranges; ++r) flush(r);
    if (error != 0 && s.error == 0) {
        s.error = error;
        s.reading = true;
    }
}

// Runs job(t) for every t below n, on threads of their own but the first.
template <class Job>
void on_threads(unsigned n, Job job) {
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < n; ++t) {
        try {
            threads.emplace_back(job, t);
        } catch (const std::system_error&) {
            job(t);  // no thread to be had: on this one
        }
    }
    job(0U);
    for (std::thread& thread : threads) thread.join();
}

unsigned threads_for(std::size_t size) {
    cpu_set_t cpus;
    unsigned have = std::thread::hardware_concurrency();
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) have = static_cast<unsigned>(CPU_COUNT(&cpus));
    const std::size_t by_size = std::max<std::size_t>(1, size / min_slice);
    return static_cast<unsigned>(std::clamp<std::size_t>(std::min<std::size_t>(have, by_size), 1, max_threads));
}

// Where the first line starting at or after `at` starts; `size` if none.
std::size_t line_start(int fd, std::size_t at, std::size_t size) {
    assert(at > 0);
    char block[4096];
    while (at < size) {
        const ssize_t got = read_at(fd, block, sizeof block, static_cast<off_t>(at - 1));
        if (got <= 0) return size;  // a read error shows again, and is reported, when the slice is read
        if (const void* feed = std::memchr(block, '\n', static_cast<std::size_t>(got)))
            return at + static_cast<std::size_t>(static_cast<const char*>(feed) - block);
        at += static_cast<std::size_t>(got);
    }
    return size;
}

// Slices of the list at line starts, one a thread.
std::vector<slice> slices_of(int fd, std::size_t size, unsigned n, std::size_t ranges) {
    std::vector<slice> slices(n);
    std::size_t start = 0;
    for (unsigned t = 0; t < n; ++t) {
        const std::size_t end = t + 1 < n ? line_start(fd, std::max(start, size / n * (t + 1)), size) : size;
        slices[t].begin = start;
        slices[t].end = std::max(start, end);
        slices[t].bytes.assign(ranges, 0);
        slices[t].at.assign(ranges, 0);
        start = slices[t].end;
    }
    return slices;
}

struct outputs {
    std::vector<std::string> names;
    std::vector<int> fds;

    // Closes every file, and removes them all after a failure, so that no
    // part of a split is taken for a whole one. Kept, each regular file is
    // first cut to its range's length (`lengths`): a range is written over
    // the old file's bytes, not into an emptied file, which spares freeing
    // and taking pages for it again. On `threads` threads, side by side.
    int close(bool keep, const std::vector<std::size_t>* lengths = nullptr, unsigned threads = 1) {
        std::vector<int> errors(fds.size(), 0);
        threads = static_cast<unsigned>(std::clamp<std::size_t>(fds.size(), 1, threads));
        on_threads(threads, [&](unsigned t) {
            for (std::size_t r = t; r < fds.size(); r += threads) {
                struct stat st {};
                if (keep && lengths != nullptr &&
                    (fstat(fds[r], &st) != 0 ||
                     (S_ISREG(st.st_mode) && ::ftruncate(fds[r], static_cast<off_t>((*lengths)[r])) != 0)))
                    errors[r] = errno;
                if (::close(fds[r]) != 0 && errors[r] == 0) errors[r] = errno;
            }
        });
        int error = 0;
        for (const int e : errors) error = error != 0 ? error : e;
        fds.clear();
        if (!keep || error != 0) {
            for (const std::string& name : names) ::unlink(name.c_str());
        }
        return error;
    }
};

int fail(std::string_view what, std::string_view name, int error) { return cli::fail(what, name, error, 1); }

bool parse_ranges(std::string_view text, std::size_t& ranges) {
    if (text.empty() || text.size() > 4) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ranges);
    return error == std::errc() && end == text.data() + text.size() && ranges >= 1 && ranges <= max_ranges;
}

int split(std::size_t ranges, const char* list, const std::string& prefix) {
    // Opened without blocking, so that a FIFO is refused rather than waited
    // on for a writer; only a regular file is read, where the flag is moot.
    const int in = ::open(list, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (in < 0 || fstat(in, &st) != 0) return fail("read error on", list, errno);
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        return fail("read error on", list, S_ISDIR(st.st_mode) ? EISDIR : ESPIPE);
    }
    const auto size = static_cast<std::size_t>(st.st_size);

    boundaries bounds;
    if (const int error = choose_bounds(in, size, ranges, bounds); error != 0)
        return fail("read error on", list, error);

    outputs out;
    for (std::size_t r = 0; r < ranges; ++r) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%03zu", r);
        out.names.push_back(prefix + suffix);
        // Written over, and cut to its length at the end, only once known
        // not to be the list itself.
        const int fd = ::open(out.names.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        struct stat range {};
        if (fd < 0 || fstat(fd, &range) != 0) {
            const int error = errno;
            out.names.pop_back();
            out.close(false);
            return fail("write error on", prefix + suffix, error);
        }
        out.fds.push_back(fd);
        if (range.st_dev == st.st_dev && range.st_ino == st.st_ino) {
            out.names.pop_back();
            out.close(false);
            cli::say({"the list and ", prefix + suffix, " are the same file, aborted"});
            return 1;
        }
    }
    std::vector<std::size_t> lengths(ranges, 0);
    if (size == 0) {
        ::close(in);
        if (const int error = out.close(true, &lengths); error != 0)
            return fail("write error on", prefix + ".*", error);
        return 0;
    }

    // Count each range's bytes a slice, so that each slice knows where its
    // lines go in each range's file; then route and write them there.
    const unsigned n = threads_for(size);
    std::vector<slice> slices = slices_of(in, size, n, ranges);
    std::vector<std::vector<char>> pieces(n);  // each thread's read buffer, for both passes
    on_threads(n, [&](unsigned t) { count(in, bounds, pieces[t], slices[t]); });
    for (std::size_t r = 0; r < ranges; ++r) {
        std::size_t at = 0;
        for (slice& s : slices) {
            s.at[r] = at;
            at += s.bytes[r];
        }
        lengths[r] = at;
    }
    const std::size_t buffer_size =
        std::clamp(buffer_budget / (n * ranges) / min_buffer * min_buffer, min_buffer, max_buffer);
    std::unique_ptr<char[]> buffers(new char[n * ranges * buffer_size]);
    if (std::none_of(slices.begin(), slices.end(), [](const slice& s) { return s.error != 0; })) {
        on_threads(n, [&](unsigned t) {
            route_slice(in, bounds, out.fds, pieces[t], buffers.get() + t * ranges * buffer_size, buffer_size,
                        slices[t]);
        });
    }
    ::close(in);

    for (const slice& s : slices) {
        if (s.error != 0) {
            out.close(false);
            return s.reading ? fail("read error on", list, s.error)
                             : fail("write error on", out.names[s.failed], s.error);
        }
    }
    if (const int error = out.close(true, &lengths, n); error != 0) return fail("write error on", prefix + ".*", error);
    return 0;
}

constexpr cli::program program = {
    FRONTCODE_PROGRAM_NAME,
    "N LIST PREFIX",
    "Split LIST into N key ranges of about even size, in byte order, written to\n"
    "PREFIX.000 to PREFIX.N-1 (N from 1 to 1000).\n",
    {},
    "Exit status: 0 when every range is written, 1 on a read or write error,\n"
    "2 for bad usage.\n",
};

}  // namespace

int main(int argc, char** argv) {
    cli::command_line args(program, argc, argv);
    for (cli::given option; args.next(option);) {}
    if (args.ended()) return args.status();
    const std::vector<std::string_view>& operands = args.operands();
    if (operands.size() != 3) return cli::usage_error(program, "expected N, LIST and PREFIX");
    std::size_t ranges = 0;
    if (!parse_ranges(operands[0], ranges)) return cli::usage_error(program, "N is not a number from 1 to 1000");
    if (operands[2].empty()) return cli::usage_error(program, "PREFIX is empty");
    return split(ranges, std::string(operands[1]).c_str(), std::string(operands[2]));
}
