// Buffered standard input and output shared by both programs: full reads and
// writes on raw descriptors, line pieces straight out of the read buffer, and
// failures reported in the programs' own words.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>

#include "format.h"

namespace frontcode {

// Buffer size for each direction: large enough that a file of millions of
// lines costs a few hundred system calls, small enough to stay in cache.
constexpr std::size_t io_buffer_size = 256 * 1024;

// Writes "MESSAGE" to standard error as it stands (no line feed) and exits 1.
[[noreturn]] void abort_with(const char* message);

// Writes "WHAT: REASON, aborted" with REASON from strerror(err) and exits 1.
[[noreturn]] void abort_on_error(const char* what, int err);

// Collects output and writes it in large blocks; any failed write ends the run.
class writer {
public:
    writer(int fd, std::span<unsigned char> buffer) noexcept
        : fd_(fd), buf_(buffer.data()), cap_(buffer.size()) {}

    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    void put(const void* data, std::size_t n) {
        if (n > cap_ - used_) {
            put_slow(data, n);
            return;
        }
        std::memcpy(buf_ + used_, data, n);
        used_ += n;
    }

    void put_byte(unsigned char byte) {
        if (used_ == cap_) flush();
        buf_[used_++] = byte;
    }

    // Writes out everything pending, retrying short counts and EINTR.
    void flush();

private:
    void put_slow(const void* data, std::size_t n);

    int fd_;
    unsigned char* buf_;
    std::size_t cap_;
    std::size_t used_ = 0;
};

// A run of bytes of one line, pointing into the reader's buffer. It stays
// valid until the next call on the reader.
struct piece {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    bool last = false;  // the line ends after these bytes (line feed or end of input)
};

// Reads a descriptor through a fixed buffer and hands out lines piece by
// piece, so a line of any length passes through in constant memory. Before
// each read it writes out what `pending` holds: the program is about to wait,
// so everything it has produced should reach its reader first.
class reader {
public:
    // The buffer must hold at least store_capacity bytes.
    reader(int fd, std::span<unsigned char> buffer, writer& pending) noexcept
        : fd_(fd), buf_(buffer.data()), cap_(buffer.size()), pending_(pending) {}

    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    // Hands out the next piece of the current line: the rest of the line up
    // to its line feed (consumed, not included) if that comes within the
    // buffer, else at least min_size bytes of it. Returns false, with no
    // piece, when the input has ended before another byte or line feed.
    bool next_piece(piece& p, std::size_t min_size) {
        std::size_t avail = end_ - pos_;
        if (avail != 0) {
            const void* lf = std::memchr(buf_ + pos_, record_end, avail);
            if (lf != nullptr) {
                std::size_t n = static_cast<const unsigned char*>(lf) - (buf_ + pos_);
                p = piece{buf_ + pos_, n, true};
                pos_ += n + 1;
                return true;
            }
        }
        return next_piece_slow(p, min_size);
    }

    // The next byte taken raw, or -1 at the end of input.
    int next_byte() {
        if (pos_ == end_ && !refill()) return -1;
        return buf_[pos_++];
    }

private:
    bool next_piece_slow(piece& p, std::size_t min_size);

    // Moves the unread bytes to the front and reads more after them. Returns
    // false once the input has ended; it is then never read again.
    bool refill();

    int fd_;
    unsigned char* buf_;
    std::size_t cap_;
    writer& pending_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
};

}  // namespace frontcode
