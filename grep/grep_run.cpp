// SPDX-License-Identifier: MIT
// Whole searches over memory and descriptors: a regular file is mapped
// whole and searched under the guard that turns a file cut short into EIO
// (its size checked again before each write and at the end, as a cut
// inside a page reads as zeros); anything else is read into a buffer that
// grows only to hold a record longer than it.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <frontcode/grep.h>

#include "../look/look_index.h"
#include "grep_blocks.h"
#include "mapped.h"
#include "reads.h"

namespace frontcode {
namespace {

constexpr std::size_t output_size = std::size_t{256} << 10;
constexpr std::size_t input_size = std::size_t{256} << 10;

grep_result failed(status code, int error) {
    grep_result r;
    r.code = code;
    r.error = error;
    return r;
}

void take_counts(grep_result& r, const grepper& g) noexcept {
    r.selected = g.selected();
    r.lines = g.lines();
    r.line_bytes = g.line_bytes();
    r.scanned = g.scanned();
}

struct block_buffer {
    unsigned char* bytes;
    std::size_t size;
    explicit block_buffer(std::size_t n) noexcept : bytes(static_cast<unsigned char*>(std::malloc(n))), size(n) {}
    ~block_buffer() { std::free(bytes); }
    block_buffer(const block_buffer&) = delete;
    block_buffer& operator=(const block_buffer&) = delete;
    bool grow() noexcept {
        if (size > SIZE_MAX / 2) return false;
        auto* more = static_cast<unsigned char*>(std::realloc(bytes, 2 * size));
        if (more == nullptr) return false;
        bytes = more;
        size *= 2;
        return true;
    }
};

// A search over bytes that stand whole in memory, on one thread or on
// several over the blocks an index marks.
struct whole_job {
    std::span<const unsigned char> coded, index;
    const file_time* time;
    std::span<const pattern> patterns;
    grep_options options;
    sink* out;
    unsigned threads;
    grep_result result;
    int fd = -1;  // the mapped file, checked against `held`, its size when mapped
    std::uint64_t held = 0;

    static void run(void* context) noexcept {
        auto& job = *static_cast<whole_job*>(context);
        if (job.threads != 1 && !job.index.empty() &&
            grep_blocks(job.coded, job.index, job.time, job.patterns, job.options, job.threads, job.result,
                        &whole_job::write_to, &job))
            return;
        block_buffer output(output_size);
        if (output.bytes == nullptr) {
            job.result = failed(status::read_error, ENOMEM);
            return;
        }
        grepper seeker(job.patterns, job.options);
        frontcode_in in{job.coded.data(), job.coded.size(), 0};
        frontcode_out out{output.bytes, output_size, 0};
        for (;;) {
            const step_status status = seeker.grep(out, in, true);
            if ((out.pos == out.size || status == step_status::done) && !job.flush(out, status == step_status::done))
                return;
            if (status == step_status::done) break;
        }
        take_counts(job.result, seeker);
    }

    static bool write_to(void* context, std::span<const unsigned char> bytes) noexcept {
        return static_cast<whole_job*>(context)->write(bytes);
    }

    bool write(std::span<const unsigned char> bytes) noexcept {
        if (cut_short(fd, held, result)) return false;
        if (const int error = out->write(bytes); error != 0) {
            result.code = status::write_error;
            result.error = error;
            return false;
        }
        return true;
    }

    bool flush(frontcode_out& o, bool all) noexcept {
        if (o.pos != 0 && cut_short(fd, held, result)) return false;
        if (const int error = write_lines(*out, o, all); error != 0) {
            result.code = status::write_error;
            result.error = error;
            return false;
        }
        return true;
    }
};

// Reads all of a small regular file into memory; false if it is none, too
// large (more than an index of `coded` bytes holds), or unreadable.
bool read_index(int fd, std::uint64_t coded, block_buffer& into, std::size_t& size) noexcept {
    const std::uint64_t n = index_file_size(fd, coded);
    if (n == 0) return false;
    size = static_cast<std::size_t>(n);
    if (into.size < size) {
        std::free(into.bytes);
        into.bytes = static_cast<unsigned char*>(std::malloc(size));
        into.size = size;
    }
    return read_index_file(fd, into.bytes, size);
}

// Through read(2), for pipes and the like: no index. A regular file holds
// `held` bytes and the descriptor stands at `reached`.
grep_result grep_stream(int fd, std::span<const pattern> patterns, grep_options options, sink& out,
                        std::uint64_t held = 0, std::uint64_t reached = 0) noexcept {
    block_buffer input(input_size), output(output_size);
    if (input.bytes == nullptr || output.bytes == nullptr) return failed(status::read_error, ENOMEM);
    grepper seeker(patterns, options);
    frontcode_out o{output.bytes, output_size, 0};
    std::size_t kept = 0;  // unconsumed bytes at the buffer's start
    for (;;) {
        if (kept == input.size && !input.grow()) return failed(status::read_error, ENOMEM);
        int error = 0;
        const std::size_t n = read_file(fd, {input.bytes + kept, input.size - kept}, held, reached, error);
        if (error != 0) return failed(status::read_error, error);
        const bool end = n == 0;
        frontcode_in in{input.bytes, kept + n, 0};
        step_status step;
        for (;;) {
            step = seeker.grep(o, in, end);
            if (step == step_status::done || o.pos != o.size) break;  // over, or the input runs short
            if (const int e = write_lines(out, o, false); e != 0) return failed(status::write_error, e);
        }
        // What was found goes out before the next read, which may wait: the
        // lines written whole (a line still being written is kept).
        if (const int e = write_lines(out, o, step == step_status::done); e != 0) return failed(status::write_error, e);
        if (step == step_status::done) {
            grep_result r;
            take_counts(r, seeker);
            return r;
        }
        kept = in.size - in.pos;
        std::memmove(input.bytes, input.bytes + in.pos, kept);
    }
}

}  // namespace

grep_result grep(std::span<const unsigned char> coded, std::span<const unsigned char> index, const file_time* time,
                 std::span<const pattern> patterns, grep_options options, sink& out, unsigned threads) noexcept {
    whole_job job{coded, index, time, patterns, options, &out, threads, {}, -1, 0};
    whole_job::run(&job);
    return job.result;
}

grep_result grep(int fd, int index_fd, std::span<const pattern> patterns, grep_options options, sink& out,
                 unsigned threads) noexcept {
    const auto stream = [&](std::uint64_t held, std::uint64_t reached) {
        return grep_stream(fd, patterns, options, out, held, reached);
    };
    return over_descriptor(fd, stream, [&](const mapped_file& file) {
        if (file.at == 0 && !file.pages.empty())
            (void)madvise(const_cast<unsigned char*>(file.pages.data()), file.pages.size(), MADV_SEQUENTIAL);
        block_buffer index(0);
        std::size_t index_size = 0;
        const bool with_index = file.at == 0 && threads != 1 && read_index(index_fd, file.size, index, index_size);
        const file_time time{file.modified.tv_sec, static_cast<std::uint32_t>(file.modified.tv_nsec)};
        whole_job job{
            file.from_offset(),
            with_index ? std::span<const unsigned char>{index.bytes, index_size} : std::span<const unsigned char>{},
            &time,
            patterns,
            options,
            &out,
            threads,
            {},
            file.fd,
            file.size};
        run_guarded(file, job);
        return job.result;
    });
}

}  // namespace frontcode
