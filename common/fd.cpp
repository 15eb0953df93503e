// File-descriptor sources and sinks: full reads and writes that retry EINTR
// and short counts.
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <frontcode/io.h>

namespace frontcode {

std::size_t fd_source::read(std::span<unsigned char> into, int& error) {
    for (;;) {
        const ssize_t n = ::read(fd_, into.data(), into.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) {
            error = errno;
            return 0;
        }
    }
}

int fd_sink::write(std::span<const unsigned char> bytes) {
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

bool output_is_unread_input(int in_fd, int out_fd) noexcept {
    struct stat in, out;
    if (fstat(in_fd, &in) != 0 || fstat(out_fd, &out) != 0) return false;
    if (!S_ISREG(in.st_mode) || in.st_dev != out.st_dev || in.st_ino != out.st_ino) return false;
    // Input already at its end cannot be reached by the output any more.
    const off_t at = lseek(in_fd, 0, SEEK_CUR);
    return at < 0 || at < in.st_size;
}

}  // namespace frontcode

namespace frontcode {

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

}  // namespace frontcode
