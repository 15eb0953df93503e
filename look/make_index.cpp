// SPDX-License-Identifier: MIT
// Making the index of a coded file: one pass that follows each line's first
// bytes as the decoder does, and an entry at the first record of every
// index_stride bytes.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <sys/mman.h>
#include <sys/stat.h>

#include <frontcode/look.h>

#include "index_format.h"
#include "isa/instruction_sets.h"
#include "look_index.h"
#include "mapped.h"
#include "reads.h"
#include "records.h"

namespace frontcode {

using namespace index_format;

namespace {

// How far behind the pass its pages are let go, and how many at a time:
// an entry's check reads `around` bytes before its record.
constexpr std::size_t released_behind = std::size_t{1} << 20;
constexpr std::size_t released_at_once = std::size_t{4} << 20;
static_assert(released_behind >= around && released_at_once % 65536 == 0, "whole pages, none still to be read");

// Whether the line of a record (the line before's first `count` bytes, then
// `rest`) is not below the line before, whose first `held` bytes of
// `length` are in `head`. Lines that agree in every held byte are taken as
// in order: past them the order is not known here, and no coder writes
// such a record.
inline bool not_below(const unsigned char* head, std::size_t held, std::uint64_t length, std::size_t count,
                      const unsigned char* rest, std::size_t rest_size) {
    if (stands_for_previous(count, held)) return true;  // the line before again
    // A coder's record: the count is all the lines share, so the first byte tells.
    if (rest_size != 0 && count < held && rest[0] != head[count]) return rest[0] > head[count];
    const std::size_t both = std::min(rest_size, held - count);
    // Byte by byte: the rest may end at the end of the mapping, where a
    // wider compare would read past it.
    std::size_t same = 0;
    while (same < both && rest[same] == head[count + same]) ++same;
    if (same < both) return rest[same] > head[count + same];
    // One is a prefix of the other as far as held: the line is below only
    // when it ends first.
    return rest_size > both || count + rest_size == length;
}

// One pass over the records of `coded`, an entry added at the first past
// each stride; `unsorted`, the 1-based number of the first line below the
// line before it (0 when none is), ends it.
struct index_walk {
    std::span<const unsigned char> coded;
    std::string* entries;
    std::string* keys;
    std::size_t stride;
    void (*release)(const unsigned char* from, std::size_t size) noexcept;  // or null
    std::uint64_t unsorted = 0;
};

// Out of the walk's loop, so that it is not inlined into each instruction
// set's copy: it allocates, and runs once a stride.
[[gnu::noinline]] void add_entry(index_walk& w, std::size_t offset, std::uint64_t lines, std::uint64_t length,
                                 const unsigned char* head) {
    unsigned char e[index_entry_size];
    const std::size_t kept = held_length(length);
    entry_fields f{offset, lines, length, w.keys->size()};
    put_entry(e, f);
    f.check = entry_check(e, {head, kept}, w.coded, offset);
    put_entry(e, f);
    w.entries->append(reinterpret_cast<const char*>(e), sizeof e);
    w.keys->append(reinterpret_cast<const char*>(head), kept);
}

struct index_loop {
    template <class Steps>
    static void loop(index_walk& w) {
        line_store head;
        std::uint64_t length = 0, lines = 0;
        const unsigned char* const data = w.coded.data();
        const unsigned char* const end = data + w.coded.size();
        std::size_t next = w.stride;
        std::size_t released = 0;  // bytes of coded let go
        // The entry for the record at `at`, when it is the first past a
        // stride, then the line it stands for, followed in the head.
        const auto record = [&](const unsigned char* at, const unsigned char* lf) FRONTCODE_INLINE {
            const auto offset = static_cast<std::size_t>(at - data);
            if (w.release != nullptr && offset - released >= released_behind + released_at_once) {
                w.release(data + released, released_at_once);
                released += released_at_once;
            }
            if (offset >= next) {
                add_entry(w, offset, lines, length, head.text);
                next = (offset / w.stride + 1) * w.stride;
            }
            const unsigned char count = at[0];
            const auto rest = static_cast<std::size_t>(lf - at - 1);
            const std::size_t held = held_length(length);
            if (!not_below(head.text, held, length, count, at + 1, rest)) {
                w.unsorted = lines + 1;
                return false;
            }
            if (!stands_for_previous(count, held)) {
                // Padded copies where the input has room past the rest.
                if (static_cast<std::size_t>(end - at - 1) >= rest + isa::slack)
                    keep_head<Steps>(head, held, count, at + 1, rest);
                else
                    follow_head(head.text, count, at + 1, rest);
                length = count + std::uint64_t{rest};
            }
            ++lines;
            return true;
        };
        const unsigned char* last = for_whole_records<Steps>(data, end, record);
        if (w.unsorted == 0 && ends_in_line(static_cast<std::size_t>(end - last))) record(last, end);
    }
};

}  // namespace

std::uint64_t index_parts(std::span<const unsigned char> coded, std::string& entries, std::string& keys,
                          std::size_t stride, void (*release)(const unsigned char* from, std::size_t size) noexcept) {
    index_walk w{coded, &entries, &keys, stride, release};
    isa::entry_for<index_loop, index_walk>(isa::widest())(w);
    return w.unsorted;
}

void index_join(std::span<const unsigned char> coded, file_time time, const std::string& entries,
                const std::string& keys, std::string& index, std::size_t stride) {
    const std::size_t size = coded.size();
    unsigned char h[index_header_size] = {};
    header_fields f{version, static_cast<std::uint32_t>(stride), size,       time.seconds, time.nanoseconds,
                    0,       entries.size() / index_entry_size,  keys.size()};
    put_header(h, f);
    f.check = header_check(h, coded);
    put_header(h, f);
    index.append(reinterpret_cast<const char*>(h), sizeof h);
    index += entries;
    index += keys;
}

std::uint64_t make_index(std::span<const unsigned char> coded, file_time time, std::string& index) {
    std::string entries, keys;
    if (const std::uint64_t unsorted = index_parts(coded, entries, keys); unsorted != 0) return unsorted;
    index_join(coded, time, entries, keys, index);
    return 0;
}

namespace {

struct index_job {
    std::span<const unsigned char> coded;
    std::string* entries;
    std::string* keys;
    void (*release)(const unsigned char* from, std::size_t size) noexcept;
    bool out_of_memory = false;
    std::uint64_t unsorted = 0;

