// SPDX-License-Identifier: MIT
// Buffered byte input and output over a source and a sink: lines handed out
// as pieces straight from the read buffer, output gathered into large writes.
// Nothing here knows the coded format; failures are recorded, never acted on.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <frontcode/io.h>

#include "isa/block.h"

namespace frontcode {

// Gathers output in a fixed buffer and hands it to the sink when full and on
// flush. After the sink fails, all further output is dropped and error()
// holds the sink's errno.
class writer {
public:
    // The last scan::slack bytes of the buffer are room for padded copies.
    writer(sink& to, std::span<unsigned char> buffer) noexcept
        : sink_(to), buf_(buffer.data()), cap_(buffer.size() - scan::slack) {
        assert(buffer.size() > scan::slack);
    }
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    void put(const unsigned char* data, std::size_t n) {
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

    // Room in the buffer for n bytes, followed by scan::slack writable bytes
    // for padded copies; n must fit an empty buffer. Whatever is stored there
    // becomes output with commit(n).
    unsigned char* reserve(std::size_t n) {
        assert(n <= cap_);
        if (n > cap_ - used_) flush();
        return buf_ + used_;
    }
    void commit(std::size_t n) {
        assert(n <= cap_ - used_);
        used_ += n;
    }

    // For a caller that fills the buffer itself: where the next byte goes,
    // and the end of the room (followed by scan::slack writable bytes).
    // advance_to(p) makes everything before p output.
    unsigned char* position() noexcept { return buf_ + used_; }
    unsigned char* room_end() noexcept { return buf_ + cap_; }
    void advance_to(unsigned char* p) noexcept {
        assert(p >= buf_ + used_ && p <= buf_ + cap_);
        used_ = static_cast<std::size_t>(p - buf_);
    }

    // Hands everything buffered to the sink.
    void flush();

    int error() const noexcept { return error_; }
    // Bytes the sink has taken.
    std::uint64_t written() const noexcept { return written_; }

private:
    void put_slow(const unsigned char* data, std::size_t n);
    void send(const unsigned char* data, std::size_t n);

    sink& sink_;
    unsigned char* buf_;
    std::size_t cap_;
    std::size_t used_ = 0;
    std::uint64_t written_ = 0;
    int error_ = 0;
};

// For a caller filling the writer's buffer through `o`: writes the buffer
// out once `o` has passed `last`, the last place the caller's next item fits.
inline void make_room(writer& out, unsigned char*& o, unsigned char* last) {
    if (o <= last) return;
    out.advance_to(o);
    out.flush();
    o = out.position();
}

// A run of bytes of one line, pointing into the reader's buffer. It stays
// valid until the next call on the reader.
struct piece {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    bool last = false;  // the line ends after these bytes (line feed or end of input)
};

// Reads a source through a fixed buffer and hands out lines piece by piece,
// so a line of any length passes through in constant memory. Before each
// read it flushes `pending`: about to wait, so everything produced so far
// should reach its reader first. A failed flush ends the input.
//
// Line feeds are found a block at a time into a bit mask, so each line then
// costs a bit scan. The buffer always holds a contiguous stretch of the
// input, and a refill keeps the keep_behind bytes before the read position.
class line_reader {
public:
    static constexpr unsigned char line_feed = '\n';

    // The buffer must hold keep_behind, then a head of min_size bytes (the
    // most next_piece is asked for), then scan::slack bytes.
    // The input is read in after keep_behind bytes from the start, so that
    // there are always that many bytes of the buffer (stale or zero, before
    // any were read) ahead of the read position to load from.
    // `byte_mask` is the chosen version's line-feed mask (scan::kernels).
    line_reader(source& from, std::span<unsigned char> buffer, std::size_t keep_behind, writer* pending,
                std::uint64_t (*byte_mask)(const unsigned char*, unsigned char)) noexcept
        : source_(from), buf_(buffer.data()), cap_(buffer.size() - scan::slack), keep_behind_(keep_behind),
          pending_(pending), byte_mask_(byte_mask), pos_(keep_behind), end_(keep_behind), scanned_(keep_behind),
          block_(keep_behind) {
        assert(buffer.size() > keep_behind + scan::slack);
    }
    line_reader(const line_reader&) = delete;
    line_reader& operator=(const line_reader&) = delete;

    // Hands out the next piece of the current line: the rest of the line up
    // to its line feed (consumed, not included) if that comes within the
    // buffer, else at least min_size bytes of it. Returns false, with no
    // piece, when the input has ended before another byte or line feed.
    // A piece is followed by scan::slack readable bytes.
    bool next_piece(piece& p, std::size_t min_size) {
        assert(min_size <= cap_ - keep_behind_);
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

    // The n input bytes just before `at`, the start of the piece handed out
    // last or the read position. Since a refill keeps keep_behind bytes before
    // the read position, they are in place whenever n <= keep_behind and that
    // many were read.
    const unsigned char* bytes_before(const unsigned char* at, std::size_t n) const {
        assert(n <= keep_behind_);
        assert(at >= buf_ + n && at <= buf_ + pos_);
        return at - n;
    }

    // Where n bytes before `at`, a point at or after the read position, can
    // be loaded from. The buffer holds keep_behind bytes before the read
    // position (stale, or as the caller gave them before any were read), so
    // n <= keep_behind always can; the bytes are the input's only where it
    // has been read.
    const unsigned char* loadable_before(const unsigned char* at, std::size_t n) const {
        assert(n <= keep_behind_ && at >= buf_ + pos_ && at <= buf_ + end_);
        return at - n;
    }

    // For a caller that scans the buffer itself: the bytes buffered and not
    // yet handed out, followed by scan::slack readable bytes. skip_to(p)
    // hands out everything before p, which is then never seen again.
    std::span<const unsigned char> unread() const noexcept { return {buf_ + pos_, end_ - pos_}; }
    void skip_to(const unsigned char* p) noexcept {
        assert(p >= buf_ + pos_ && p <= buf_ + end_);
        pos_ = static_cast<std::size_t>(p - buf_);
        scanned_ = pos_;  // the caller found no line feed it left unhandled before p
        mask_ = 0;
    }

    // The source's errno once it has failed, else 0.
    int error() const noexcept { return error_; }

private:
    // Finds the line feeds of the next block of buffered bytes.
    void scan_block() {
        block_ = scanned_;
        mask_ = byte_mask_(buf_ + block_, line_feed);
        const std::size_t left = end_ - block_;
        if (left < scan::block) {
            mask_ &= (std::uint64_t{1} << left) - 1;  // bytes past the data are not the input's
            scanned_ = end_;
        } else {
            scanned_ += scan::block;
        }
    }

    bool next_piece_slow(piece& p, std::size_t min_size);

    // Moves the unread bytes, and the keep_behind before them, to the front
    // and reads more after them. Returns false once the input has ended; it is
    // then never read again.
    bool refill();

    source& source_;
    unsigned char* buf_;
    std::size_t cap_;
    std::size_t keep_behind_;
    writer* pending_;
    std::uint64_t (*byte_mask_)(const unsigned char*, unsigned char);
    std::size_t pos_;      // next byte to hand out
    std::size_t end_;      // end of the buffered input
    std::size_t scanned_;  // line feeds before this are in mask_ or handed out
    std::size_t block_;    // where the block of mask_ starts
    std::uint64_t mask_ = 0;   // line feeds of that block not yet handed out
    bool ended_ = false;
    int error_ = 0;
};

}  // namespace frontcode
