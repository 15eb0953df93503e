// SPDX-License-Identifier: MIT
// Making the index of a coded file: one pass that follows each line's first
// bytes as the decoder does, and an entry at the first record of every
// index_stride bytes.
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

// What the pass makes goes to an index_out: the entries and keys in order,
// then the header, once all are made.
class index_out {
public:
    std::uint64_t entries = 0, keys = 0;  // made so far (key bytes)
    int error = 0;                        // of a failure
    // False on a failure that ends the pass.
    virtual bool add(const unsigned char (&entry)[index_entry_size], std::span<const unsigned char> key) = 0;
    virtual bool finish(const unsigned char (&header)[index_header_size]) = 0;

protected:
    ~index_out() = default;
};

// One pass over the records of `coded`, an entry added at the first past
// each stride; `unsorted`, the 1-based number of the first line below the
// line before it (0 when none is), ends it, as does a failure of `out`.
struct index_walk {
    std::span<const unsigned char> coded;
    index_out* out;
    std::size_t stride;
    void (*release)(const unsigned char* from, std::size_t size) noexcept;  // or null
    std::uint64_t unsorted = 0;
    bool failed = false;
};

// Out of the walk's loop, so that it is not inlined into each instruction
// set's copy: it writes or allocates, and runs once a stride.
[[gnu::noinline]] bool add_entry(index_walk& w, std::size_t offset, std::uint64_t lines, std::uint64_t length,
                                 const unsigned char* head) {
    unsigned char e[index_entry_size];
    const std::size_t kept = held_length(length);
    entry_fields f{offset, lines, length, w.out->keys};
    put_entry(e, f);
    f.check = entry_check(e, {head, kept}, w.coded, offset);
    put_entry(e, f);
    if (!w.out->add(e, {head, kept})) return false;
    ++w.out->entries;
    w.out->keys += kept;
    return true;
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
                if (!add_entry(w, offset, lines, length, head.text)) {
                    w.failed = true;
                    return false;
                }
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
        if (w.unsorted == 0 && !w.failed && ends_in_line(static_cast<std::size_t>(end - last))) record(last, end);
    }
};

std::uint64_t walk(std::span<const unsigned char> coded, index_out& out, std::size_t stride,
                   void (*release)(const unsigned char* from, std::size_t size) noexcept, bool& failed) {
    index_walk w{coded, &out, stride, release};
    isa::entry_for<index_loop, index_walk>(isa::widest())(w);
    failed = w.failed;
    return w.unsorted;
}

// Into strings: the parts, and at the end the index joined (unless null).
class string_out final : public index_out {
public:
    string_out(std::string& entry_bytes, std::string& key_bytes, std::string* index) noexcept
        : entries_(entry_bytes), keys_(key_bytes), index_(index) {}
    bool add(const unsigned char (&entry)[index_entry_size], std::span<const unsigned char> key) override {
        entries_.append(reinterpret_cast<const char*>(entry), sizeof entry);
        keys_.append(reinterpret_cast<const char*>(key.data()), key.size());
        return true;
    }
    bool finish(const unsigned char (&header)[index_header_size]) override {
        assert(index_ != nullptr);
        index_->append(reinterpret_cast<const char*>(header), sizeof header);
        *index_ += entries_;
        *index_ += keys_;
        return true;
    }

private:
    std::string &entries_, &keys_;
    std::string* index_;
};

// The most entries a coded stream of `size` bytes gets: the k-th is at or
// past k strides (from 1), and before its end.
constexpr std::uint64_t most_entries(std::uint64_t size, std::size_t stride) noexcept {
    return size == 0 ? 0 : (size - 1) / stride;
}

// Into a file, each part at its place as it is made, through two fixed
// buffers, so that memory stays the same whatever the index's size: the
// entries just past the header, the keys past the most entries the file
// can get (moved down at the end when it gets fewer, as only a file of
// lines longer than a stride does), the header last.
class file_out final : public index_out {
public:
    static constexpr std::size_t entries_at_once = 4096;  // 160 KiB
    static constexpr std::size_t keys_at_once = std::size_t{256} << 10;
    static_assert(keys_at_once >= store_capacity, "a key fits the buffer whole");

