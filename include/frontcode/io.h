// SPDX-License-Identifier: MIT
// Where the codec reads from and writes to: a source and a sink, with
// ready-made kinds for file descriptors and for memory.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "frontcode's C++ headers need C++20 (-std=c++20); from C, include <frontcode/c.h>"
#endif

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <frontcode/export.h>

namespace frontcode {

// Bytes in. The codec calls read once per buffer refill, never per line.
// read must not throw, and is declared so, which holds every override to it:
// a failure is reported through `error`, and the run ends with read_error.
class FRONTCODE_API source {
public:
    // Fills the front of `into` (never empty) with the next bytes and returns
    // how many; 0 at the end of input. On failure sets `error` to an errno
    // value and returns 0. A count larger than `into` is the source's fault:
    // the run ends with read_error and EOVERFLOW.
    virtual std::size_t read(std::span<unsigned char> into, int& error) noexcept = 0;

protected:
    source() = default;
    source(const source&) = default;
    source& operator=(const source&) = default;
    ~source() = default;
};

// Bytes out. The codec calls write once per full buffer and before each read.
// write must not throw either (declared noexcept): it returns the failure,
// and the run ends with write_error.
class FRONTCODE_API sink {
public:
    // Takes all of `bytes`; returns 0, or an errno value when it cannot.
    virtual int write(std::span<const unsigned char> bytes) noexcept = 0;

protected:
    sink() = default;
    sink(const sink&) = default;
    sink& operator=(const sink&) = default;
    ~sink() = default;
};

// Reads a descriptor, retrying EINTR. A regular file that ends short of
// what it held at the first read, or of what was read from it, was cut
// short under the reader: that read fails with EIO. One that grows is read
// to its new end. The descriptor stays the caller's.
class FRONTCODE_API fd_source final : public source {
public:
    explicit fd_source(int fd) noexcept : fd_(fd) {}
    std::size_t read(std::span<unsigned char> into, int& error) noexcept override;

private:
    int fd_;
    bool started_ = false;
    std::uint64_t held_ = 0, reached_ = 0;  // a regular file's size at the first read, and the offset read to
};

// Writes a descriptor, retrying short counts and EINTR.
class FRONTCODE_API fd_sink final : public sink {
public:
    explicit fd_sink(int fd) noexcept : fd_(fd) {}
    int write(std::span<const unsigned char> bytes) noexcept override;

    // Closes the descriptor, so that an error the system reports only at
    // close (a full disk over NFS) is not lost; returns 0 or an errno value.
    // A descriptor that was never open is no failure if nothing was written.
    int close() noexcept;

private:
    int fd_;
    bool wrote_ = false;
};

// Reads a regular file through a memory mapping, a window of
// mapped_window bytes at a time, so that encode and decode code it where it
// lies in the page cache instead of copying it into a buffer first; read()
// gives the same bytes by copying, for any other use. It maps from the
// descriptor's offset to the size the file had at the first window, then
// reads with read(2) from there, so a file that grows while it is read is
// read as read(2) would read it; the offset ends where read(2) would leave
// it. A window that cannot be mapped (no address space left, say) is read
// with read(2) too. Only one window is mapped at a time, so memory stays
// small whatever the file's size.
//
// A file cut short under the run is a read error (EIO), never bytes it did
// not hold: its size is checked again at each window, and at the end as
// fd_source checks it; a cut under a window being coded raises SIGBUS, which
// a handler (installed at the first use) turns into the same error. Every
// other SIGBUS, sent or from a fault elsewhere, takes the action it had
// before: the handler that was there, ignored if it was, or the default,
// death by the signal. The descriptor stays the caller's.
class FRONTCODE_API mapped_source final : public source {
public:
    static constexpr std::size_t mapped_window = std::size_t{1} << 20;
    // Below this many bytes to read, mapping costs more than it saves.
    static constexpr std::size_t mapped_from = std::size_t{4} << 20;

    explicit mapped_source(int fd) noexcept : fd_(fd) {}
    ~mapped_source();
    mapped_source(const mapped_source&) = delete;
    mapped_source& operator=(const mapped_source&) = delete;

    // Whether fd is a regular file with at least mapped_from bytes left to
    // read: where mapping pays (any regular file can be read through this
    // source).
    static bool maps(int fd) noexcept;

    std::size_t read(std::span<unsigned char> into, int& error) noexcept override;

    // The next window of the file, valid until the next call; empty once
    // the mapping has reached the file's end (read(2) goes on from there),
    // or on an error, which is then set. For encode and decode.
    std::span<const unsigned char> next_window(int& error) noexcept;
    // All the pages mapped for the window, from its page's start.
    std::span<const unsigned char> mapped_pages() const noexcept {
        return {static_cast<const unsigned char*>(map_), map_size_};
    }

private:
    void unmap() noexcept;

    // read(2) from offset_ on, the mapping over.
    std::span<const unsigned char> read_on(int& error) noexcept;

    int fd_;
    bool started_ = false, mapping_ = true;
    std::uint64_t offset_ = 0, size_ = 0;  // the next byte to map (then to read), and the end of the mapping
    void* map_ = nullptr;
    std::size_t map_size_ = 0;
    std::span<const unsigned char> left_;  // of the window, for read()
};

// Reads bytes held in memory; they must outlive the source.
class FRONTCODE_API memory_source final : public source {
public:
    explicit memory_source(std::span<const unsigned char> bytes) noexcept : left_(bytes) {}
    explicit memory_source(std::string_view bytes) noexcept
        : left_(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) {}
    std::size_t read(std::span<unsigned char> into, int& error) noexcept override;

private:
    std::span<const unsigned char> left_;
};

// Writes into a fixed buffer; fails with ENOSPC, having filled it, when the
// output does not fit.
class FRONTCODE_API buffer_sink final : public sink {
public:
    explicit buffer_sink(std::span<unsigned char> room) noexcept : room_(room) {}
    int write(std::span<const unsigned char> bytes) noexcept override;
    // The bytes written so far.
    std::span<const unsigned char> bytes() const noexcept { return room_.first(used_); }

private:
    std::span<unsigned char> room_;
    std::size_t used_ = 0;
};

// Appends to a string that grows as needed.
class FRONTCODE_API string_sink final : public sink {
public:
    explicit string_sink(std::string& out) noexcept : out_(out) {}
    int write(std::span<const unsigned char> bytes) noexcept override;

private:
    std::string& out_;
};

}  // namespace frontcode
