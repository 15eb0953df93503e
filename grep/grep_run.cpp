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
#include "grep_reading.h"
#include "mapped.h"
#include "reads.h"

namespace frontcode {
namespace {

constexpr std::size_t output_size = grep_output_size;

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
            job.result = grep_failed(status::out_of_memory, ENOMEM);
            return;
        }
        grepper search(job.patterns, job.options);
        frontcode_in in{job.coded.data(), job.coded.size(), 0};
        frontcode_out out{output.bytes, output_size, 0};
        for (;;) {
            const step_status status = search.grep(out, in, true);
            if ((out.pos == out.size || status == step_status::done) && !job.flush(out, status == step_status::done))
                return;
            if (status == step_status::done) break;
        }
        take_counts(job.result, search);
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
    // read_file rather than an fd_source: the C interface's search must
    // need nothing of the C++ runtime, type information included.
    const auto read = [&](std::span<unsigned char> into, int& error) {
        return read_file(fd, into, held, reached, error);
    };
    return grep_reading(read, patterns, options, out);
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