    file_out(int fd, std::uint64_t size)
        : fd_(fd),
          most_(most_entries(size, index_stride)),
          keys_from_(index_header_size + most_ * index_entry_size),
          buffer_(new unsigned char[entries_at_once * index_entry_size + keys_at_once]) {}

    bool add(const unsigned char (&entry)[index_entry_size], std::span<const unsigned char> key) noexcept override {
        assert(entries < most_);
        if (entries_held_ == entries_at_once && !put_entries()) return false;
        std::memcpy(entry_buffer() + entries_held_ * index_entry_size, entry, sizeof entry);
        ++entries_held_;
        if (keys_held_ + key.size() > keys_at_once && !put_keys()) return false;
        std::memcpy(key_buffer() + keys_held_, key.data(), key.size());
        keys_held_ += key.size();
        return true;
    }
    bool finish(const unsigned char (&header)[index_header_size]) noexcept override {
        if (!put_entries() || !put_keys()) return false;
        const std::uint64_t keys_at = index_header_size + entries * index_entry_size;
        if (keys_at != keys_from_ && !move_keys(keys_at)) return false;
        if (ftruncate(fd_, static_cast<off_t>(keys_at + keys)) != 0) {
            error = errno;
            return false;
        }
        return put({header, sizeof header}, 0);
    }

private:
    unsigned char* entry_buffer() noexcept { return buffer_.get(); }
    unsigned char* key_buffer() noexcept { return buffer_.get() + entries_at_once * index_entry_size; }
    bool put(std::span<const unsigned char> bytes, std::uint64_t at) noexcept {
        error = write_fully_at(fd_, bytes, at);
        return error == 0;
    }
    bool put_entries() noexcept {
        const std::uint64_t at = index_header_size + entries_put_ * index_entry_size;
        if (!put({entry_buffer(), entries_held_ * index_entry_size}, at)) return false;
        entries_put_ += entries_held_;
        entries_held_ = 0;
        return true;
    }
    bool put_keys() noexcept {
        if (!put({key_buffer(), keys_held_}, keys_from_ + keys_put_)) return false;
        keys_put_ += keys_held_;
        keys_held_ = 0;
        return true;
    }
    // From the front, a buffer at a time: each piece is read before the
    // piece written below it can reach it.
    bool move_keys(std::uint64_t to) noexcept {
        assert(to < keys_from_);
        for (std::uint64_t done = 0; done < keys;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(keys_at_once, keys - done));
            if (read_fully_at(fd_, {key_buffer(), n}, keys_from_ + done, error) != n) {
                if (error == 0) error = EIO;
                return false;
            }
            if (!put({key_buffer(), n}, to + done)) return false;
            done += n;
        }
        return true;
    }

    int fd_;
    std::uint64_t most_, keys_from_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t entries_held_ = 0, keys_held_ = 0;  // in the buffers
    std::uint64_t entries_put_ = 0, keys_put_ = 0;  // in the file
};

void put_header(std::span<const unsigned char> coded, file_time time, std::uint64_t entries, std::uint64_t keys,
                std::size_t stride, unsigned char (&h)[index_header_size]) noexcept {
    std::fill(std::begin(h), std::end(h), 0);
    header_fields f{
        version, static_cast<std::uint32_t>(stride), coded.size(), time.seconds, time.nanoseconds, 0, entries, keys};
    put_header(h, f);
    f.check = header_check(h, coded);
    put_header(h, f);
}

}  // namespace

std::uint64_t index_parts(std::span<const unsigned char> coded, std::string& entries, std::string& keys,
                          std::size_t stride, void (*release)(const unsigned char* from, std::size_t size) noexcept) {
    string_out out(entries, keys, nullptr);
    bool failed = false;
    return walk(coded, out, stride, release, failed);
}

