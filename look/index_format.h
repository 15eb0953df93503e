// SPDX-License-Identifier: MIT
// The index's layout (frontcode(5) describes it), for the code that makes
// it and the code that reads it back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <frontcode/look.h>

namespace frontcode::index_format {

// Header, little-endian:
//   0  magic "fc-index"      8  version (u32), stride (u32)
//  16  size of the coded file 24  its modification time: seconds (i64)
//  32  nanoseconds (u32), 0 (u32)
//  40  entries (u64)          48  key bytes (u64)
//  56  check of bytes 0..55 and of the file's first and last sample_size bytes
// Entry: offset, lines before it, length of the line before it, where its
// first bytes (up to store_capacity) are in the keys, and a check of those
// fields, those bytes and the file's bytes around the offset.
constexpr unsigned char magic[8] = {'f', 'c', '-', 'i', 'n', 'd', 'e', 'x'};
constexpr std::uint32_t version = 1;
constexpr std::size_t sample_size = 4096;  // of the file, at each end
constexpr std::size_t around = 128;        // of the file, on each side of an entry
constexpr std::size_t checked_header = 56;
constexpr std::size_t checked_entry = 32;
static_assert(checked_header + 8 == index_header_size && checked_entry + 8 == index_entry_size);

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

// FNV-1a, 64 bits: a few KiB per lookup, to tell a changed or damaged file.
struct check {
    std::uint64_t value = 0xcbf29ce484222325;
    void add(std::span<const unsigned char> bytes) noexcept {
        for (unsigned char b : bytes) value = (value ^ b) * 0x100000001b3;
    }
};

inline std::uint64_t header_check(std::span<const unsigned char> header, std::span<const unsigned char> coded) noexcept {
    check c;
    c.add(header.first(checked_header));
    const std::size_t n = std::min(coded.size(), sample_size);
    c.add(coded.first(n));
    c.add(coded.last(n));
    return c.value;
}

inline std::uint64_t entry_check(const unsigned char* entry, std::span<const unsigned char> key,
                          std::span<const unsigned char> coded, std::uint64_t offset) noexcept {
    check c;
    c.add({entry, checked_entry});
    c.add(key);
    const std::size_t at = static_cast<std::size_t>(offset);
    const std::size_t from = at - std::min(at, around);
    c.add(coded.subspan(from, std::min(coded.size() - from, 2 * around)));
    return c.value;
}

}  // namespace frontcode::index_format
