// SPDX-License-Identifier: MIT
// Sources and sinks in memory.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include <frontcode/io.h>

namespace frontcode {

// Copies bytes out of a span, into a fixed buffer or onto a string, each call going on where the
// last one stopped; running out is a count of 0 when reading, an errno value when writing.
std::size_t memory_source::read(std::span<unsigned char> into, int&) noexcept {
    const std::size_t n = std::min(into.size(), left_.size());
    if (n != 0) std::memcpy(into.data(), left_.data(), n);
    left_ = left_.subspan(n);
    return n;
}

int buffer_sink::write(std::span<const unsigned char> bytes) noexcept {
    // With 10 bytes of room and 8 used, a write of 5 stores 2 and returns ENOSPC.
    const std::size_t n = std::min(bytes.size(), room_.size() - used_);
    if (n != 0) std::memcpy(room_.data() + used_, bytes.data(), n);
    used_ += n;
    return n == bytes.size() ? 0 : ENOSPC;
}

int string_sink::write(std::span<const unsigned char> bytes) noexcept {
    // An exception leaving a noexcept function would terminate the program, so append's become
    // errno values.
    try {
        out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (const std::length_error&) {
        return EFBIG;
    }
    return 0;
}

}  // namespace frontcode
