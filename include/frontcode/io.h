// SPDX-License-Identifier: MIT
// Where the codec reads from and writes to: a source and a sink, with
// ready-made kinds for file descriptors and for memory.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "frontcode's C++ headers need C++20 (-std=c++20); from C, include <frontcode/c.h>"
#endif

#include <cstddef>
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

// Reads a descriptor, retrying EINTR. The descriptor stays the caller's.
class FRONTCODE_API fd_source final : public source {
public:
    explicit fd_source(int fd) noexcept : fd_(fd) {}
    std::size_t read(std::span<unsigned char> into, int& error) noexcept override;

private:
    int fd_;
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
