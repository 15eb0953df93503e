// SPDX-License-Identifier: MIT
// The packed file's writer: cuts the coded stream into blocks at record
// ends, checking every count, compresses the blocks on threads, and writes
// them in order, then the index, the footer and the seek table.
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include <xxhash.h>
#include <zstd.h>

#include <frontcode/pack.h>

#include "ordered_pool.h"
#include "pack_format.h"
#include "pack_records.h"

namespace frontcode {

namespace fmt = pack_format;

std::size_t default_block_size(int level) noexcept {
    return level >= fmt::high_level ? fmt::default_block_high : fmt::default_block;
}

namespace {

// The size of the blocks after the first, from the first's coded and frame
// sizes (see pack_format.h); a multiple of 4 KiB.
std::size_t grown_block_size(int level, std::size_t coded, std::size_t frame) noexcept {
    const std::size_t base = default_block_size(level);
    if (frame == 0 || coded < base) return base;
    const double reference = level >= fmt::high_level ? fmt::reference_ratio_high : fmt::reference_ratio;
    const double gain = static_cast<double>(coded) / static_cast<double>(frame) / reference;
    const double grown = static_cast<double>(base) * gain * gain * gain;
    if (!(grown > static_cast<double>(base))) return base;
    if (grown >= static_cast<double>(fmt::max_grown_block)) return fmt::max_grown_block;
    return static_cast<std::size_t>(grown) / fmt::min_block * fmt::min_block;
}

}  // namespace

namespace {

struct compress_job {
    std::vector<unsigned char> coded, frame;
    pack_format::entry entry;
    std::uint64_t number = 0;
    std::uint64_t check = 0;
    bool failed = false;
};

// Readies `cctx` for a new frame at `level` with its content checksum.
bool frame_at(ZSTD_CCtx* cctx, int level) {
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    return !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1));
}

// A zstd frame of `job.coded` with its content checksum, at `level`.
void compress(ZSTD_CCtx* cctx, int level, compress_job& job) {
    job.failed = true;
    if (cctx == nullptr || !frame_at(cctx, level)) return;
    const std::size_t bound = ZSTD_compressBound(job.coded.size());
    if (job.frame.size() < bound) job.frame.resize(bound);
    const std::size_t n = ZSTD_compress2(cctx, job.frame.data(), job.frame.size(), job.coded.data(), job.coded.size());
    if (ZSTD_isError(n)) return;
    job.frame.resize(n);
    job.check = XXH3_64bits_withSeed(job.frame.data(), n, job.number);
    job.failed = false;
}

struct cctx_free {
    void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};
using cctx_ptr = std::unique_ptr<ZSTD_CCtx, cctx_free>;

struct compress_work {
    std::vector<cctx_ptr>* contexts;
    int level;
    void operator()(compress_job& job, unsigned worker) const { compress((*contexts)[worker].get(), level, job); }
};

}  // namespace

struct packer::state {
    sink& out;
    int level;
    std::size_t block_size;
    bool grows;  // no size asked for: the first block decides the rest's
    unsigned threads;
    pack_result result;
    bool started = false, finished = false;

    // The line before, and the record under way.
    pack_detail::line_before line;
    const isa::instruction_set set = isa::widest();
    bool in_record = false;
    unsigned record_count = 0;      // the record under way's count
    std::uint64_t record_size = 0;  // its bytes so far, its count included

    // The block being gathered.
    compress_job block;
    fmt::entry entry;
    bool first_record = true;  // the next record to end is the block's first
    // A full block is cut only once the record after it is known to be a
    // line: a count alone at the stream's end is no line, and stays in the
    // block before. `held` is such a count seen but not yet placed.
    bool cut_due = false;
    int held = -1;

    // A record longer than the block size is a block of its own, its frame
    // written as it is compressed, so that memory stays bounded whatever
    // the record's length. `long_due`: the record in hand has just grown
    // past the block size; `streaming`: its frame is open.
    bool long_due = false, streaming = false;
    std::uint64_t streamed = 0, frame_bytes = 0;  // the open frame's coded and compressed bytes
    XXH3_state_t* frame_check = nullptr;
    std::vector<unsigned char> record_start, frame_out;