void index_join(std::span<const unsigned char> coded, file_time time, const std::string& entries,
                const std::string& keys, std::string& index, std::size_t stride) {
    unsigned char h[index_header_size];
    put_header(coded, time, entries.size() / index_entry_size, keys.size(), stride, h);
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

// The pass over a mapped file, under a guard, as a fault may cut it short.
struct index_job {
    std::span<const unsigned char> coded;
    index_out* out;
    void (*release)(const unsigned char* from, std::size_t size) noexcept;
    bool out_of_memory = false, failed = false;
    std::uint64_t unsorted = 0;

    static void run(void* context) noexcept {
        auto& job = *static_cast<index_job*>(context);
        try {
            job.unsorted = walk(job.coded, *job.out, index_stride, job.release, job.failed);
        } catch (const std::bad_alloc&) {
            job.out_of_memory = true;
        }
    }
};

// The header, which reads the file's ends: guarded as well.
struct header_job {
    std::span<const unsigned char> coded;
    file_time time;
    const index_out* out;
    unsigned char header[index_header_size];

    static void run(void* context) noexcept {
        auto& job = *static_cast<header_job*>(context);
        put_header(job.coded, job.time, job.out->entries, job.out->keys, index_stride, job.header);
    }
};

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The index of the file at fd into an Out made by make_out(the file's size).
template <class Out, class Make>
result index_file(int fd, Make make_out) {
    struct stat before, after;
    if (fstat(fd, &before) != 0) return {status::read_error, 0, 0, 0, errno};
    if (!S_ISREG(before.st_mode)) return {status::read_error, 0, 0, 0, ESPIPE};
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(before.st_size, 0));
    if (size > SIZE_MAX) return {status::read_error, 0, 0, 0, EFBIG};
    const mapping file(fd, static_cast<std::size_t>(size));
    if (file.failed()) return {status::read_error, 0, 0, 0, errno};
    Out out = make_out(size);
    // The pass lets the pages behind it go (they stay in the page cache),
    // so that memory stays small whatever the file's size.
    index_job job{file.bytes(), &out, [](const unsigned char* from, std::size_t n) noexcept {
                      madvise(const_cast<unsigned char*>(from), n,
                              MADV_DONTNEED);  // advice: a failure costs memory only
                  }};
    const std::span<const unsigned char> pages = file.bytes();
    bus_guard guard{{}, pages.data(), pages.data() + pages.size()};
    if (!guarded(guard, &index_job::run, &job)) return {status::read_error, 0, 0, 0, EIO};
    if (job.out_of_memory) return {status::out_of_memory, 0, 0, 0, ENOMEM};
    if (job.failed) return {status::write_error, 0, 0, 0, out.error};
    if (job.unsorted != 0) {
        // Lines out of order in a file cut short may be zeros past its end.
        if (cut_short(fd, size)) return {status::read_error, 0, 0, 0, EIO};
        return {status::unsorted, job.unsorted, 0, 0, 0};
    }
    header_job header{
        file.bytes(), {before.st_mtim.tv_sec, static_cast<std::uint32_t>(before.st_mtim.tv_nsec)}, &out, {}};
    guard = {{}, pages.data(), pages.data() + pages.size()};
    if (!guarded(guard, &header_job::run, &header)) return {status::read_error, 0, 0, 0, EIO};
    if (!out.finish(header.header)) return {status::write_error, 0, 0, 0, out.error};
    // Both passes read the mapping: a file cut short may have given zeros
    // past its new end, one written while it was read an index of no
    // state it had.
    if (cut_short(fd, size)) return {status::read_error, 0, 0, 0, EIO};
    if (fstat(fd, &after) != 0) return {status::read_error, 0, 0, 0, errno};
    if (!same_file_state(before, after)) return {status::read_error, 0, 0, 0, EAGAIN};
    return {};
}

}  // namespace

result make_index(int fd, std::string& index) try {
    std::string entries, keys;
    return index_file<string_out>(fd, [&](std::uint64_t) { return string_out(entries, keys, &index); });
} catch (const std::bad_alloc&) {
    return {status::out_of_memory, 0, 0, 0, ENOMEM};
}

result make_index(int fd, int index_fd) try {
    return index_file<file_out>(fd, [&](std::uint64_t size) { return file_out(index_fd, size); });
} catch (const std::bad_alloc&) {
    return {status::out_of_memory, 0, 0, 0, ENOMEM};
}

}  // namespace frontcode
