// SPDX-License-Identifier: MIT
// Little-endian fields of the file formats (the index, packed files), read
// and written a byte at a time whatever the machine's byte order.
#pragma once

#include <cstdint>

namespace frontcode {

inline void put64(unsigned char* to, std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) to[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put32(unsigned char* to, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) to[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline std::uint64_t get64(const unsigned char* from) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | from[i];
    return v;
}
inline std::uint32_t get32(const unsigned char* from) noexcept {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | from[i];
    return v;
}

}  // namespace frontcode
