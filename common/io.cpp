// Full reads and writes on raw descriptors, and the programs' failure messages.
#include "io.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

namespace frontcode {
namespace {

// Writes all n bytes, retrying short counts and EINTR; false with errno set on failure.
bool write_all(int fd, const unsigned char* data, std::size_t n) {
    while (n != 0) {
        ssize_t done = ::write(fd, data, n);
        if (done > 0) {
            data += done;
            n -= static_cast<std::size_t>(done);
        } else if (done == 0) {
            errno = EIO;  // a write that makes no progress would loop forever
            return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

void write_message(const char* text) {
    // Nothing useful can be done if standard error itself fails.
    (void)write_all(STDERR_FILENO, reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}

}  // namespace

void abort_with(const char* message) {
    write_message(message);
    std::exit(EXIT_FAILURE);
}

void abort_on_error(const char* what, int err) {
    write_message(what);
    write_message(": ");
    write_message(std::strerror(err));
    write_message(", aborted");
    std::exit(EXIT_FAILURE);
}

void writer::flush() {
    if (used_ == 0) return;
    if (!write_all(fd_, buf_, used_)) abort_on_error("write error on standard output", errno);
    used_ = 0;
    wrote_ = true;
}

void writer::close() {
    flush();
    // A descriptor that was never open is no failure if nothing was written to it;
    // EINTR leaves it closed on Linux.
    if (::close(fd_) != 0 && errno != EINTR && (wrote_ || errno != EBADF))
        abort_on_error("write error on standard output", errno);
}

void writer::put_slow(const void* data, std::size_t n) {
    flush();
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (n >= cap_) {
        // Too big to gather: send it as it stands rather than in buffer-sized slices.
        if (!write_all(fd_, bytes, n)) abort_on_error("write error on standard output", errno);
        wrote_ = true;
        return;
    }
    std::memcpy(buf_, bytes, n);
    used_ = n;
}

bool reader::next_piece_slow(piece& p, std::size_t min_size) {
    // A piece needs at least one byte, and no more than the buffer can hold.
    if (min_size == 0) min_size = 1;
    if (min_size > cap_ - keep_behind) min_size = cap_ - keep_behind;
    // Everything buffered has been scanned, and no line feed is left after pos_.
    for (;;) {
        const std::size_t avail = end_ - pos_;
        if (avail >= min_size || ended_) {
            if (avail == 0) return false;
            p = piece{buf_ + pos_, avail, ended_};
            pos_ = end_;
            return true;
        }
        if (!refill()) continue;  // the input ended: hand out what is left
        while (scanned_ != end_) {
            scan_block();
            if (mask_ != 0) return next_piece(p, min_size);
        }
    }
}

bool reader::refill() {
    if (ended_) return false;
    // Whatever mask_ still holds lies before pos_: callers refill only once
    // every buffered line feed is taken.
    mask_ = 0;
    if (scanned_ < pos_) scanned_ = pos_;
    if (pos_ > keep_behind) {
        const std::size_t from = pos_ - keep_behind;
        std::memmove(buf_, buf_ + from, end_ - from);
        end_ -= from;
        pos_ -= from;
        scanned_ -= from;
    }
    pending_.flush();
    for (;;) {
        ssize_t n = ::read(fd_, buf_ + end_, cap_ - end_);
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) {
            ended_ = true;
            return false;
        }
        if (errno != EINTR) abort_on_error("read error on standard input", errno);
    }
}

}  // namespace frontcode
