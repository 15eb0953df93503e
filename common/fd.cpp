// SPDX-License-Identifier: MIT
// File-descriptor sources and sinks: full reads and writes that retry EINTR
// and short counts.
#include <cerrno>

#include <unistd.h>

#include <frontcode/io.h>

namespace frontcode {

std::size_t fd_source::read(std::span<unsigned char> into, int& error) noexcept {
    for (;;) {
        const ssize_t n = ::read(fd_, into.data(), into.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) {
            error = errno;
            return 0;
        }
    }
}

int fd_sink::write(std::span<const unsigned char> bytes) noexcept {
    const unsigned char* data = bytes.data();
    std::size_t n = bytes.size();
    while (n != 0) {
        const ssize_t done = ::write(fd_, data, n);
        if (done > 0) {
            data += done;
            n -= static_cast<std::size_t>(done);
            wrote_ = true;
        } else if (done == 0) {
            return EIO;  // a write that makes no progress would loop forever
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int fd_sink::close() noexcept {
    // EINTR leaves the descriptor closed on Linux.
    if (::close(fd_) != 0 && errno != EINTR && (wrote_ || errno != EBADF)) return errno;
    return 0;
}

}  // namespace frontcode
