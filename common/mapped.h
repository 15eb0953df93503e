// SPDX-License-Identifier: MIT
// Mappings of a file: work on a mapped window under a guard, where a SIGBUS
// from within the window (the file was cut short under the mapping)
// returns false instead of killing, and a regular file mapped whole (the
// windowed mapping of a source is mapped_source, in io.h).
#pragma once

#include <csetjmp>
#include <cstddef>
#include <span>

#include <sys/mman.h>

namespace frontcode {

struct bus_guard {
    sigjmp_buf jump;
    const unsigned char* begin;  // the window's bytes
    const unsigned char* end;
};

// Runs work(context); false if a fault in [guard.begin, guard.end) cut it
// short. The work must own nothing that needs destroying: it is left by a
// jump, not a return.
bool guarded(bus_guard& guard, void (*work)(void*), void* context) noexcept;

// A regular file mapped whole, read-only; only the pages touched are read.
struct mapping {
    void* at = MAP_FAILED;
    std::size_t size = 0;
    mapping(int fd, std::size_t bytes) noexcept : size(bytes) {
        if (bytes != 0) at = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    }
    ~mapping() {
        if (at != MAP_FAILED) munmap(at, size);
    }
    mapping(const mapping&) = delete;
    mapping& operator=(const mapping&) = delete;
    bool failed() const noexcept { return size != 0 && at == MAP_FAILED; }
    std::span<const unsigned char> bytes() const noexcept {
        return at == MAP_FAILED ? std::span<const unsigned char>{}
                                : std::span{static_cast<const unsigned char*>(at), size};
    }
};

}  // namespace frontcode
