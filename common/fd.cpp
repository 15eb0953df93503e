// SPDX-License-Identifier: MIT
// File-descriptor sources and sinks: full reads and writes that retry EINTR
// and short counts; a regular file cut short under the reader is an error.
#include <algorithm>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include <frontcode/io.h>

#include "reads.h"

namespace frontcode {

std::size_t fd_source::read(std::span<unsigned char> into, int& error) noexcept {
    if (!started_) {
        started_ = true;
        struct stat st;
        if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
            held_ = static_cast<std::uint64_t>(st.st_size);
            // An offset past the end reaches no byte the file held.
            const off_t at = lseek(fd_, 0, SEEK_CUR);
            reached_ = at < 0 ? 0 : std::min(held_, static_cast<std::uint64_t>(at));
        }
    }
    return read_file(fd_, into, held_, reached_, error);
}

int fd_sink::write(std::span<const unsigned char> bytes) noexcept { return write_fully(fd_, bytes, wrote_); }

int fd_sink::close() noexcept {
    // EINTR leaves the descriptor closed on Linux.
    if (::close(fd_) != 0 && errno != EINTR && (wrote_ || errno != EBADF)) return errno;
    return 0;
}

}  // namespace frontcode
