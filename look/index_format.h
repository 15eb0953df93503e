// SPDX-License-Identifier: MIT
// The index's layout (frontcode(5) describes it), for the code that makes
// it and the code that reads it back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <frontcode/look.h>

#include "little_endian.h"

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

// The header's fields, in the order of the layout above.
struct header_fields {
    std::uint32_t version = 0, stride = 0;
    std::uint64_t size = 0;  // of the coded file
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0, zero = 0;
    std::uint64_t entries = 0, keys = 0;  // key bytes
    std::uint64_t check = 0;
};

// An entry's fields, in the order of the layout above.
struct entry_fields {
    std::uint64_t offset = 0, line = 0, length = 0, key_at = 0;
    std::uint64_t check = 0;
};

// Where the fields stand, for the writer and the reader both.
namespace header_at {
constexpr std::size_t magic = 0, version = 8, stride = 12, size = 16, seconds = 24, nanoseconds = 32, zero = 36,
                      entries = 40, keys = 48, check = 56;
}
namespace entry_at {
constexpr std::size_t offset = 0, line = 8, length = 16, key_at = 24, check = 32;
}
static_assert(header_at::check == checked_header && entry_at::check == checked_entry,
              "each check covers every field before it");

// Each field of the header and of an entry with where it stands, for the
// writer and the reader alike: visit(place, field).
template <class Fields, class Visit>
void each_header_field(Fields& f, Visit visit) {
    visit(header_at::version, f.version);
    visit(header_at::stride, f.stride);
    visit(header_at::size, f.size);
    visit(header_at::seconds, f.seconds);
    visit(header_at::nanoseconds, f.nanoseconds);
    visit(header_at::zero, f.zero);
    visit(header_at::entries, f.entries);
    visit(header_at::keys, f.keys);
    visit(header_at::check, f.check);
}
template <class Fields, class Visit>
void each_entry_field(Fields& f, Visit visit) {
    visit(entry_at::offset, f.offset);
    visit(entry_at::line, f.line);
    visit(entry_at::length, f.length);
    visit(entry_at::key_at, f.key_at);
    visit(entry_at::check, f.check);
}

// One field at `p`, by its width: 32 or 64 bits (a signed one as its two's
// complement).
template <class T>
void put_field(unsigned char* p, T value) noexcept {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 4)
        put32(p, static_cast<std::uint32_t>(value));
    else
        put64(p, static_cast<std::uint64_t>(value));
}
template <class T>
void get_field(const unsigned char* p, T& value) noexcept {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 4)
        value = static_cast<T>(get32(p));
    else
        value = static_cast<T>(get64(p));
}

// The header and an entry, written to and read from their bytes (the
// magic is the writer's: the reader compares it itself).
inline void put_header(unsigned char* h, const header_fields& f) noexcept {
    std::copy(std::begin(magic), std::end(magic), h + header_at::magic);
    each_header_field(f, [h](std::size_t at, auto value) { put_field(h + at, value); });
}
inline header_fields get_header(const unsigned char* h) noexcept {
    header_fields f;
    each_header_field(f, [h](std::size_t at, auto& value) { get_field(h + at, value); });
    return f;
}
inline void put_entry(unsigned char* e, const entry_fields& f) noexcept {
    each_entry_field(f, [e](std::size_t at, auto value) { put_field(e + at, value); });
}
inline entry_fields get_entry(const unsigned char* e) noexcept {
    entry_fields f;
    each_entry_field(f, [e](std::size_t at, auto& value) { get_field(e + at, value); });
    return f;
}

// FNV-1a, 64 bits: a few KiB per lookup, to tell a changed or damaged file.
struct check {
    std::uint64_t value = 0xcbf29ce484222325;
    void add(std::span<const unsigned char> bytes) noexcept {
        for (unsigned char b : bytes) value = (value ^ b) * 0x100000001b3;
    }
};

inline std::uint64_t header_check(std::span<const unsigned char> header,
                                  std::span<const unsigned char> coded) noexcept {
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