    static void run(void* context) noexcept {
        auto& job = *static_cast<index_job*>(context);
        try {
            job.unsorted = index_parts(job.coded, *job.entries, *job.keys, index_stride, job.release);
        } catch (const std::bad_alloc&) {
            job.out_of_memory = true;
        }
    }
};

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

result make_index(int fd, std::string& index) {
    result r;
    struct stat before, after;
    if (fstat(fd, &before) != 0) return {status::read_error, 0, 0, 0, errno};
    if (!S_ISREG(before.st_mode)) return {status::read_error, 0, 0, 0, ESPIPE};
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(before.st_size, 0));
    if (size > SIZE_MAX) return {status::read_error, 0, 0, 0, EFBIG};
    const mapping file(fd, static_cast<std::size_t>(size));
    if (file.failed()) return {status::read_error, 0, 0, 0, errno};
    std::string entries, keys;
    // The pass lets the pages behind it go (they stay in the page cache),
    // so that memory stays small whatever the file's size.
    index_job job{file.bytes(), &entries, &keys, [](const unsigned char* from, std::size_t n) noexcept {
                      madvise(const_cast<unsigned char*>(from), n,
                              MADV_DONTNEED);  // advice: a failure costs memory only
                  }};
    const std::span<const unsigned char> pages = file.bytes();
    bus_guard guard{{}, pages.data(), pages.data() + pages.size()};
    if (!guarded(guard, &index_job::run, &job)) return {status::read_error, 0, 0, 0, EIO};
    if (job.out_of_memory) throw std::bad_alloc();
    if (job.unsorted != 0) {
        // Lines out of order in a file cut short may be zeros past its end.
        if (cut_short(fd, size)) return {status::read_error, 0, 0, 0, EIO};
        return {status::unsorted, job.unsorted, 0, 0, 0};
    }
    guard = {{}, pages.data(), pages.data() + pages.size()};
    struct join_job {
        std::span<const unsigned char> coded;
        file_time time;
        std::string *entries, *keys, *index;
        bool out_of_memory = false;
        static void run(void* context) noexcept {
            auto& job = *static_cast<join_job*>(context);
            try {
                index_join(job.coded, job.time, *job.entries, *job.keys, *job.index);
            } catch (const std::bad_alloc&) {
                job.out_of_memory = true;
            }
        }
    } join{file.bytes(),
           {before.st_mtim.tv_sec, static_cast<std::uint32_t>(before.st_mtim.tv_nsec)},
           &entries,
           &keys,
           &index};
    if (!guarded(guard, &join_job::run, &join)) return {status::read_error, 0, 0, 0, EIO};
    if (join.out_of_memory) throw std::bad_alloc();
    // Both passes read the mapping: a file cut short may have given zeros
    // past its new end, one written while it was read an index of no
    // state it had.
    if (cut_short(fd, size)) return {status::read_error, 0, 0, 0, EIO};
    if (fstat(fd, &after) != 0) return {status::read_error, 0, 0, 0, errno};
    if (!same_file_state(before, after)) return {status::read_error, 0, 0, 0, EAGAIN};
    return r;
}

}  // namespace frontcode
