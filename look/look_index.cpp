// SPDX-License-Identifier: MIT
// Reading an index back: every field is checked before it is used, and the
// restart point against the file's bytes, so that a damaged, foreign or
// stale index is refused, never followed.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <frontcode/look.h>

#include "index_format.h"
#include "look_index.h"
#include "reads.h"
#include "records.h"

namespace frontcode {

std::uint64_t index_file_size(int fd, std::uint64_t coded) noexcept {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uint64_t>(st.st_size) > largest_index(coded))
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

bool read_index_file(int fd, unsigned char* into, std::size_t size) noexcept {
    int error = 0;
    return into != nullptr && read_fully_at(fd, {into, size}, 0, error) == size;
}

namespace {

using namespace index_format;

// An index's bytes: in memory, or in a file read a few at a time, so that
// a lookup reads the header and the entries it compares, not the index.
struct index_bytes {
    std::span<const unsigned char> memory;
    int fd = -1;
    std::uint64_t size = 0;

    // The n bytes at `at` (within size), in `into` unless they are in
    // memory; null when they cannot be read.
    const unsigned char* get(std::uint64_t at, std::size_t n, unsigned char* into) const noexcept {
        if (fd < 0) return memory.data() + at;
        int error = 0;
        return read_fully_at(fd, {into, n}, at, error) == n ? into : nullptr;
    }
};

// An entry as read back, with its key.
struct entry : entry_fields {
    std::span<const unsigned char> key;
    const unsigned char* bytes = nullptr;
    unsigned char copy[index_entry_size];  // of the entry and of its key, when read from a file
    unsigned char key_copy[store_capacity];
};

// Whether every line up to the entry's offset is below the prefix: the line
// before it is, and cannot begin with it (if only its first bytes are
// known, they must differ from the prefix's).
bool below(const entry& e, std::span<const unsigned char> prefix) noexcept {
    const std::size_t limit = std::min(e.key.size(), prefix.size());
    std::size_t k = 0;
    while (k < limit && e.key[k] == prefix[k]) ++k;
    if (k < limit) return e.key[k] < prefix[k];
    return limit < prefix.size() && e.key.size() == e.length;  // a whole line, shorter than the prefix
}

struct index_view {
    index_bytes bytes;
    std::uint64_t entries = 0;
    std::uint64_t keys_at = 0, keys = 0;

