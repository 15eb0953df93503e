// SPDX-License-Identifier: MIT
// The packed file's reader: the start, seek table, footer and index checked
// when it is opened, each block checked as it is read, and the whole file
// written or checked on threads in order.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader's fields
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <xxhash.h>
#include <zstd.h>

#include <frontcode/pack.h>

#include "ordered_pool.h"
#include "pack_format.h"
#include "pack_records.h"
#include "pack_results.h"

namespace frontcode {

namespace fmt = pack_format;

fd_positioned::fd_positioned(int fd, int& error) noexcept : fd_(fd) {
    error = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = errno;
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        error = ESPIPE;
        return;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

int fd_positioned::read_at(std::uint64_t offset, std::span<unsigned char> into) const noexcept {
    while (!into.empty()) {
        const ssize_t n = pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;  // the file ended before what its size said
        into = into.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

int memory_positioned::read_at(std::uint64_t offset, std::span<unsigned char> into) const noexcept {
    if (offset > bytes_.size() || into.size() > bytes_.size() - offset) return EIO;
    if (!into.empty()) std::memcpy(into.data(), bytes_.data() + offset, into.size());
    return 0;
}

namespace {

bool starts_packed(std::span<const unsigned char> first) noexcept {
    return first.size() >= 4 && fmt::get32(first.data()) == fmt::start_magic;
}

}  // namespace

file_kind kind_of(std::span<const unsigned char> first, std::span<const unsigned char> last) noexcept {
    if (first.empty() || first[0] == 0) return file_kind::coded;  // a coded stream starts with a count of 0
    const bool end_packed = last.size() >= 4 && fmt::get32(last.data() + last.size() - 4) == fmt::seekable_magic;
    if (starts_packed(first) || end_packed) return file_kind::packed;
    if (first.size() >= 4 &&
        (fmt::get32(first.data()) == fmt::zstd_magic || fmt::skippable_magic(fmt::get32(first.data()))))
        return file_kind::zstd;
    return file_kind::coded;
}

file_kind kind_of(const positioned& in, int& error) noexcept {
    unsigned char first[16], last[16];
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), sizeof first));
    error = in.read_at(0, std::span(first, n));
    if (error == 0) error = in.read_at(in.size() - n, std::span(last, n));
    if (error != 0) return file_kind::coded;
    return kind_of(std::span(first, n), std::span(last, n));
}

struct packed_file::state {
    fmt::footer footer;
    std::vector<fmt::entry> entries;
    bool opened = false;
};

packed_file::packed_file(const positioned& in) noexcept : in_(in) {}
packed_file::~packed_file() = default;

namespace {

using pack_detail::damage;
using pack_detail::out_of_memory;
using pack_detail::read_failed;

}  // namespace

unpack_result packed_file::open() noexcept try {
    s_ = std::make_unique<state>();
    const std::uint64_t size = in_.size();
    unsigned char start[fmt::start_size] = {};
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof start));
    if (const int error = in_.read_at(0, std::span(start, first)); error != 0) return read_failed(error);
    if (first < 4 || fmt::get32(start) != fmt::start_magic) {
        unpack_result r = damage(damage_at::start);
        if (first == 0 || start[0] == 0 || (first >= 4 && fmt::get32(start) == fmt::zstd_magic))
            r.code = unpack_status::not_packed;
        return r;
    }
    if (first < sizeof start || !fmt::start_holds(start)) return damage(damage_at::start);

    // The seek table, from the end.
    constexpr std::uint64_t least = fmt::start_size + fmt::frame_header + fmt::footer_size;
    if (size < least + fmt::seek_table_size(3)) return damage(damage_at::seek_table);
    unsigned char tail[fmt::seek_footer];
    if (const int error = in_.read_at(size - sizeof tail, tail); error != 0) return read_failed(error);
    const std::uint64_t frames = fmt::get32(tail);
    if (fmt::get32(tail + 5) != fmt::seekable_magic || tail[4] != 0 || frames < 3 || frames > fmt::max_frames ||
        fmt::seek_table_size(frames) > size - least)
        return damage(damage_at::seek_table);
    const std::uint64_t blocks = frames - 3;
    std::vector<unsigned char> table(fmt::seek_table_size(frames));
    const std::uint64_t table_offset = size - table.size();
    if (const int error = in_.read_at(table_offset, table); error != 0) return read_failed(error);
    if (fmt::get32(table.data()) != fmt::seek_table_magic ||
        fmt::get32(table.data() + 4) != table.size() - fmt::frame_header)
        return damage(damage_at::seek_table);

    // The footer, before it.
    unsigned char footer[fmt::footer_size];
    const std::uint64_t footer_offset = table_offset - fmt::footer_size;
    if (const int error = in_.read_at(footer_offset, footer); error != 0) return read_failed(error);
    fmt::footer& f = s_->footer;
    if (!fmt::get_footer(footer, f)) return damage(damage_at::footer);
    if (f.blocks != blocks || f.index_offset < fmt::start_size || f.index_offset > footer_offset - fmt::frame_header)
        return damage(damage_at::footer, f.blocks);

    // The index, and every entry against the others and the footer.
    std::vector<unsigned char> index(static_cast<std::size_t>(footer_offset - f.index_offset));
    if (const int error = in_.read_at(f.index_offset, index); error != 0) return read_failed(error);
    if (fmt::get32(index.data()) != fmt::index_magic ||
        fmt::get32(index.data() + 4) != index.size() - fmt::frame_header ||
        XXH3_64bits(index.data(), index.size()) != f.index_check)
        return damage(damage_at::index, blocks);
    std::vector<fmt::entry>& entries = s_->entries;
    if (blocks > (index.size() - fmt::frame_header) / fmt::entry_fixed) return damage(damage_at::index, blocks);
    entries.resize(static_cast<std::size_t>(blocks));
    std::span<const unsigned char> rest = std::span(index).subspan(fmt::frame_header);
    std::uint64_t frame_at = fmt::start_size, coded_at = 0, lines_at = 0;
    for (std::uint64_t b = 0; b < blocks; ++b) {
        fmt::entry& e = entries[static_cast<std::size_t>(b)];
        const std::size_t n = fmt::get_entry(rest, e);
        if (n == 0 || e.frame_offset != frame_at || e.coded_offset != coded_at || (b == 0 && e.lines_before != 0) ||
            (b > 0 && e.lines_before <= entries[static_cast<std::size_t>(b) - 1].lines_before) || e.coded_size == 0 ||
            e.coded_size > fmt::max_block || e.frame_size == 0 || e.head > e.key_size || (b == 0 && e.head != 0))
            return damage(damage_at::index, blocks);
        rest = rest.subspan(n);
        frame_at += e.frame_size;
        coded_at += e.coded_size;
        lines_at = e.lines_before;
    }
    if (!rest.empty() || frame_at != f.index_offset || coded_at != f.coded_bytes ||
        (blocks == 0 ? f.lines != 0 : f.lines <= lines_at && !fmt::holds_no_line(f)))
        return damage(damage_at::index, blocks);

    // The seek table must be what the index gives, byte for byte.
    std::vector<unsigned char> expected(table.size());
    fmt::put_seek_table(expected.data(), blocks, index.size(), [&](std::uint64_t b) {
        const fmt::entry& e = entries[static_cast<std::size_t>(b)];
        return std::pair{e.frame_size, e.coded_size};
    });
    if (table != expected) return damage(damage_at::seek_table, blocks);
    s_->opened = true;
    unpack_result r;
    r.blocks = blocks;
    return r;
} catch (const std::bad_alloc&) {
    return out_of_memory();
}

