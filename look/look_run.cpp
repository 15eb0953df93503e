// SPDX-License-Identifier: MIT
// Whole lookups over memory and descriptors: a regular file is mapped whole
// (only the pages a lookup touches are read) and looked through under the
// guard that turns a file cut short into EIO; its size is checked again
// before each write and at the end, as a cut inside a page reads as zeros.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <frontcode/look.h>

#include "isa/instruction_sets.h"
#include "look_index.h"
#include "look_records.h"
#include "mapped.h"
#include "reads.h"
#include "records.h"

namespace frontcode {
namespace {

constexpr std::size_t output_size = std::size_t{256} << 10;
constexpr std::size_t input_size = std::size_t{256} << 10;
// Matching lines are decoded this many coded bytes at a time, once their
// counts are looked at.
constexpr std::size_t decode_piece = std::size_t{256} << 10;

// Whether a record after a line that matches, its line feed at lf,
// matches: its count keeps the prefix or its rest brings it back.
bool record_matches(const unsigned char* at, const unsigned char* lf, std::span<const unsigned char> prefix) noexcept {
    const std::size_t want = prefix.size(), count = at[0], rest = static_cast<std::size_t>(lf - at - 1);
    return count >= want || (rest >= want - count && std::memcmp(at + 1, prefix.data() + count, want - count) == 0);
}

// The search for the first record that ends a stretch of matching lines,
// among those with counts below the prefix's length, in blocks that start
// before `until`: `ending` is it, or null when none is before
// small->reached().
struct ending_search {
    look_records::small_counts* small;
    const unsigned char* until;
    const unsigned char* end;
    std::span<const unsigned char> prefix;
    const unsigned char* ending = nullptr;
};

struct ending_loop {
    template <class Steps>
    static void loop(ending_search& s) {
        const unsigned char* at;
        while ((at = s.small->template next<Steps>(s.until)) != nullptr) {
            // A count alone at the end stands for nothing.
            if (!ends_in_line(static_cast<std::size_t>(s.end - at))) continue;
            const unsigned char* lf = find_end(at + 1, static_cast<std::size_t>(s.end - at - 1));
            if (!record_matches(at, lf != nullptr ? lf : s.end, s.prefix)) break;
        }
        s.ending = at;
    }
};

// A lookup over bytes that stand whole in memory.
struct whole_job {
    std::span<const unsigned char> coded, index;
    const file_time* time;
    std::span<const unsigned char> prefix;
    sink* out;
    unsigned char* buffer;
    look_result result;
    int fd = -1;  // the mapped file, checked against `held`, its size when mapped
    std::uint64_t held = 0;
    int index_fd = -1;  // or the index in a file of this size, read as needed
    std::uint64_t index_size = 0;
    unsigned char head[store_capacity];  // the restart point's, from such an index

    static void run(void* context) noexcept {
        auto& job = *static_cast<whole_job*>(context);
        looker looker(job.prefix);
        std::size_t from = 0;
        restart_point point;
        const bool indexed =
            job.index_fd >= 0
                ? find_restart(job.coded, job.time, job.index_fd, job.index_size, job.prefix, point, job.head)
                : !job.index.empty() && find_restart(job.coded, job.time, job.index, job.prefix, point);
        if (indexed) {
            job.result.indexed = true;
            from = static_cast<std::size_t>(point.offset);
            if (from != 0) looker.resume(point.head, point.length);
        }
        frontcode_in in{job.coded.data() + from, job.coded.size() - from, 0};
        looker.skip_below(in);
        if (job.decode_matches(in, from + in.pos == 0)) return;
        frontcode_out out{job.buffer, output_size, 0};
        for (;;) {
            const step_status status = looker.look(out, in, true);
            if (out.pos == out.size || status == step_status::done) {
                if (!job.flush(out, status == step_status::done)) return;
            }
            if (status == step_status::done) break;
        }
        job.result.found = looker.found();
    }

    bool flush(frontcode_out& out, bool all) noexcept {
        if (out.pos != 0 && cut_short(fd, held, result)) return false;
        if (const int error = write_lines(*this->out, out, all); error != 0) {
            result.code = status::write_error;
            result.error = error;
            return false;
        }
        return true;
    }

