// SPDX-License-Identifier: MIT
// The programs' messages for packed files that fail their checks.
#include "packed.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"

namespace cli {

namespace {

std::string_view digits(std::uint64_t n, char (&buffer)[24]) {
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
    return {buffer, static_cast<std::size_t>(end - buffer)};
}

}  // namespace

int packed_failure(std::string_view name, const frontcode::unpack_result& r, int status) {
    using frontcode::damage_at;
    using frontcode::unpack_status;
    char block[24], blocks[24];
    switch (r.code) {
    case unpack_status::done: return 0;
    case unpack_status::not_packed: say({name, ": not a packed file, aborted"}); return status;
    case unpack_status::read_error:
        say({"read error on ", name, ": ", std::strerror(r.error), ", aborted"});
        return status;
    case unpack_status::write_error:
        say({"write error on standard output: ", std::strerror(r.error), ", aborted"});
        return status;
    case unpack_status::out_of_memory:
        if (r.error == ENOMEM) return out_of_memory(status);
        say({"cannot start the threads or buffers: ", std::strerror(r.error), ", aborted"});
        return status;
    case unpack_status::damaged: break;
    }
    switch (r.where) {
    case damage_at::block:
        // Read in order from a pipe, the number of blocks is not known yet.
        if (r.blocks == 0)
            say({name, ": block ", digits(r.block + 1, block), " damaged, aborted"});
        else
            say({name, ": block ", digits(r.block + 1, block), " of ", digits(r.blocks, blocks), " damaged, aborted"});
        break;
    case damage_at::start: say({name, ": start of the packed file damaged, aborted"}); break;
    case damage_at::seek_table: say({name, ": seek table damaged, or the file cut short, aborted"}); break;
    case damage_at::footer: say({name, ": footer damaged, aborted"}); break;
    case damage_at::index: say({name, ": index damaged, aborted"}); break;
    case damage_at::stream:
    case damage_at::none: say({name, ": the stream's check failed, aborted"}); break;
    }
    return status;
}

frontcode::file_kind pipe_kind(int fd) {
#if defined(__linux__)
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return frontcode::file_kind::coded;
    int copy[2];
    if (pipe2(copy, O_CLOEXEC) != 0) return frontcode::file_kind::coded;
    // tee copies the pipe's first bytes into `copy` and leaves them for
    // the reader; a coded stream's count of 0 decides at the first byte.
    unsigned char first[4];
    std::size_t n = 0;
    for (bool ended = false;;) {
        const ssize_t teed = tee(fd, copy[1], sizeof first, 0);
        if (teed < 0 && errno == EINTR) continue;
        if (teed <= 0) break;  // the end, or a pipe tee cannot copy
        n = 0;
        while (n < static_cast<std::size_t>(teed)) {
            const ssize_t got = read(copy[0], first + n, static_cast<std::size_t>(teed) - n);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            n += static_cast<std::size_t>(got);
        }
        if (ended || n != static_cast<std::size_t>(teed) || n == sizeof first || first[0] == 0) break;
        // Fewer bytes than a magic number so far: wait for more, or copy
        // once more what is there when the writer has closed its end.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) < 0 && errno != EINTR) break;
        ended = (p.revents & POLLHUP) != 0;
        if (!ended) {
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
    close(copy[0]);
    close(copy[1]);
    // Read from its start as zstd reads it: a pipe has no end to find a
    // packed file's index at.
    return frontcode::kind_of(std::span(first, n), {}) == frontcode::file_kind::coded ? frontcode::file_kind::coded
                                                                                      : frontcode::file_kind::zstd;
#else
    (void)fd;
    return frontcode::file_kind::coded;
#endif
}

frontcode::file_kind input_kind(int fd, const frontcode::fd_positioned& file, int error) {
    if (error == 0) return frontcode::kind_of(file, error);
    return error == ESPIPE ? pipe_kind(fd) : frontcode::file_kind::coded;
}

}  // namespace cli
