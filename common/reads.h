// SPDX-License-Identifier: MIT
// The checks every reader makes (a source's count against the room it was
// given, the end of a regular file against what it held), the one loop
// that writes a descriptor, the one writing of whole lines, and the one
// pair of full reads and writes at an offset.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include <unistd.h>

#include <frontcode/c.h>
#include <frontcode/io.h>

namespace frontcode {

// Reads `from` into `into`: the count, or 0 with `error` set. A count beyond
// the room given is the source's fault (EOVERFLOW): those bytes were written
// past the buffer, if anywhere, and none of them is used.
inline std::size_t read_checked(source& from, std::span<unsigned char> into, int& error) noexcept {
    const std::size_t n = from.read(into, error);
    if (n <= into.size()) return n;
    error = EOVERFLOW;
    return 0;
}

// read(2) of fd, retrying EINTR; `reached`, an offset the reading has
// reached (or less), moves on by each count. At its end, a regular file that
// now holds fewer bytes than `held` (what it held when reading began) or
// than `reached` was cut short under the reader: that is EIO, as the bytes
// it held are lost.
std::size_t read_file(int fd, std::span<unsigned char> into, std::uint64_t held, std::uint64_t& reached,
                      int& error) noexcept;

// Whether fd, a regular file, now holds fewer bytes than `held`: one that
// is mapped reads zeros, or faults, past its new end.
bool cut_short(int fd, std::uint64_t held) noexcept;

// The same for a run over a mapped file (fd, or -1 for bytes in memory):
// what it read may hold zeros the file never held, so its result becomes
// a read error (EIO), and nothing more is written.
template <class Result>
bool cut_short(int fd, std::uint64_t held, Result& result) noexcept {
    if (fd < 0 || !cut_short(fd, held)) return false;
    result.code = decltype(result.code)::read_error;
    result.error = EIO;
    return true;
}

// Writes the whole lines of `out` to `to` and keeps the last one's start,
// not yet ended, at the front for the next write, so that what a reader
// has ends at a line end whatever fails later; a full buffer of one
// unended line goes out as it is (a line longer than the buffer comes in
// pieces). With `all`, writes everything. 0 or the sink's errno value.
inline int write_lines(sink& to, frontcode_out& out, bool all) noexcept {
    auto* const bytes = static_cast<unsigned char*>(out.dst);
    std::size_t n = out.pos;
    if (!all) {
        while (n != 0 && bytes[n - 1] != '\n') --n;
        if (n == 0 && out.pos == out.size) n = out.pos;
    }
    if (n == 0) return 0;
    if (const int error = to.write({bytes, n}); error != 0) return error;
    std::memmove(bytes, bytes + n, out.pos - n);
    out.pos -= n;
    return 0;
}

// write(2) of all of `bytes` to fd, retrying EINTR and short counts: 0, or
// the error. `wrote` is set once any byte has gone. Inline, so that the C
// interfaces' sinks, built without type information, need nothing more.
inline int write_fully(int fd, std::span<const unsigned char> bytes, bool& wrote) noexcept {
    const unsigned char* data = bytes.data();
    std::size_t n = bytes.size();
    while (n != 0) {
        const ssize_t done = ::write(fd, data, n);
        if (done > 0) {
            data += done;
            n -= static_cast<std::size_t>(done);
            wrote = true;
        } else if (done == 0) {
            return EIO;  // a write that makes no progress would loop forever
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// pread(2) of all of `into` from `offset`, retrying EINTR and short counts:
// the count, fewer only at the end of the file, or 0 with `error` set.
inline std::size_t read_fully_at(int fd, std::span<unsigned char> into, std::uint64_t offset, int& error) noexcept {
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error = errno;
            return 0;
        }
    }
    return done;
}

// pwrite(2) of all of `bytes` at `offset`, as write_fully: 0, or the error.
inline int write_fully_at(int fd, std::span<const unsigned char> bytes, std::uint64_t offset) noexcept {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return EIO;  // a write that makes no progress would loop forever
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

}  // namespace frontcode
