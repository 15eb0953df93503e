// SPDX-License-Identifier: MIT
// Reading an index back: every field is checked before it is used, and the
// restart point against the file's bytes, so that a damaged, foreign or
// stale index is refused, never followed.
#include <algorithm>
#include <cstring>

#include <frontcode/look.h>

#include "index_format.h"

namespace frontcode {
namespace {

using namespace index_format;

// An entry as read back, its key within the index.
struct entry {
    std::uint64_t offset, line, length, key_at;
    std::span<const unsigned char> key;
    const unsigned char* bytes;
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
    std::span<const unsigned char> bytes;
    std::uint64_t entries = 0;
    std::span<const unsigned char> keys;

    // Reads entry i (i < entries); false if its key lies outside the keys.
    bool read(std::uint64_t i, entry& e) const noexcept {
        const unsigned char* at = bytes.data() + index_header_size + i * index_entry_size;
        e = {get64(at), get64(at + 8), get64(at + 16), get64(at + 24), {}, at};
        const std::uint64_t size = std::min<std::uint64_t>(e.length, store_capacity);
        if (e.key_at > keys.size() || size > keys.size() - e.key_at) return false;
        e.key = keys.subspan(static_cast<std::size_t>(e.key_at), static_cast<std::size_t>(size));
        return true;
    }
};

bool open_index(std::span<const unsigned char> index, index_view& view) noexcept {
    if (index.size() < index_header_size || !std::equal(std::begin(magic), std::end(magic), index.begin()) ||
        get32(index.data() + 8) != version || get32(index.data() + 12) == 0 || get32(index.data() + 36) != 0)
        return false;
    const std::uint64_t entries = get64(index.data() + 40), keys = get64(index.data() + 48);
    const std::uint64_t room = index.size() - index_header_size;
    if (entries > room / index_entry_size || keys != room - entries * index_entry_size) return false;
    view = {index, entries, index.subspan(static_cast<std::size_t>(index_header_size + entries * index_entry_size))};
    return true;
}

}  // namespace

bool find_restart(std::span<const unsigned char> coded, const file_time* time, std::span<const unsigned char> index,
                  std::span<const unsigned char> prefix, restart_point& point) noexcept {
    point = {};
    index_view view;
    if (!open_index(index, view)) return false;
    const unsigned char* h = index.data();
    if (get64(h + 16) != coded.size() || get64(h + 56) != header_check(index, coded) ||
        (time != nullptr &&
         (get64(h + 24) != static_cast<std::uint64_t>(time->seconds) || get32(h + 32) != time->nanoseconds)))
        return false;
    // The first entry that is not below the prefix; the one before it is
    // where to start. An entry that cannot be read refuses the index.
    std::uint64_t low = 0, high = view.entries;
    entry e;
    while (low < high) {
        const std::uint64_t mid = low + (high - low) / 2;
        if (!view.read(mid, e)) return false;
        if (below(e, prefix)) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low == 0) return true;  // from the start
    // The point itself is checked against the file's bytes around it.
    if (!view.read(low - 1, e) || !below(e, prefix) || e.offset == 0 || e.offset >= coded.size() ||
        e.line > e.offset || coded[static_cast<std::size_t>(e.offset) - 1] != record_end ||
        get64(e.bytes + checked_entry) != entry_check(e.bytes, e.key, coded, e.offset))
        return false;
    point = {e.offset, e.line, e.length, e.key};
    return true;
}

}  // namespace frontcode
