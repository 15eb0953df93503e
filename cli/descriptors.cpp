// SPDX-License-Identifier: MIT
// The programs' descriptor policy: the same-file refusal, pipe enlarging and
// cutting a failed run's output back.
#include "descriptors.h"

#include <algorithm>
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

output_start where_output_starts(int fd) noexcept {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const int flags = fcntl(fd, F_GETFL);
    const off_t at = flags >= 0 && (flags & O_APPEND) != 0 ? st.st_size : lseek(fd, 0, SEEK_CUR);
    // Written over bytes already there (1<>), the file cannot get back
    // what the run overwrote: it is left as it is.
    if (at < st.st_size) return {};
    return {true, at};
}

void cut_back(int fd, output_start start, std::uint64_t whole) noexcept {
    if (!start.cuttable) return;
    const off_t end = start.at + static_cast<off_t>(whole);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= end) return;
    if (ftruncate(fd, end) == 0) (void)lseek(fd, end, SEEK_SET);
}

void enlarge_pipe([[maybe_unused]] int fd) noexcept {
#if defined(F_SETPIPE_SZ)
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    // Every enlarged pipe counts against its user's pipe budget
    // (pipe-user-pages-soft), past which every new pipe of that user, cat's
    // too, gets a single page. 512 KiB kept all the measured gain of 1 MiB
    // through pipes (256 KiB lost up to a tenth on paths through trunc and
    // expand), so ask for no more, and never beyond what an unprivileged
    // process may (pipe-max-size).
    long want = 512L << 10;
    if (const int proc = open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC); proc >= 0) {
        char text[32] = {};
        if (::read(proc, text, sizeof text - 1) > 0) want = std::min(want, std::strtol(text, nullptr, 10));
        ::close(proc);
    }
    // Never shrink a pipe someone else enlarged.
    const int now = fcntl(fd, F_GETPIPE_SZ);
    if (now >= 0 && want > now) (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(want));
#endif
}

}  // namespace cli