    std::uint64_t written = 0;  // bytes of the packed file
    std::vector<unsigned char> index;
    XXH3_state_t* stream = nullptr;

    std::vector<cctx_ptr> contexts;
    std::optional<pack_detail::ordered_pool<compress_job, compress_work>> pool;

    state(sink& o, const pack_options& options)
        : out(o),
          level(options.level),
          block_size(options.block_size != 0 ? std::max(options.block_size, fmt::min_block)
                                             : default_block_size(options.level)),
          grows(options.block_size == 0),
          threads(pack_detail::threads_for(options.threads)) {
        block_size = std::min<std::size_t>(block_size, fmt::max_block);
    }
    ~state() {
        XXH3_freeState(stream);
        XXH3_freeState(frame_check);
    }

    bool fail(pack_status code, int error = 0) {
        if (result.code == pack_status::done) {
            result.code = code;
            result.error = error;
        }
        return false;
    }

    bool put(std::span<const unsigned char> bytes) {
        if (const int error = out.write(bytes); error != 0) return fail(pack_status::write_error, error);
        written += bytes.size();
        return true;
    }

    bool start() {
        started = true;
        stream = XXH3_createState();
        frame_check = XXH3_createState();
        if (stream == nullptr || frame_check == nullptr || XXH3_64bits_reset(stream) == XXH_ERROR)
            return fail(pack_status::out_of_memory, ENOMEM);
        try {
            const unsigned workers = threads > 1 ? threads : 1;
            for (unsigned t = 0; t < workers; ++t) {
                contexts.emplace_back(ZSTD_createCCtx());
                if (!contexts.back()) return fail(pack_status::out_of_memory, ENOMEM);
            }
            if (threads > 1) pool.emplace(threads, 2 * std::size_t{threads}, compress_work{&contexts, level});
        } catch (const std::bad_alloc&) {
            return fail(pack_status::out_of_memory, ENOMEM);
        } catch (const std::system_error& e) {
            return fail(pack_status::out_of_memory, e.code().value() != 0 ? e.code().value() : EAGAIN);
        }
        unsigned char frame[fmt::start_size];
        fmt::put_start(frame);
        block.coded.reserve(block_size + (block_size >> 2));
        return put(frame);
    }

    // Writes a compressed block and notes its entry.
    bool write_block(compress_job& job) {
        if (job.failed) return fail(pack_status::compress_error);
        fmt::entry& e = job.entry;
        e.frame_offset = written;
        e.frame_size = static_cast<std::uint32_t>(job.frame.size());
        e.check = job.check;
        note(e);
        return put(job.frame);
    }

    // Adds a block's entry to the index.
    void note(const fmt::entry& e) {
        const std::size_t at = index.size();
        index.resize(at + fmt::entry_size(e));
        fmt::put_entry(index.data() + at, e);
    }

    // The entry of the block after one that ends at `next_offset`.
    void next_block(std::uint64_t next_offset) {
        ++result.blocks;
        entry = fmt::entry{};
        entry.coded_offset = next_offset;
        entry.lines_before = result.lines;
        first_record = true;
    }

    bool take_oldest() {
        const bool ok = write_block(pool->oldest());
        pool->done_with();
        return ok;
    }

    // Hands the gathered block to a worker (or compresses it here).
    bool cut() {
        if (block.coded.empty()) return true;
        if (result.blocks >= fmt::max_blocks) return fail(pack_status::record_too_long);
        entry.coded_size = static_cast<std::uint32_t>(block.coded.size());
        XXH3_64bits_update(stream, block.coded.data(), block.coded.size());
        const std::uint64_t next_offset = entry.coded_offset + block.coded.size();
        // The first block of a growing file is compressed here, on any
        // number of threads, before the second is cut: its ratio sets the
        // size of the rest the same way whatever the threads.
        if (!pool || (grows && result.blocks == 0)) {
            block.entry = entry;
            block.number = result.blocks;
            compress(contexts[0].get(), level, block);
            if (!write_block(block)) return false;
            if (grows && result.blocks == 0)
                block_size = grown_block_size(level, block.coded.size(), block.frame.size());
        } else {
            if (pool->full() && !take_oldest()) return false;
            compress_job& job = pool->next();
            std::swap(job.coded, block.coded);
            job.entry = entry;
            job.number = result.blocks;
            pool->give();
            if (block.coded.capacity() < block_size) block.coded.reserve(block_size + (block_size >> 2));
        }
        block.coded.clear();
        next_block(next_offset);
        return true;
    }