std::uint64_t packed_file::blocks() const noexcept { return s_->footer.blocks; }
std::uint64_t packed_file::lines() const noexcept { return s_->footer.lines; }
std::uint64_t packed_file::coded_bytes() const noexcept { return s_->footer.coded_bytes; }
std::uint64_t packed_file::stream_check() const noexcept { return s_->footer.stream_check; }

block_info packed_file::block(std::uint64_t i) const noexcept {
    const fmt::entry& e = s_->entries[static_cast<std::size_t>(i)];
    return {e.frame_offset, e.coded_offset, e.lines_before, e.frame_size, e.coded_size, e.head, e.key_bytes()};
}

std::uint64_t packed_file::block_for(std::span<const unsigned char> prefix) const noexcept {
    // Keys are the first lines cut to 255 bytes, so in order as the lines
    // are; the matches start after the last block whose key is below the
    // prefix, or in it.
    const auto& entries = s_->entries;
    const auto below = std::partition_point(entries.begin(), entries.end(), [&](const fmt::entry& e) {
        return std::lexicographical_compare(e.key, e.key + e.key_size, prefix.begin(), prefix.end());
    });
    const std::size_t n = static_cast<std::size_t>(below - entries.begin());
    return n == 0 ? 0 : n - 1;
}

struct block_reader::state {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::vector<unsigned char> frame, piece;
    ~state() { ZSTD_freeDCtx(dctx); }
};

