// SPDX-License-Identifier: MIT
// What the lookup and the index share inside the library: the index made
// in two parts, so that a mapped file's pass (which a fault may cut short)
// fills strings its caller owns, and the restart point read from an index
// file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <frontcode/look.h>

namespace frontcode {

// Memory from the C allocator, freed with its owner: the lookup's runs need
// nothing of the C++ runtime.
struct malloc_buffer {
    unsigned char* bytes;
    explicit malloc_buffer(std::size_t size) noexcept
        : bytes(size != 0 ? static_cast<unsigned char*>(std::malloc(size)) : nullptr) {}
    ~malloc_buffer() { std::free(bytes); }
    malloc_buffer(const malloc_buffer&) = delete;
    malloc_buffer& operator=(const malloc_buffer&) = delete;
};

// An index larger than this share of its file (2 %, twice what an index
// costs at most, with room for the header) is not one that fc-index made.
constexpr std::uint64_t largest_index(std::uint64_t coded) noexcept { return coded / 50 + 4096; }

// The size of the index file at `fd` for a coded file of `coded` bytes: a
// regular file, not empty and at most largest_index(coded); 0 for none.
std::uint64_t index_file_size(int fd, std::uint64_t coded) noexcept;
// Reads all `size` bytes of that index file into `into`; false if it cannot.
bool read_index_file(int fd, unsigned char* into, std::size_t size) noexcept;

// The entries and keys of coded's index, appended: an entry every `stride`
// bytes (index_stride; the tests take smaller ones). Returns 0, or the
// number (from 1) of the first line below the line before it, where it
// stops: the index's search would answer otherwise than a read of the lines.
// With `release`, the pass calls it now and then with a stretch of whole
// pages it has done with, from the start on, so that a mapping's pages can
// be let go.
std::uint64_t index_parts(std::span<const unsigned char> coded, std::string& entries, std::string& keys,
                          std::size_t stride = index_stride,
                          void (*release)(const unsigned char* from, std::size_t size) noexcept = nullptr);
// The index itself: the header, then the parts.
void index_join(std::span<const unsigned char> coded, file_time time, const std::string& entries,
                const std::string& keys, std::string& index, std::size_t stride = index_stride);

// As find_restart, over an index of index_size bytes in the file at
// index_fd, of which only the header and the entries compared are read;
// the point's head is copied into `head`.
bool find_restart(std::span<const unsigned char> coded, const file_time* time, int index_fd, std::uint64_t index_size,
                  std::span<const unsigned char> prefix, restart_point& point,
                  unsigned char (&head)[store_capacity]) noexcept;

// The last restart point of `index`, checked as find_restart checks one:
// where a walk to the end of `coded` may start.
bool last_restart(std::span<const unsigned char> coded, const file_time* time, std::span<const unsigned char> index,
                  restart_point& point) noexcept;

// Where the C interface's ranges write: a function of its own rather than a
// sink, as its file is built without type information.
struct line_writer {
    int (*write)(void* context, const unsigned char* bytes, std::size_t size) noexcept;
    void* context;
};
look_result look_range_to(std::span<const unsigned char> coded, std::span<const unsigned char> index,
                          std::span<const unsigned char> from, std::span<const unsigned char> to,
                          line_writer out) noexcept;
look_result look_range_to(int fd, int index_fd, std::span<const unsigned char> from, std::span<const unsigned char> to,
                          line_writer out) noexcept;

// The restart points of an index, once it is known to describe its file.
struct restart_table {
    std::span<const unsigned char> index;  // in memory
    std::uint64_t entries = 0;
    std::uint64_t keys_at = 0, keys = 0;
};
// Opens `index` for the restart points of `coded` (as made at `time`, unless
// null); false when it does not describe them.
bool open_restarts(std::span<const unsigned char> coded, const file_time* time, std::span<const unsigned char> index,
                   restart_table& table) noexcept;
// The last restart point at or before `offset`, not the start, checked
// against the bytes around it; false when there is none that checks.
bool restart_before(const restart_table& table, std::span<const unsigned char> coded, std::uint64_t offset,
                    restart_point& point) noexcept;

}  // namespace frontcode