    // Reads entry i (i < entries); false if its key lies outside the keys,
    // or the file cannot be read.
    bool read(std::uint64_t i, entry& e) const noexcept {
        const unsigned char* at = bytes.get(index_header_size + i * index_entry_size, index_entry_size, e.copy);
        if (at == nullptr) return false;
        static_cast<entry_fields&>(e) = get_entry(at);
        e.bytes = at;
        const std::uint64_t size = held_length(e.length);
        if (e.key_at > keys || size > keys - e.key_at) return false;
        const unsigned char* key = bytes.get(keys_at + e.key_at, static_cast<std::size_t>(size), e.key_copy);
        if (key == nullptr) return false;
        e.key = {key, static_cast<std::size_t>(size)};
        return true;
    }
};

bool open_index(const index_bytes& index, unsigned char (&header)[index_header_size], header_fields& fields,
                index_view& view) noexcept {
    if (index.size < index_header_size) return false;
    const unsigned char* h = index.get(0, index_header_size, header);
    if (h == nullptr) return false;
    if (h != header) std::memcpy(header, h, index_header_size);
    if (!std::equal(std::begin(magic), std::end(magic), header)) return false;
    fields = get_header(header);
    if (fields.version != version || fields.stride == 0 || fields.zero != 0) return false;
    const std::uint64_t entries = fields.entries, keys = fields.keys;
    const std::uint64_t room = index.size - index_header_size;
    if (entries > room / index_entry_size || keys != room - entries * index_entry_size) return false;
    view = {index, entries, index_header_size + entries * index_entry_size, keys};
    return true;
}

// The restart point before the first entry not below `key`, or with a null
// key the last entry: the search both lookups and counts make. The point's
// head is copied into `head` when the index is read from a file.
bool restart_in(std::span<const unsigned char> coded, const file_time* time, const index_bytes& index,
                const std::span<const unsigned char>* key, restart_point& point,
                unsigned char (&head)[store_capacity]) noexcept {
    point = {};
    unsigned char h[index_header_size];
    header_fields fields;
    index_view view;
    if (!open_index(index, h, fields, view)) return false;
    if (fields.size != coded.size() || fields.check != header_check(h, coded) ||
        (time != nullptr && (fields.seconds != time->seconds || fields.nanoseconds != time->nanoseconds)))
        return false;
    // The first entry that is not below the prefix; the one before it is
    // where to start. An entry that cannot be read refuses the index.
    std::uint64_t low = 0, high = view.entries;
    entry e;
    if (key == nullptr) low = high;
    while (low < high) {
        const std::uint64_t mid = low + (high - low) / 2;
        if (!view.read(mid, e)) return false;
        if (below(e, *key)) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low == 0) return true;  // from the start
    // The point itself is checked against the file's bytes around it.
    if (!view.read(low - 1, e) || (key != nullptr && !below(e, *key)) || e.offset == 0 || e.offset >= coded.size() ||
        e.line > e.offset || coded[static_cast<std::size_t>(e.offset) - 1] != record_end ||
        e.check != entry_check(e.bytes, e.key, coded, e.offset))
        return false;
    std::span<const unsigned char> kept = e.key;
    if (index.fd >= 0) {
        std::memcpy(head, e.key.data(), e.key.size());
        kept = {head, e.key.size()};
    }
    point = {e.offset, e.line, e.length, kept};
    return true;
}

}  // namespace

bool find_restart(std::span<const unsigned char> coded, const file_time* time, std::span<const unsigned char> index,
                  std::span<const unsigned char> prefix, restart_point& point) noexcept {
    unsigned char unused[store_capacity];
    return restart_in(coded, time, {index, -1, index.size()}, &prefix, point, unused);
}

bool last_restart(std::span<const unsigned char> coded, const file_time* time, std::span<const unsigned char> index,
                  restart_point& point) noexcept {
    unsigned char unused[store_capacity];
    return restart_in(coded, time, {index, -1, index.size()}, nullptr, point, unused);
}

bool find_restart(std::span<const unsigned char> coded, const file_time* time, int index_fd, std::uint64_t index_size,
                  std::span<const unsigned char> prefix, restart_point& point,
                  unsigned char (&head)[store_capacity]) noexcept {
    return restart_in(coded, time, {{}, index_fd, index_size}, &prefix, point, head);
}

bool open_restarts(std::span<const unsigned char> coded, const file_time* time, std::span<const unsigned char> index,
                   restart_table& table) noexcept {
    table = {};
    unsigned char h[index_header_size];
    header_fields fields;
    index_view view;
    if (!open_index({index, -1, index.size()}, h, fields, view)) return false;
    if (fields.size != coded.size() || fields.check != header_check(h, coded) ||
        (time != nullptr && (fields.seconds != time->seconds || fields.nanoseconds != time->nanoseconds)))
        return false;
    table = {index, view.entries, view.keys_at, view.keys};
    return true;
}

bool restart_before(const restart_table& table, std::span<const unsigned char> coded, std::uint64_t offset,
                    restart_point& point) noexcept {
    point = {};
    const index_view view{{table.index, -1, table.index.size()}, table.entries, table.keys_at, table.keys};
    // The first entry past the offset; the one before it is the point.
    std::uint64_t low = 0, high = view.entries;
    entry e;
    while (low < high) {
        const std::uint64_t mid = low + (high - low) / 2;
        if (!view.read(mid, e)) return false;
        if (e.offset <= offset) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low == 0 || !view.read(low - 1, e) || e.offset == 0 || e.offset >= coded.size() || e.line > e.offset ||
        coded[static_cast<std::size_t>(e.offset) - 1] != record_end ||
        e.check != entry_check(e.bytes, e.key, coded, e.offset))
        return false;
    point = {e.offset, e.line, e.length, e.key};  // the key lies in the index, in memory
    return true;
}

}  // namespace frontcode