    // Walks the records of `in`, checking each count and keeping the line
    // before's first bytes; returns how many bytes belong to the block
    // being gathered (up to the record end where it fills, or up to a
    // record longer than a block: then `long_due`), or nothing after a
    // refusal.
    std::optional<std::size_t> walk(std::span<const unsigned char> in) {
        const unsigned char* p = in.data();
        const unsigned char* const end = p + in.size();
        const std::size_t gathered = block.coded.size();
        // Where the block fills: the first record to end at or past it
        // ends the block.
        const std::size_t room = gathered < block_size ? block_size - gathered : 0;
        const unsigned char* const fills = room < in.size() ? p + room : end;
        const auto taken = [&] { return std::optional<std::size_t>(static_cast<std::size_t>(p - in.data())); };
        if (in_record && !rest_of_record(p, end, gathered, in.data())) return std::nullopt;
        if (long_due) return taken();
        if (first_record && p < end && !first_of_block(p, end, gathered, in.data())) return std::nullopt;
        if (long_due) return taken();
        // Whole records, the common case: the count checked against the
        // line before, the line's first bytes followed.
        pack_detail::record_run run{p, end, fills, &line};
        // Bounded only where a record may be longer than a block: the walk
        // without the bound is the faster (about a tenth, measured).
        if (static_cast<std::size_t>(end - p) > block_size) run.longest = block_size;
        pack_detail::follow_records(set, run);
        result.lines += run.lines;
        p = run.stopped;
        if (run.refused) {
            result.record = result.lines + 1;
            fail(pack_status::not_coded);
            return std::nullopt;
        }
        if (p < fills && p < end) {  // a record that goes on in the next piece, or is longer than a block
            if (!record_begins(p)) return std::nullopt;
            if (!rest_of_record(p, end, gathered, in.data())) return std::nullopt;
            return taken();
        }
        if (static_cast<std::size_t>(p - in.data()) + gathered > fmt::max_block) {
            result.record = result.lines;
            fail(pack_status::record_too_long);
            return std::nullopt;
        }
        return taken();
    }

    // Takes the count at p, checked against the line before.
    bool record_begins(const unsigned char*& p) {
        record_count = *p;
        if (record_count > line.length) {
            result.record = result.lines + 1;
            return fail(pack_status::not_coded);
        }
        in_record = true;
        line.length = record_count;
        record_size = 1;
        ++p;
        return true;
    }

    // The rest of a record under way (p after its count) up to its line
    // feed or the end: false on a refusal. Where the record grows past a
    // block, nothing is taken and `long_due` is set.
    bool rest_of_record(const unsigned char*& p, const unsigned char* end, std::size_t gathered,
                        const unsigned char* start) {
        const unsigned char* lf = find_end(p, static_cast<std::size_t>(end - p));
        const unsigned char* rest_end = lf != nullptr ? lf : end;
        const auto size = static_cast<std::size_t>(rest_end - p);
        const std::size_t taken = size + (lf != nullptr ? 1 : 0);
        if (record_size + taken > block_size) {
            long_due = true;
            return true;
        }
        if (line.length < store_capacity)
            line.head.size = follow_head(line.head.text, static_cast<std::size_t>(line.length), p, size);
        line.length += size;
        record_size += taken;
        p += taken;
        if (gathered + static_cast<std::size_t>(p - start) > fmt::max_block) {  // a block must hold a whole record
            result.record = result.lines + 1;
            return fail(pack_status::record_too_long);
        }
        if (lf != nullptr) end_record();
        return true;
    }

    // A block's first record: its count is the head, its line the key.
    bool first_of_block(const unsigned char*& p, const unsigned char* end, std::size_t gathered,
                        const unsigned char* start) {
        if (!record_begins(p)) return false;
        entry.head = record_count;
        return rest_of_record(p, end, gathered, start);
    }

