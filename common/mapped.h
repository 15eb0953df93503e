// SPDX-License-Identifier: MIT
// Mappings of a file: work on a mapped window under a guard, where a SIGBUS
// from within the window (the file was cut short under the mapping)
// returns false instead of killing, and a regular file mapped whole (the
// windowed mapping of a source is mapped_source, in io.h).
#pragma once

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <span>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "reads.h"

namespace frontcode {

struct bus_guard {
    sigjmp_buf jump;
    const unsigned char* begin;  // the window's bytes
    const unsigned char* end;
};

// Runs work(context); false if a fault in [guard.begin, guard.end) cut it
// short. The work must own nothing that needs destroying: it is left by a
// jump, not a return.
bool guarded(bus_guard& guard, void (*work)(void*), void* context) noexcept;

// A regular file mapped whole, read-only; only the pages touched are read.
struct mapping {
    void* at = MAP_FAILED;
    std::size_t size = 0;
    mapping(int fd, std::size_t bytes) noexcept : size(bytes) {
        if (bytes != 0) at = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    }
    ~mapping() {
        if (at != MAP_FAILED) munmap(at, size);
    }
    mapping(const mapping&) = delete;
    mapping& operator=(const mapping&) = delete;
    bool failed() const noexcept { return size != 0 && at == MAP_FAILED; }
    std::span<const unsigned char> bytes() const noexcept {
        return at == MAP_FAILED ? std::span<const unsigned char>{}
                                : std::span{static_cast<const unsigned char*>(at), size};
    }
};

// A regular file mapped whole for a run over a descriptor, read from the
// offset the descriptor stood at.
struct mapped_file {
    int fd;
    std::uint64_t size, at;  // its size when mapped, the offset
    timespec modified;
    std::span<const unsigned char> pages;  // all of it
    std::span<const unsigned char> from_offset() const noexcept { return pages.subspan(at); }
};

// A whole run over a descriptor: a regular file is mapped whole and
// handed to mapped(const mapped_file&); anything else, and a file that
// cannot be mapped, to stream(held, reached), the bytes a regular file
// holds (0 for anything else) and the offset it is read from.
template <class Stream, class Mapped>
auto over_descriptor(int fd, Stream stream, Mapped mapped) noexcept -> decltype(stream(0, 0)) {
    struct stat st;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return stream(0, 0);
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    const std::uint64_t reached = std::min<std::uint64_t>(size, static_cast<std::uint64_t>(at));
    if (size > SIZE_MAX) return stream(size, reached);
    const mapping file(fd, static_cast<std::size_t>(size));
    if (file.failed()) return stream(size, reached);
    return mapped(mapped_file{fd, size, reached, st.st_mtim, file.bytes()});
}

// Runs Job::run(&job) on a mapped file's bytes under the guard: a fault
// there (the file cut short under the mapping) is a read error (EIO), and
// so is an answer whose file is cut short by its end, as it may come from
// zeros the file never held. job.result is the run's.
template <class Job>
void run_guarded(const mapped_file& file, Job& job) noexcept {
    bus_guard guard{{}, file.pages.data(), file.pages.data() + file.pages.size()};
    if (!guarded(guard, &Job::run, &job)) {
        job.result = {};
        job.result.code = decltype(job.result.code)::read_error;
        job.result.error = EIO;
        return;
    }
    if (job.result.code == decltype(job.result.code)::done) (void)cut_short(file.fd, file.size, job.result);
}

}  // namespace frontcode
