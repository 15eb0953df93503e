// SPDX-License-Identifier: MIT
// The programs' descriptor policy: the same-file refusal and pipe enlarging.
#include "descriptors.h"

#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

bool output_is_unread_input(int in_fd, int out_fd) noexcept {
    struct stat in, out;
    if (fstat(in_fd, &in) != 0 || fstat(out_fd, &out) != 0) return false;
    if (!S_ISREG(in.st_mode) || in.st_dev != out.st_dev || in.st_ino != out.st_ino) return false;
    // Input already at its end cannot be reached by the output any more.
    const off_t at = lseek(in_fd, 0, SEEK_CUR);
    return at < 0 || at < in.st_size;
}

void enlarge_pipe([[maybe_unused]] int fd) noexcept {
#if defined(F_SETPIPE_SZ)
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    // The limit an unprivileged process may ask for, 1 MiB unless the system says otherwise.
    long limit = 1 << 20;
    if (const int proc = open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC); proc >= 0) {
        char text[32] = {};
        if (::read(proc, text, sizeof text - 1) > 0) limit = std::strtol(text, nullptr, 10);
        ::close(proc);
    }
    // Never shrink a pipe someone else enlarged; never ask beyond 16 MiB.
    constexpr long most = 16L << 20;
    const int now = fcntl(fd, F_GETPIPE_SZ);
    if (limit > most) limit = most;
    if (now >= 0 && limit > now) (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(limit));
#endif
}

}  // namespace cli
