// Buffered standard input and output shared by both programs: full reads and
// writes on raw descriptors, line pieces straight out of the read buffer, and
// failures reported in the programs' own words.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "format.h"

namespace frontcode {

// Buffer size for each direction: large enough that a file of millions of
// lines costs a few hundred system calls, small enough to stay in cache.
constexpr std::size_t io_buffer_size = 256 * 1024;

// Writes "MESSAGE" to standard error as it stands (no line feed) and exits 1.
[[noreturn]] void abort_with(const char* message);

// Writes "WHAT: REASON, aborted" with REASON from strerror(err) and exits 1.
[[noreturn]] void abort_on_error(const char* what, int err);

// Bytes that may be copied past the end of a short copy; buffers that take
// such copies, or are read by them, have this much room at their end.
constexpr std::size_t copy_slack = 64;

// Copies n bytes in whole 64-byte steps, so a short copy is one step with
// no tests of its size. It may read and write up to copy_slack - 1 bytes
// past n: both sides must have that room.
inline void copy_padded(unsigned char* dst, const unsigned char* src, std::size_t n) {
    for (std::size_t i = 0; i < n; i += copy_slack) std::memcpy(dst + i, src + i, copy_slack);
}

// The first bytes of the line handled last, and its length up to
// store_capacity; with room for padded copies into it.
struct line_store {
    unsigned char text[store_capacity + copy_slack] = {};
    std::size_t size = 0;
};

// Collects output and writes it in large blocks; any failed write ends the run.
class writer {
public:
    // The last copy_slack bytes of the buffer are room for padded copies.
    writer(int fd, std::span<unsigned char> buffer) noexcept
        : fd_(fd), buf_(buffer.data()), cap_(buffer.size() - copy_slack) {}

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

    // As put, for data followed by copy_slack - 1 readable bytes.
    void put_padded(const unsigned char* data, std::size_t n) {
        if (n > cap_ - used_ || n > store_capacity) {
            put(data, n);
            return;
        }
        copy_padded(buf_ + used_, data, n);
        used_ += n;
    }

    // Writes first, n bytes of data, then last: a whole short record in one
    // step. data must be followed by copy_slack - 1 readable bytes.
    void put_framed(unsigned char first, const unsigned char* data, std::size_t n, unsigned char last) {
        if (n + 2 > cap_ - used_ || n > store_capacity) {
            put_byte(first);
            put(data, n);
            put_byte(last);
            return;
        }
        unsigned char* at = buf_ + used_;
        at[0] = first;
        copy_padded(at + 1, data, n);
        at[n + 1] = last;  // after the copy, which may have run past it
        used_ += n + 2;
    }

    // Writes a, then b, then last: a whole short line in one step. a and b
    // must each be followed by copy_slack - 1 readable bytes.
    void put_joined(const unsigned char* a, std::size_t a_size, const unsigned char* b, std::size_t b_size,
                    unsigned char last) {
        if (a_size + b_size + 1 > cap_ - used_ || a_size > store_capacity || b_size > store_capacity) {
            put(a, a_size);
            put(b, b_size);
            put_byte(last);
            return;
        }
        unsigned char* at = buf_ + used_;
        copy_padded(at, a, a_size);
        copy_padded(at + a_size, b, b_size);
        at[a_size + b_size] = last;
        used_ += a_size + b_size + 1;
    }

    void put_byte(unsigned char byte) {
        if (used_ == cap_) flush();
        buf_[used_++] = byte;
    }

    // Writes out everything pending, retrying short counts and EINTR.
    void flush();

    // Writes out everything pending and closes the descriptor, so that an
    // error the system reports only at close (a full disk over NFS) is not lost.
    void close();

private:
    void put_slow(const void* data, std::size_t n);

    int fd_;
    unsigned char* buf_;
    std::size_t cap_;
    std::size_t used_ = 0;
    bool wrote_ = false;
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
//
// Line feeds are found 64 bytes at a time into a bit mask, and each line then
// costs only a bit scan. The keep_behind bytes before the read position
// survive every refill, so a short line just handed out is still in place,
// right before the next one.
class reader {
public:
    static constexpr std::size_t keep_behind = store_capacity + 1;  // a line and its line feed
    static constexpr std::size_t block = 64;                        // bytes per line feed mask
    // Room past the data for a whole last block, and for padded copies out of a piece.
    static constexpr std::size_t slack = block;
    static_assert(slack >= copy_slack);

