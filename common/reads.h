// SPDX-License-Identifier: MIT
// The checks every reader makes: a source's count against the room it was
// given.
#pragma once

#include <cerrno>
#include <span>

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

}  // namespace frontcode