block_reader::block_reader() noexcept {
    try {
        s_ = std::make_unique<state>();
    } catch (const std::bad_alloc&) {}
}
block_reader::~block_reader() = default;

namespace {

// Checks the records of block `e` (continuing from its head), ending
// where `next` begins, or at the stream's end.
bool records_hold(std::span<const unsigned char> coded, const fmt::entry& e, const fmt::entry* next,
                  std::uint64_t lines_after) {
    if (coded.empty() || coded[0] != e.head) return false;
    pack_detail::line_before line;
    std::memcpy(line.head.text, e.key, e.head);
    line.head.size = line.length = e.head;
    pack_detail::key_bytes first;
    std::uint64_t lines = 0;
    bool unended = false;
    if (!pack_detail::block_records(coded, line, first, lines, unended)) return false;
    if (unended && next != nullptr) return false;  // only the stream's last line may lack its line feed
    if (lines != lines_after - e.lines_before || first.size != e.key_size ||
        std::memcmp(first.bytes, e.key, e.key_size) != 0)
        return false;
    return next == nullptr || (next->head <= line.length && std::memcmp(line.head.text, next->key, next->head) == 0);
}

}  // namespace

// Reads block i's frame into the reader's buffer and checks it against
// its entry and zstd's frame header.
unpack_result block_reader::frame_of(const packed_file& file, std::uint64_t i) noexcept {
    unpack_result r;
    if (!s_ || s_->dctx == nullptr) return out_of_memory();
    const auto& entries = file.s_->entries;
    const fmt::entry& e = entries[static_cast<std::size_t>(i)];
    const std::uint64_t blocks = entries.size();
    s_->frame.resize(e.frame_size);
    if (const int error = file.in_.read_at(e.frame_offset, s_->frame); error != 0) return read_failed(error);
    const unsigned char* frame = s_->frame.data();
    ZSTD_frameHeader header;
    if (XXH3_64bits_withSeed(frame, e.frame_size, i) != e.check || fmt::get32(frame) != fmt::zstd_magic ||
        ZSTD_getFrameHeader(&header, frame, e.frame_size) != 0 || header.frameType != ZSTD_frame ||
        !header.checksumFlag ||
        (header.frameContentSize != e.coded_size && header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN) ||
        ZSTD_findFrameCompressedSize(frame, e.frame_size) != e.frame_size)
        return damage(damage_at::block, blocks, i);
    r.blocks = blocks;
    return r;
}

unpack_result block_reader::read(const packed_file& file, std::uint64_t i, std::vector<unsigned char>& out) noexcept
    try {
    unpack_result r = frame_of(file, i);
    if (!r) return r;
    const auto& entries = file.s_->entries;
    const fmt::entry& e = entries[static_cast<std::size_t>(i)];
    const std::uint64_t blocks = entries.size();
    const unsigned char* frame = s_->frame.data();
    out.resize(e.coded_size);
    const std::size_t n = ZSTD_decompressDCtx(s_->dctx, out.data(), out.size(), frame, e.frame_size);
    const fmt::entry* next = i + 1 < blocks ? &entries[static_cast<std::size_t>(i) + 1] : nullptr;
    if (ZSTD_isError(n) || n != e.coded_size ||
        !records_hold(out, e, next, next != nullptr ? next->lines_before : file.lines()))
        return damage(damage_at::block, blocks, i);
    return r;
} catch (const std::bad_alloc&) {
    return out_of_memory();
}