    // The frame of a record longer than a block: the blocks before it are
    // cut and written, then its bytes so far (at the end of the block
    // gathered) are the start of a frame of its own.
    bool long_record_begins() {
        long_due = false;
        assert(in_record && record_size <= block.coded.size());
        const auto tail = static_cast<std::ptrdiff_t>(record_size);
        record_start.assign(block.coded.end() - tail, block.coded.end());
        block.coded.resize(block.coded.size() - record_start.size());
        if (!cut()) return false;
        if (pool) {
            while (!pool->empty())
                if (!take_oldest()) return false;
        }
        if (result.blocks >= fmt::max_blocks) return fail(pack_status::record_too_long);
        entry.head = record_count;
        entry.frame_offset = written;
        first_record = true;
        if (!frame_at(contexts[0].get(), level)) return fail(pack_status::compress_error);
        XXH3_64bits_reset_withSeed(frame_check, result.blocks);
        streamed = frame_bytes = 0;
        frame_out.resize(ZSTD_CStreamOutSize());
        streaming = true;
        return compress_more(record_start, ZSTD_e_continue);
    }

    // Compresses `coded` onto the open frame (and ends it, with
    // ZSTD_e_end), writing what zstd gives out.
    bool compress_more(std::span<const unsigned char> coded, ZSTD_EndDirective mode) {
        XXH3_64bits_update(stream, coded.data(), coded.size());
        streamed += coded.size();
        ZSTD_inBuffer from{coded.data(), coded.size(), 0};
        for (;;) {
            ZSTD_outBuffer to{frame_out.data(), frame_out.size(), 0};
            const std::size_t left = ZSTD_compressStream2(contexts[0].get(), &to, &from, mode);
            if (ZSTD_isError(left)) return fail(pack_status::compress_error);
            XXH3_64bits_update(frame_check, frame_out.data(), to.pos);
            frame_bytes += to.pos;
            if (to.pos != 0 && !put({frame_out.data(), to.pos})) return false;
            if (mode == ZSTD_e_end ? left == 0 : from.pos == from.size) return true;
        }
    }

    // The long record's bytes in `in`, up to its line feed.
    bool stream_record(std::span<const unsigned char>& in) {
        const unsigned char* p = in.data();
        const unsigned char* lf = find_end(p, in.size());
        const auto size = static_cast<std::size_t>((lf != nullptr ? lf : p + in.size()) - p);
        const std::size_t taken = size + (lf != nullptr ? 1 : 0);
        if (streamed + taken > fmt::max_block) {  // past what the seek table holds
            result.record = result.lines + 1;
            return fail(pack_status::record_too_long);
        }
        if (line.length < store_capacity)
            line.head.size = follow_head(line.head.text, static_cast<std::size_t>(line.length), p, size);
        line.length += size;
        if (!compress_more(in.first(taken), ZSTD_e_continue)) return false;
        result.coded_bytes += taken;
        in = in.subspan(taken);
        if (lf != nullptr) {
            end_record();
            cut_due = true;  // the frame ends once the next record is known to be a line
        }
        return true;
    }

    // Ends the long record's frame and notes its entry.
    bool long_record_ends() {
        if (!compress_more({}, ZSTD_e_end)) return false;
        streaming = false;
        static_assert(fmt::max_block <= 0xFFFFFFFF / 2, "a frame of max_block bytes has room in 32 bits");
        entry.coded_size = static_cast<std::uint32_t>(streamed);
        entry.frame_size = static_cast<std::uint32_t>(frame_bytes);
        entry.check = XXH3_64bits_digest(frame_check);
        note(entry);
        next_block(entry.coded_offset + streamed);
        return true;
    }

    // Ends the block under way: the gathered one, or a long record's frame.
    bool end_block() { return streaming ? long_record_ends() : cut(); }

    void end_record() {
        in_record = false;
        ++result.lines;
        if (first_record) {
            first_record = false;
            entry.key_size = static_cast<unsigned>(std::min<std::uint64_t>(line.length, fmt::max_key));
            std::memcpy(entry.key, line.head.text, entry.key_size);
        }
    }

    // Walks and gathers what of `in` belongs to the block under way.
    bool take(std::span<const unsigned char>& in) {
        if (streaming) return stream_record(in);
        const std::optional<std::size_t> n = walk(in);
        if (!n) return false;
        block.coded.insert(block.coded.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(*n));
        result.coded_bytes += *n;
        in = in.subspan(*n);
        if (long_due) return long_record_begins();
        if (block.coded.size() >= block_size && !in_record) cut_due = true;
        return true;
    }