    // The buffer must hold keep_behind + store_capacity + slack bytes at least.
    reader(int fd, std::span<unsigned char> buffer, writer& pending) noexcept
        : fd_(fd), buf_(buffer.data()), cap_(buffer.size() - slack), pending_(pending) {}

    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    // Hands out the next piece of the current line: the rest of the line up
    // to its line feed (consumed, not included) if that comes within the
    // buffer, else at least min_size bytes of it. Returns false, with no
    // piece, when the input has ended before another byte or line feed.
    // A piece is followed by slack readable bytes.
    bool next_piece(piece& p, std::size_t min_size) {
        for (;;) {
            while (mask_ != 0) {
                const std::size_t lf = block_ + static_cast<std::size_t>(std::countr_zero(mask_));
                mask_ &= mask_ - 1;
                if (lf < pos_) continue;  // taken already as a raw byte
                p = piece{buf_ + pos_, lf - pos_, true};
                pos_ = lf + 1;
                return true;
            }
            if (scanned_ == end_) return next_piece_slow(p, min_size);
            scan_block();
        }
    }

    // The next byte taken raw, or -1 at the end of input.
    int next_byte() {
        if (pos_ == end_ && !refill()) return -1;
        return buf_[pos_++];
    }

private:
    // Finds the line feeds of the next block of buffered bytes.
    void scan_block() {
        block_ = scanned_;
        mask_ = line_feeds(buf_ + block_);
        const std::size_t left = end_ - block_;
        if (left < block) {
            mask_ &= (std::uint64_t{1} << left) - 1;  // bytes past the data are not the input's
            scanned_ = end_;
        } else {
            scanned_ += block;
        }
    }

    // Bit i is set where p[i] is a line feed, for i below block.
    static std::uint64_t line_feeds(const unsigned char* p) {
#if defined(__SSE2__)
        const __m128i lf = _mm_set1_epi8(static_cast<char>(record_end));
        std::uint64_t mask = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
            mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))))
                    << (16 * i);
        }
        return mask;
#else
        std::uint64_t mask = 0;
        for (std::size_t i = 0; i < block; ++i) mask |= std::uint64_t{p[i] == record_end} << i;
        return mask;
#endif
    }

    bool next_piece_slow(piece& p, std::size_t min_size);

    // Moves the unread bytes, and the keep_behind before them, to the front
    // and reads more after them. Returns false once the input has ended; it is
    // then never read again.
    bool refill();

    int fd_;
    unsigned char* buf_;
    std::size_t cap_;
    writer& pending_;
    std::size_t pos_ = 0;      // next byte to hand out
    std::size_t end_ = 0;      // end of the buffered input
    std::size_t scanned_ = 0;  // line feeds before this are in mask_ or handed out
    std::size_t block_ = 0;    // where the block of mask_ starts
    std::uint64_t mask_ = 0;   // line feeds of that block not yet handed out
    bool ended_ = false;
};

// Passes the remaining pieces of a line that did not end in its first piece
// from `in` to `out`, then the line feed.
inline void pass_rest_of_line(reader& in, writer& out) {
    piece more;
    for (bool last = false; !last && in.next_piece(more, 1); last = more.last) out.put(more.data, more.size);
    out.put_byte(record_end);
}

// Reads past the remaining pieces of a line that did not end in its first piece.
inline void skip_rest_of_line(reader& in) {
    piece more;
    for (bool last = false; !last && in.next_piece(more, 1); last = more.last) {
    }
}

// A program's standard input and output with their buffers: one per run.
struct standard_io {
    static_assert(io_buffer_size >= reader::keep_behind + store_capacity,
                  "a line's head must fit the input buffer after the line before it");

    unsigned char input[io_buffer_size + reader::slack] = {};
    unsigned char output[io_buffer_size + copy_slack] = {};
    writer out{STDOUT_FILENO, output};
    reader in{STDIN_FILENO, input, out};
};

}  // namespace frontcode