unpack_result block_reader::stream(const packed_file& file, std::uint64_t i,
                                   bool (*take)(void* context, std::span<const unsigned char> piece),
                                   void* context) noexcept try {
    unpack_result r = frame_of(file, i);
    if (!r) return r;
    const fmt::entry& e = file.s_->entries[static_cast<std::size_t>(i)];
    constexpr std::size_t piece_size = std::size_t{64} << 10;
    s_->piece.resize(piece_size);
    ZSTD_DCtx_reset(s_->dctx, ZSTD_reset_session_only);
    ZSTD_inBuffer in{s_->frame.data(), s_->frame.size(), 0};
    std::uint64_t decoded = 0;
    for (;;) {
        ZSTD_outBuffer out{s_->piece.data(), s_->piece.size(), 0};
        const std::size_t left = ZSTD_decompressStream(s_->dctx, &out, &in);
        decoded += out.pos;
        if (ZSTD_isError(left) || decoded > e.coded_size || (left != 0 && in.pos == in.size && out.pos < out.size))
            return damage(damage_at::block, r.blocks, i);
        if (out.pos != 0 && !take(context, {s_->piece.data(), out.pos})) return r;
        if (left == 0) break;  // the frame's end, its checksum checked
    }
    if (decoded != e.coded_size || in.pos != in.size) return damage(damage_at::block, r.blocks, i);
    return r;
} catch (const std::bad_alloc&) {
    return out_of_memory();
}

namespace {

struct unpack_job {
    std::uint64_t block = 0;
    std::vector<unsigned char> coded;
    unpack_result result;
};

struct unpack_work {
    const packed_file* file;
    std::vector<block_reader>* readers;
    void operator()(unpack_job& job, unsigned worker) const {
        job.result = (*readers)[worker].read(*file, job.block, job.coded);
    }
};

}  // namespace

unpack_result unpack(const positioned& in, sink* out, unsigned threads) {
    packed_file file(in);
    unpack_result r = file.open();
    if (!r) return r;
    const std::uint64_t blocks = file.blocks();
    XXH3_state_t* stream = XXH3_createState();
    if (stream == nullptr) return out_of_memory();
    XXH3_64bits_reset(stream);
    struct freer {
        XXH3_state_t* s;
        ~freer() { XXH3_freeState(s); }
    } free_stream{stream};

    // Takes a checked block: into the stream's check, and out.
    auto take = [&](unpack_job& job) {
        if (!job.result) return false;
        XXH3_64bits_update(stream, job.coded.data(), job.coded.size());
        if (out != nullptr) {
            if (const int error = out->write(job.coded); error != 0) {
                r.code = unpack_status::write_error;
                r.error = error;
                return false;
            }
            r.written += job.coded.size();
        }
        return true;
    };
    // A block that failed its checks, or the sink.
    auto failure = [&](unpack_result failed) {
        if (!failed) return failed;
        return r;
    };
    try {
        threads = static_cast<unsigned>(
            std::min<std::uint64_t>(pack_detail::threads_for(threads), std::max<std::uint64_t>(blocks, 1)));
        std::vector<block_reader> readers(threads);
        if (threads == 1) {
            unpack_job job;
            for (std::uint64_t b = 0; b < blocks; ++b) {
                job.block = b;
                job.result = readers[0].read(file, b, job.coded);
                if (!take(job)) return failure(job.result);
            }
        } else {
            pack_detail::ordered_pool<unpack_job, unpack_work> pool(threads, threads + threads / 2 + 1,
                                                                    unpack_work{&file, &readers});
            for (std::uint64_t b = 0; b < blocks; ++b) {
                while (pool.full()) {
                    unpack_job& job = pool.oldest();
                    const bool ok = take(job);
                    const unpack_result failed = job.result;
                    pool.done_with();
                    if (!ok) return failure(failed);
                }
                unpack_job& job = pool.next();
                job.block = b;
                pool.give();
            }
            while (!pool.empty()) {
                unpack_job& job = pool.oldest();
                const bool ok = take(job);
                const unpack_result failed = job.result;
                pool.done_with();
                if (!ok) return failure(failed);
            }
        }
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    } catch (const std::system_error& e) {
        r.code = unpack_status::out_of_memory;
        r.error = e.code().value() != 0 ? e.code().value() : EAGAIN;
        return r;
    }
    if (XXH3_64bits_digest(stream) != file.stream_check()) return damage(damage_at::stream, blocks);
    r.blocks = blocks;
    return r;
}

}  // namespace frontcode
