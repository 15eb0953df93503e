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
#include "look_index.h"
#include "look_records.h"
#include "mapped.h"
#include "reads.h"
#include "records.h"

namespace frontcode {

using namespace index_format;

void index_parts(std::span<const unsigned char> coded, std::string& entries, std::string& keys, std::size_t stride) {
    constexpr std::size_t step = 16;  // a short rest is one copy of this many bytes
    unsigned char head[store_capacity + step];
    std::uint64_t length = 0, lines = 0;
    const unsigned char* const data = coded.data();
    const unsigned char* const end = data + coded.size();
    std::size_t next = stride;
    // The entry for the record at `at`, when it is the first past a stride,
    // then the line it stands for, followed in the head.
    const auto record = [&](const unsigned char* at, const unsigned char* lf) {
        const auto offset = static_cast<std::size_t>(at - data);
        if (offset >= next) {
            unsigned char e[index_entry_size];
            const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(length, store_capacity));
            put64(e, offset);
            put64(e + 8, lines);
            put64(e + 16, length);
            put64(e + 24, keys.size());
            put64(e + 32, entry_check(e, {head, kept}, coded, offset));
            entries.append(reinterpret_cast<const char*>(e), sizeof e);
            keys.append(reinterpret_cast<const char*>(head), kept);
            next = (offset / stride + 1) * stride;
        }
        const unsigned char count = at[0];
        const auto rest = static_cast<std::size_t>(lf - at - 1);
        if (!stands_for_previous(count, static_cast<std::size_t>(std::min<std::uint64_t>(length, store_capacity)))) {
            // Bytes copied past the line's end are never read.
            const std::size_t n = std::min(rest, store_capacity - count);
            if (n <= step && end - at > static_cast<std::ptrdiff_t>(step))
                std::memcpy(head + count, at + 1, step);
            else
                std::memcpy(head + count, at + 1, n);
            length = count + std::uint64_t{rest};
        }
        ++lines;
        return true;
    };
    const unsigned char* last = look_records::for_whole_records(data, end, record);
    // A last record without its line feed is a line; a count alone is none.
    if (end - last >= 2) record(last, end);
}

void index_join(std::span<const unsigned char> coded, file_time time, const std::string& entries,
                const std::string& keys, std::string& index, std::size_t stride) {
    const std::size_t size = coded.size();
    unsigned char h[index_header_size] = {};
    std::memcpy(h, magic, sizeof magic);
    put32(h + 8, version);
    put32(h + 12, static_cast<std::uint32_t>(stride));
    put64(h + 16, size);
    put64(h + 24, static_cast<std::uint64_t>(time.seconds));
    put32(h + 32, time.nanoseconds);
    put64(h + 40, entries.size() / index_entry_size);
    put64(h + 48, keys.size());
    put64(h + 56, header_check(h, coded));
    index.append(reinterpret_cast<const char*>(h), sizeof h);
    index += entries;
    index += keys;
}

void make_index(std::span<const unsigned char> coded, file_time time, std::string& index) {
    std::string entries, keys;
    index_parts(coded, entries, keys);
    index_join(coded, time, entries, keys, index);
}

namespace {

struct index_job {
    std::span<const unsigned char> coded;
    std::string* entries;
    std::string* keys;
    bool out_of_memory = false;

    static void run(void* context) noexcept {
        auto& job = *static_cast<index_job*>(context);
        try {
            index_parts(job.coded, *job.entries, *job.keys);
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
    index_job job{file.bytes(), &entries, &keys};
    const std::span<const unsigned char> pages = file.bytes();
    bus_guard guard{{}, pages.data(), pages.data() + pages.size()};
    if (!guarded(guard, &index_job::run, &job)) return {status::read_error, 0, 0, 0, EIO};
    if (job.out_of_memory) throw std::bad_alloc();
    guard = {{}, pages.data(), pages.data() + pages.size()};
    struct join_job {
        std::span<const unsigned char> coded;
        file_time time;
        std::string* entries, *keys, *index;
        bool out_of_memory = false;
        static void run(void* context) noexcept {
            auto& job = *static_cast<join_job*>(context);
            try {
                index_join(job.coded, job.time, *job.entries, *job.keys, *job.index);
            } catch (const std::bad_alloc&) {
                job.out_of_memory = true;
            }
        }
    } join{file.bytes(), {before.st_mtim.tv_sec, static_cast<std::uint32_t>(before.st_mtim.tv_nsec)}, &entries, &keys,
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