    // From the first line that matches, the lines up to the first that
    // does not, found by their counts and decoded by the decoder, whose
    // previous line a record of the prefix's first bytes sets (not
    // written). False, with nothing done, when the record at in.pos does
    // not match or is the last, without its line feed. `start` says
    // whether in.pos is the stream's start, after the empty line.
    bool decode_matches(const frontcode_in& in, bool start) noexcept {
        const auto* const first = static_cast<const unsigned char*>(in.src) + in.pos;
        const auto* const end = static_cast<const unsigned char*>(in.src) + in.size;
        const std::size_t want = prefix.size();
        if (!ends_in_line(static_cast<std::size_t>(end - first))) return false;
        const unsigned char* const first_end = find_end(first + 1, static_cast<std::size_t>(end - first - 1));
        if (first_end == nullptr) return false;
        // The first follows a line below the prefix that shares at least
        // its count with it, or the empty line at the start.
        const std::size_t count = first[0];
        const bool first_matches = start ? want == 0 || (count == 0 && record_matches(first, first_end, prefix))
                                         : count < want && record_matches(first, first_end, prefix);
        if (!first_matches) return false;
        decoder lines;
        unsigned char head[2 + max_same] = {0}, dropped[2 + max_same];
        const std::size_t kept = start ? 0 : count;
        std::memcpy(head + 1, prefix.data(), kept);
        head[1 + kept] = '\n';
        frontcode_in before{head, kept + 2, 0};
        frontcode_out none{dropped, sizeof dropped, 0};
        (void)lines.decode(none, before, false);
        // Every record whose count keeps the prefix matches: only those
        // with smaller counts are looked at, a piece at a time, and each
        // piece is decoded while it is fresh in the cache, up to the first
        // that does not match.
        look_records::small_counts small(first, first_end + 1, end, want);
        const auto search = isa::entry_for<ending_loop, ending_search>(isa::widest());
        frontcode_out o{buffer, output_size, 0};
        for (const unsigned char* from = first;;) {
            const unsigned char* to = end;
            bool last = true;
            if (want != 0) {
                const unsigned char* const until =
                    small.reached() +
                    std::min<std::size_t>(decode_piece, static_cast<std::size_t>(end - small.reached()));
                ending_search s{&small, until, end, prefix};
                search(s);
                to = s.ending != nullptr ? s.ending : small.reached();
                last = s.ending != nullptr || to == end;
            }
            frontcode_in piece{from, static_cast<std::size_t>(to - from), 0};
            for (;;) {
                const step_status status = lines.decode(o, piece, last);
                if ((o.pos == o.size || status == step_status::done) && !flush(o, status == step_status::done))
                    return true;
                if (status == step_status::done || (!last && piece.pos == piece.size)) break;
            }
            if (last) break;
            from = to;
        }
        result.found = lines.line() - 1;
        return true;
    }
};

look_result failed(status code, int error) {
    look_result r;
    r.code = code;
    r.error = error;
    return r;
}

// Through read(2), for pipes and the like: no index.
// A regular file holds `held` bytes and the descriptor stands at `reached`.
look_result look_stream(int fd, std::span<const unsigned char> prefix, sink& out, std::uint64_t held = 0,
                        std::uint64_t reached = 0) noexcept {
    malloc_buffer work(input_size + output_size);
    if (work.bytes == nullptr) return failed(status::out_of_memory, ENOMEM);
    unsigned char* const input = work.bytes;
    unsigned char* const output = work.bytes + input_size;
    looker looker(prefix);
    frontcode_out o{output, output_size, 0};
    bool end = false;
    for (;;) {
        // read_file rather than an fd_source: the C interface's lookup must
        // need nothing of the C++ runtime, type information included.
        int error = 0;
        const std::size_t n = read_file(fd, {input, input_size}, held, reached, error);
        if (error != 0) return failed(status::read_error, error);
        end = n == 0;
        frontcode_in in{input, n, 0};
        step_status step;
        do {
            step = looker.look(o, in, end);
            if (o.pos == o.size || step == step_status::done || (in.pos == in.size && o.pos != 0)) {
                if (const int e = write_lines(out, o, step == step_status::done); e != 0)
                    return failed(status::write_error, e);
            }
        } while (step == step_status::more && (in.pos < in.size || end));
        if (step == step_status::done) {
            look_result r;
            r.found = looker.found();
            return r;
        }
    }
}

}  // namespace

look_result look(std::span<const unsigned char> coded, std::span<const unsigned char> index, const file_time* time,
                 std::span<const unsigned char> prefix, sink& out) noexcept {
    malloc_buffer output(output_size);
    if (output.bytes == nullptr) return failed(status::out_of_memory, ENOMEM);
    whole_job job{coded, index, time, prefix, &out, output.bytes, {}, -1, 0, -1, 0, {}};
    whole_job::run(&job);
    return job.result;
}

look_result look(int fd, int index_fd, std::span<const unsigned char> prefix, sink& out) noexcept {
    const auto stream = [&](std::uint64_t held, std::uint64_t reached) {
        return look_stream(fd, prefix, out, held, reached);
    };
    return over_descriptor(fd, stream, [&](const mapped_file& file) {
        const std::uint64_t index_size = file.at == 0 ? index_file_size(index_fd, file.size) : 0;
        const file_time time{file.modified.tv_sec, static_cast<std::uint32_t>(file.modified.tv_nsec)};
        malloc_buffer output(output_size);
        if (output.bytes == nullptr) return failed(status::out_of_memory, ENOMEM);
        whole_job job{file.from_offset(), {}, &time,   prefix,    &out,
                      output.bytes,       {}, file.fd, file.size, index_size != 0 ? index_fd : -1,
                      index_size,         {}};
        run_guarded(file, job);
        return job.result;
    });
}

}  // namespace frontcode
