// SPDX-License-Identifier: MIT
// Reading a regular file that may be cut short under the reader: read(2)
// with the size check at its end, and the check alone for mapped readers.
// Apart from fd.cpp's sources, so that the lookup's C interface can read
// files without the C++ runtime.
#include <algorithm>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "reads.h"

namespace frontcode {

bool cut_short(int fd, std::uint64_t held) noexcept {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) < held;
}

std::size_t read_file(int fd, std::span<unsigned char> into, std::uint64_t held, std::uint64_t& reached,
                      int& error) noexcept {
    for (;;) {
        const ssize_t n = ::read(fd, into.data(), into.size());
        if (n > 0) {
            reached += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
        if (n == 0) {
            // A file that still holds all it did ends here, and so does a
            // pseudo-file that says it holds more than it gives.
            if (cut_short(fd, std::max(held, reached))) error = EIO;
            return 0;
        }
        if (errno != EINTR) {
            error = errno;
            return 0;
        }
    }
}

}  // namespace frontcode