    bool write(std::span<const unsigned char> in) {
        if (!started && !start()) return false;
        while (!in.empty()) {
            if (cut_due) {
                if (held < 0 && in.size() < 2) {
                    held = in[0];
                    return true;
                }
                cut_due = false;
                if (!end_block()) return false;
                if (held >= 0) {
                    const unsigned char count = static_cast<unsigned char>(held);
                    held = -1;
                    std::span<const unsigned char> one(&count, 1);
                    if (!take(one)) return false;
                }
            }
            if (!take(in)) return false;
        }
        return true;
    }

    bool finish() {
        if (!started && !start()) return false;
        if (held >= 0) {  // a count alone at the end, after a full block
            if (static_cast<unsigned>(held) > line.length) {
                result.record = result.lines + 1;
                return fail(pack_status::not_coded);
            }
            const unsigned char count = static_cast<unsigned char>(held);
            held = -1;
            if (streaming) {
                if (!compress_more({&count, 1}, ZSTD_e_continue)) return false;
            } else {
                block.coded.push_back(count);
            }
            ++result.coded_bytes;
        }
        cut_due = false;
        // A last record without a line feed is a line unless its count is alone.
        if (in_record && ends_in_line(1 + static_cast<std::size_t>(line.length - record_count))) end_record();
        if (!end_block()) return false;
        if (pool) {
            while (!pool->empty())
                if (!take_oldest()) return false;
        }
        // The index.
        const std::uint64_t index_offset = written;
        std::vector<unsigned char> frame(fmt::frame_header);
        fmt::put32(frame.data(), fmt::index_magic);
        fmt::put32(frame.data() + 4, static_cast<std::uint32_t>(index.size()));
        if (index.size() > 0xFFFFFFFF) return fail(pack_status::record_too_long);
        frame.insert(frame.end(), index.begin(), index.end());
        const std::uint64_t index_check = XXH3_64bits(frame.data(), frame.size());
        if (!put(frame)) return false;
        const std::uint32_t index_size = static_cast<std::uint32_t>(frame.size());

        unsigned char footer[fmt::footer_size];
        fmt::put_footer(footer, {result.blocks, result.lines, result.coded_bytes, index_offset, index_check,
                                 XXH3_64bits_digest(stream)});
        if (!put(footer)) return false;

        std::vector<unsigned char> table(fmt::seek_table_size(result.blocks + 3));
        std::size_t e = 0;
        fmt::put_seek_table(table.data(), result.blocks, index_size, [&](std::uint64_t) {
            fmt::entry read;
            e += fmt::get_entry(std::span(index).subspan(e), read);
            return std::pair{read.frame_size, read.coded_size};
        });
        if (!put(table)) return false;
        finished = true;
        return true;
    }
};

packer::packer(sink& out, const pack_options& options) : s_(std::make_unique<state>(out, options)) {}
packer::~packer() = default;

pack_result packer::write(std::span<const unsigned char> coded) noexcept {
    if (s_->result.code == pack_status::done && !s_->finished) {
        try {
            s_->write(coded);
        } catch (const std::bad_alloc&) {
            s_->fail(pack_status::out_of_memory, ENOMEM);
        }
    }
    return s_->result;
}

pack_result packer::finish() noexcept {
    if (s_->result.code == pack_status::done && !s_->finished) {
        try {
            s_->finish();
        } catch (const std::bad_alloc&) {
            s_->fail(pack_status::out_of_memory, ENOMEM);
        }
    }
    return s_->result;
}

pack_result pack(source& in, sink& out, const pack_options& options) {
    packer p(out, options);
    std::vector<unsigned char> buffer(std::size_t{256} << 10);
    for (;;) {
        int error = 0;
        const std::size_t n = in.read(buffer, error);
        if (error != 0) {
            pack_result r = p.write({});
            if (r.code == pack_status::done) {
                r.code = pack_status::read_error;
                r.error = error;
            }
            return r;
        }
        if (n == 0) return p.finish();
        if (const pack_result r = p.write(std::span(buffer).first(std::min(n, buffer.size()))); !r) return r;
    }
}

}  // namespace frontcode
