// SPDX-License-Identifier: MIT
// Fixed-string searches in packed files and zstd files of a coded stream.
// A packed file is searched through its coded stream, each block checked
// as fc-unpack checks it, or on threads a block a piece: each block's
// search resumes from the head its index keeps. A zstd file is read from
// its start.
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include <frontcode/grep.h>
#include <frontcode/pack.h>

#include "grep_blocks.h"
#include "grep_reading.h"

namespace frontcode {

namespace {

// What a whole search over a source gives, as a packed search's result;
// `damage` is the source's own account of a read error.
packed_grep_result result_of(const grep_result& r, const unpack_result& damage) noexcept {
    packed_grep_result p;
    p.selected = r.selected;
    if (r.code == status::write_error) {
        p.read.code = unpack_status::write_error;
        p.read.error = r.error;
    } else if (r.code != status::done) {
        if (!damage) {
            p.read = damage;
        } else {
            p.read.code = r.error == ENOMEM ? unpack_status::out_of_memory : unpack_status::read_error;
            p.read.error = r.error;
        }
    }
    return p;
}

template <class Source>
grep_result grep_source(Source& from, std::span<const pattern> patterns, grep_options options, sink& out) noexcept {
    const auto read = [&](std::span<unsigned char> into, int& error) { return read_checked(from, into, error); };
    return grep_reading(read, patterns, options, out);
}

// A packed file's blocks searched on threads, each worker with a reader
// and a block buffer of its own.
struct block_search {
    const packed_file& file;
    std::span<const pattern> patterns;
    grep_options options;
    std::vector<std::unique_ptr<block_reader>> readers;
    std::vector<std::vector<unsigned char>> blocks;
    std::vector<unpack_result> damage;  // a block's, where its search failed

    static void search(void* context, std::size_t k, unsigned worker, piece_output& into) noexcept {
        auto& s = *static_cast<block_search*>(context);
        std::vector<unsigned char>& coded = s.blocks[worker];
        if (unpack_result got = s.readers[worker]->read(s.file, k, coded); !got) {
            s.damage[k] = got;
            into.error =
                got.code == unpack_status::read_error || got.code == unpack_status::out_of_memory ? got.error : EBADMSG;
            return;
        }
        // The block's first record continues the line before, of which
        // the index keeps the bytes that record keeps.
        grepper g(s.patterns, s.options);
        if (k != 0) {
            const block_info info = s.file.block(k);
            g.resume(info.key.first(std::min<std::size_t>(info.head, info.key.size())), info.head);
        }
        grep_into(g, {coded.data(), coded.size(), 0}, into);
    }

    static bool write(void* context, std::span<const unsigned char> bytes) noexcept {
        auto& w = *static_cast<std::pair<sink*, int>*>(context);
        w.second = w.first->write(bytes);
        return w.second == 0;
    }
};

// False, with nothing done, when threads do not serve: one thread, a count
// to stop at, too few blocks, or no thread could start.
bool grep_blocks_of(const positioned& in, std::span<const pattern> patterns, grep_options options, sink& out,
                    unsigned threads, packed_grep_result& r) {
    if (threads == 1 || options.max_count != UINT64_MAX) return false;
    packed_file file(in);
    if (const unpack_result opened = file.open(); !opened) {
        r.read = opened;
        return true;
    }
    threads = threads_for(threads, file.coded_bytes());
    const std::uint64_t blocks = file.blocks();
    if (blocks < 2 || threads < 2) return false;
    threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, blocks));
    block_search s{file, patterns, options, {}, {}, std::vector<unpack_result>(blocks)};
    for (unsigned t = 0; t < threads; ++t) s.readers.push_back(std::make_unique<block_reader>());
    s.blocks.resize(threads);
    std::pair<sink*, int> to{&out, 0};
    grep_result found;
    std::size_t failed = 0;
    if (!search_in_order(blocks, threads, {&block_search::search, &s}, &block_search::write, &to, found, failed))
        return false;
    r.selected = found.selected;
    if (to.second != 0) {
        r.read.code = unpack_status::write_error;
        r.read.error = to.second;
    } else if (found.code != status::done) {
        r.read = s.damage[failed];
        if (r.read) {
            r.read.code = found.error == ENOMEM ? unpack_status::out_of_memory : unpack_status::read_error;
            r.read.error = found.error;
        }
        r.read.blocks = blocks;
    }
    return true;
}

}  // namespace

packed_grep_result grep_packed(const positioned& in, std::span<const pattern> patterns, grep_options options, sink& out,
                               unsigned threads) noexcept try {
    packed_grep_result r;
    if (grep_blocks_of(in, patterns, options, out, threads, r)) return r;
    packed_source from(in);
    const grep_result found = grep_source(from, patterns, options, out);
    return result_of(found, from.result());
} catch (const std::bad_alloc&) {
    packed_grep_result r;
    r.read.code = unpack_status::out_of_memory;
    r.read.error = ENOMEM;
    return r;
}

packed_grep_result grep_zstd(int fd, std::span<const pattern> patterns, grep_options options, sink& out) noexcept {
    zstd_source from(fd);
    const grep_result found = grep_source(from, patterns, options, out);
    unpack_result damage;
    if (from.damaged()) {
        damage.code = unpack_status::damaged;
        damage.where = damage_at::stream;
    }
    return result_of(found, damage);
}

}  // namespace frontcode
