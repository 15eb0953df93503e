// SPDX-License-Identifier: MIT
// The packed file read in order, pushed in as it comes (a pipe): each block
// decoded and its records checked before any of it is handed out, and the
// index, footer and seek table at the end held against what was seen.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <xxhash.h>
#include <zstd.h>

#include <frontcode/pack.h>

#include "pack_format.h"
#include "pack_records.h"
#include "pack_results.h"

namespace frontcode {

namespace fmt = pack_format;

namespace {

// What a block was seen to be, to be held against its entry at the end.
struct seen_block {
    // Both offsets are taken at the block's start: frame_offset in the packed file, where the
    // frame's magic begins, and coded_offset in the decoded stream. check is the XXH3 of the
    // compressed frame, seeded with the block's number.
    std::uint64_t frame_offset, coded_offset, lines_before, check;
    std::uint64_t frame_size, coded_size;
    unsigned head, key_size;
    unsigned char key[fmt::max_key];
};

// The records of the stream in order, across blocks: every count within the
// line before, each block's first count and first line kept.
struct record_walk {
    pack_detail::line_before line;
    std::uint64_t lines = 0;
    bool unended = false;  // the last block ended without a line feed: nothing may follow

    // Takes one decoded block. `line` lives on between calls, so a block's first count is checked
    // against the last line of the block before. False means damage, and the caller then drops the
    // block.
    bool block(std::span<const unsigned char> coded, seen_block& seen) {
        // coded[0] is read next, so an empty block has to be refused here. A block after an
        // unended one is refused too, since its first byte would run on from an open record.
        if (coded.empty() || unended) return false;
        seen.head = coded[0];
        pack_detail::key_bytes first;
        std::uint64_t n = 0;
        if (!pack_detail::block_records(coded, line, first, n, unended)) return false;
        seen.key_size = first.size;
        std::memcpy(seen.key, first.bytes, first.size);
        lines += n;
        return true;
    }
};

using pack_detail::damage;
using pack_detail::out_of_memory;

// What a packed file read in order is waiting for.
enum class phase { start, magic, block, index_size, index, footer, table, end, done, failed };

}  // namespace

// A machine driven by `at`: step() moves it on, each phase gathering or decoding what it needs
// across as many calls as that takes. All that must outlive a call is kept here, so the input may
// be split at any byte.
struct unpacker::state {
    phase at = phase::start;
    // Emptied when a field is done with, except between index_size and index: the header stays in
    // front so that the index frame is checked whole.
    std::vector<unsigned char> gathered;  // the frame or field being taken whole
    std::uint64_t offset = 0;             // bytes of the file taken
    std::uint64_t frame_offset = 0;       // the block under way's
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    XXH3_state_t* frame_check = XXH3_createState();
    XXH3_state_t* stream_check = XXH3_createState();
    std::vector<seen_block> seen;
    // Must not change while `handing` is set, since step() copies out of it over several calls.
    std::vector<unsigned char> coded;  // the block under way, then handed out
    std::size_t handed = 0;            // of coded, bytes handed out
    bool handing = false;
    record_walk walk;
    // Decoded bytes in the blocks finished so far, which makes it the coded_offset of the block
    // under way.
    std::uint64_t coded_at = 0;
    std::vector<unsigned char> index;
    unsigned char footer[fmt::footer_size];
    fmt::footer read_footer;  // its fields, once checked
    unpack_result result;

    std::uint64_t produced = 0;  // bytes handed out; result.written counts whole blocks

    // frame_check is left alone here because frame_begins() resets it for each block with that
    // block's seed.
    state() noexcept {
        if (stream_check != nullptr) XXH3_64bits_reset(stream_check);
    }
    bool made() const noexcept { return dctx != nullptr && frame_check != nullptr && stream_check != nullptr; }
    // Also runs for a state that was only partly made; these free functions accept null.
    ~state() {
        ZSTD_freeDCtx(dctx);
        XXH3_freeState(frame_check);
        XXH3_freeState(stream_check);
    }
    state(const state&) = delete;
    state& operator=(const state&) = delete;

    // Puts r in place of the result but keeps the count of bytes in whole blocks already handed
    // out. The failed phase makes later step() calls return failed again.
    unpack_step fail(const unpack_result& r) {
        const std::uint64_t written = result.written;
        result = r;
        result.written = written;
        at = phase::failed;
        return unpack_step::failed;
    }

    // Takes from `in` until `gathered` holds n bytes; whether it does.
    bool gather(frontcode_in& in, std::size_t n) {
        const std::size_t have = gathered.size();
        if (have >= n) return true;
        const std::size_t k = std::min(n - have, in.size - in.pos);
        const unsigned char* from = static_cast<const unsigned char*>(in.src) + in.pos;
        gathered.insert(gathered.end(), from, from + k);
        in.pos += k;
        offset += k;
        return have + k == n;
    }

    // Where a file that ends here was cut.
    unpack_step cut() {
        // Reached when the input has ended and the phase still wants bytes. Ending between blocks
        // falls under default, because the index, footer and seek table have yet to come.
        switch (at) {
        case phase::start: {
            unpack_result r = damage(damage_at::start);
            if (gathered.size() < 4) r.code = unpack_status::not_packed;  // empty, or too short to say
            return fail(r);
        }
        case phase::block: return fail(damage(damage_at::block, 0, seen.size()));
        default: return fail(damage(damage_at::seek_table, seen.size()));
        }
    }

    bool check_start() { return fmt::start_holds(gathered.data()); }

    // The frame after the last: a block, or the index.
    unpack_step frame_begins() {
        // The four magic bytes have already left the input, so for a block they must be fed by
        // hand to both the decoder and the frame's hash, and the frame starts at offset - 4.
        const std::uint32_t magic = fmt::get32(gathered.data());
        if (magic == fmt::zstd_magic) {
            frame_offset = offset - 4;
            left = 1;
            // Seeded with the block's number, as the packer does, so an identical frame at another
            // place in the file gives a different check.
            XXH3_64bits_reset_withSeed(frame_check, seen.size());
            ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
            coded.clear();
            ZSTD_inBuffer first{gathered.data(), 4, 0};
            if (!decode(first)) return fail(damage(damage_at::block, 0, seen.size()));
            XXH3_64bits_update(frame_check, gathered.data(), 4);
            at = phase::block;
            return unpack_step::more;
        }
        if (magic != fmt::index_magic) return fail(damage(damage_at::index, seen.size()));
        // `gathered` is not cleared: the magic is the first part of the index frame's header.
        at = phase::index_size;
        return unpack_step::more;
    }

    // Decodes what zstd takes of `from` onto the block; false on damage.
    // `left` is 0 once the frame has ended.
    std::size_t left = 1;
    // A full `room` may mean that zstd still holds output, so it is called again even with the
    // input used up. With 100,000 bytes waiting, the first pass gives 65,536 and the second
    // 34,464, which is short of full and ends the loop.
    bool decode(ZSTD_inBuffer& from) {
        unsigned char room[1 << 16];
        do {
            ZSTD_outBuffer to{room, sizeof room, 0};
            left = ZSTD_decompressStream(dctx, &to, &from);
            if (ZSTD_isError(left)) return false;
            coded.insert(coded.end(), room, room + to.pos);
            // Tested after each piece of at most 64 KiB, so a frame that expands without end is
            // stopped soon after the limit instead of filling memory.
            if (coded.size() > fmt::max_block) return false;
            if (to.pos < to.size) break;  // all that this input gives is out
        } while (left != 0);
        return true;
    }

    // Runs once the frame's last byte is taken. The order matters: lines_before and coded_offset
    // are noted before walk.lines and coded_at move past this block, and the records are checked
    // before `handing` lets any byte out.
    unpack_step block_ends() {
        const std::uint64_t b = seen.size();
        seen_block s{};
        s.frame_offset = frame_offset;
        // With the frame's magic at 1000 and its last byte taken at offset 1500, the size is 500.
        s.frame_size = offset - frame_offset;
        s.coded_offset = coded_at;
        s.coded_size = coded.size();
        s.lines_before = walk.lines;
        s.check = XXH3_64bits_digest(frame_check);
        if (!walk.block(coded, s)) return fail(damage(damage_at::block, 0, b));
        seen.push_back(s);
        coded_at += coded.size();
        XXH3_64bits_update(stream_check, coded.data(), coded.size());
        handed = 0;
        handing = true;
        gathered.clear();
        // The next frame is not begun yet: step() hands out all of `coded` before it looks at the
        // phase.
        at = phase::magic;
        return unpack_step::more;
    }

    // The index, footer and entries against what was seen.
    unpack_step footer_read() {
        const std::uint64_t blocks = seen.size();
        // `offset` now stands just past the footer, and `index` includes its frame header, so
        // taking both sizes off gives where the index frame began.
        const std::uint64_t index_offset = offset - fmt::footer_size - index.size();
        if (!fmt::get_footer(footer, read_footer) || read_footer.blocks != blocks || read_footer.lines != walk.lines ||
            read_footer.coded_bytes != coded_at || read_footer.index_offset != index_offset)
            return fail(damage(damage_at::footer, blocks));
        // Covers the header as well as the entries, and comes before any entry is parsed.
        if (read_footer.index_check != XXH3_64bits(index.data(), index.size()))
            return fail(damage(damage_at::index, blocks));
        std::span<const unsigned char> rest = std::span(index).subspan(fmt::frame_header);
        for (std::uint64_t b = 0; b < blocks; ++b) {
            fmt::entry e;
            const std::size_t n = fmt::get_entry(rest, e);
            if (n == 0) return fail(damage(damage_at::index, blocks));
            rest = rest.subspan(n);
            const seen_block& s = seen[static_cast<std::size_t>(b)];
            // key_size is compared before the keys, so memcmp runs over a length that both sides
            // share.
            if (e.frame_offset != s.frame_offset || e.frame_size != s.frame_size || e.check != s.check ||
                e.coded_size != s.coded_size || e.coded_offset != s.coded_offset || e.lines_before != s.lines_before ||
                e.head != s.head || e.key_size != s.key_size || std::memcmp(e.key, s.key, s.key_size) != 0)
                return fail(damage(damage_at::block, blocks, b));
        }
        // As many entries as blocks must use up the index exactly; bytes left over are damage.
        if (!rest.empty()) return fail(damage(damage_at::index, blocks));
        at = phase::table;
        return unpack_step::more;
    }

    // The seek table, byte for byte.
    unpack_step table_read() {
        // Builds the table that the blocks seen would give and compares it whole, so no field of
        // it needs parsing. The sizes agree because the caller gathered exactly
        // seek_table_size(blocks + 3) bytes, the size the packer writes.
        const std::uint64_t blocks = seen.size();
        std::vector<unsigned char> expected(gathered.size());
        fmt::put_seek_table(expected.data(), blocks, index.size(), [&](std::uint64_t b) {
            const seen_block& s = seen[static_cast<std::size_t>(b)];
            return std::pair{s.frame_size, s.coded_size};
        });
        if (gathered != expected) return fail(damage(damage_at::seek_table, blocks));
        at = phase::end;
        return unpack_step::more;
    }

    // Runs phases until the output is full, the input is used up, or the file is done or damaged.
    // `end` says that no input follows what is in `in`; without it, running out of input just
    // means more is wanted.
    unpack_step step(frontcode_out& out, frontcode_in& in, bool end) {
        for (;;) {
            // Comes before any input is looked at, since frame_begins() clears `coded`. When the
            // output fills first, the call returns with the input untouched and resumes from
            // `handed`.
            if (handing) {
                const std::size_t k = std::min(coded.size() - handed, out.size - out.pos);
                // memcpy may not be given a null pointer even for zero bytes, hence the test.
                if (k != 0) std::memcpy(static_cast<unsigned char*>(out.dst) + out.pos, coded.data() + handed, k);
                out.pos += k;
                handed += k;
                produced += k;
                if (handed < coded.size()) return unpack_step::more;
                handing = false;
                result.written += coded.size();
            }
            const bool empty = in.pos == in.size;
            switch (at) {
            case phase::start:
                // The first four bytes are judged alone, so a short file of another kind is told
                // apart without waiting for start_size bytes. The second gather runs just when the
                // magic matches.
                if (!gather(in, 4) || (fmt::get32(gathered.data()) == fmt::start_magic && !gather(in, fmt::start_size)))
                    break;
                if (fmt::get32(gathered.data()) != fmt::start_magic) {
                    unpack_result r = damage(damage_at::start);
                    // A first byte of zero, or a bare zstd frame, is answered as not packed; any
                    // other wrong opening counts as a damaged start.
                    if (gathered[0] == 0 || fmt::get32(gathered.data()) == fmt::zstd_magic)
                        r.code = unpack_status::not_packed;
                    return fail(r);
                }
                if (!check_start()) return fail(damage(damage_at::start));
                gathered.clear();
                at = phase::magic;
                continue;
            case phase::magic:
                if (!gather(in, 4)) break;
                if (const unpack_step s = frame_begins(); s != unpack_step::more) return s;
                continue;
            case phase::block: {
                // Without new input the decoder could make no progress and the loop would not end.
                if (empty) break;
                // The decoder is offered all the input but stops at the frame's end. Only from.pos
                // bytes are hashed and taken, and the rest is left for the next magic.
                ZSTD_inBuffer from{static_cast<const unsigned char*>(in.src) + in.pos, in.size - in.pos, 0};
                if (!decode(from)) return fail(damage(damage_at::block, 0, seen.size()));
                XXH3_64bits_update(frame_check, from.src, from.pos);
                in.pos += from.pos;
                offset += from.pos;
                if (left == 0) {
                    if (const unpack_step s = block_ends(); s != unpack_step::more) return s;
                }
                continue;
            }
            case phase::index_size:
                if (!gather(in, fmt::frame_header)) break;
                // Checked before the index is gathered, so a damaged size cannot make the buffer
                // grow past about 1 GiB. A size of exactly 1 << 30 passes.
                if (fmt::get32(gathered.data() + 4) > (std::uint32_t{1} << 30))
                    return fail(damage(damage_at::index, seen.size()));
                at = phase::index;
                continue;
            case phase::index:
                // The total includes the header already held, and the size is read from those
                // bytes again on each call.
                if (!gather(in, fmt::frame_header + fmt::get32(gathered.data() + 4))) break;
                index.swap(gathered);
                gathered.clear();
                at = phase::footer;
                continue;
            case phase::footer:
                if (!gather(in, fmt::footer_size)) break;
                std::memcpy(footer, gathered.data(), fmt::footer_size);
                gathered.clear();
                if (const unpack_step s = footer_read(); s != unpack_step::more) return s;
                continue;
            case phase::table:
                // The length depends on the number of blocks, which footer_read() has already
                // matched against the footer.
                if (!gather(in, fmt::seek_table_size(seen.size() + 3))) break;
                if (const unpack_step s = table_read(); s != unpack_step::more) return s;
                continue;
            case phase::end:
                if (!empty) return fail(damage(damage_at::seek_table, seen.size()));  // bytes past the end
                // Done is not reported until the caller says the input has ended, because a later
                // byte would still be damage.
                if (!end) return unpack_step::more;
                // This digest covers every block, so it can be compared only here, after all the
                // bytes were handed out: a caller may hold the whole output and still get a
                // failure.
                if (XXH3_64bits_digest(stream_check) != read_footer.stream_check)
                    return fail(damage(damage_at::stream, seen.size()));
                result.blocks = seen.size();
                at = phase::done;
                return unpack_step::done;
            case phase::done: return unpack_step::done;
            case phase::failed: return unpack_step::failed;
            }
            // All of the input is taken and the phase wants more.
            return end ? cut() : unpack_step::more;
        }
    }
};

unpacker::unpacker() noexcept { reset(); }
unpacker::~unpacker() = default;

// The old state is freed before the new one is made, so the two never take memory together. If
// making it fails, s_ stays null and the other methods answer as out of memory.
void unpacker::reset() noexcept {
    s_.reset();
    try {
        s_ = std::make_unique<state>();
        if (!s_->made()) s_.reset();
    } catch (const std::bad_alloc&) {}
}

unpack_step unpacker::unpack(frontcode_out& out, frontcode_in& in, bool end) noexcept {
    if (!s_) return unpack_step::failed;
    try {
        return s_->step(out, in, end);
    } catch (const std::bad_alloc&) {
        // The failed phase set here keeps a half-changed state from being stepped again.
        return s_->fail(out_of_memory());
    }
}

// The reference points into the state, so it does not outlive a reset() or the unpacker.
const unpack_result& unpacker::result() const noexcept {
    static const unpack_result no_memory = out_of_memory();
    return s_ ? s_->result : no_memory;
}

std::uint64_t unpacker::produced() const noexcept { return s_ ? s_->produced : 0; }

// With a null `out` the file is decoded and checked in the same way but nothing is written. The
// try around the whole body also covers the buffers' allocation.
unpack_result unpack_stream(source& in, sink* out) noexcept try {
    unpacker reader;
    std::vector<unsigned char> input(std::size_t{128} << 10), output(std::size_t{128} << 10);
    frontcode_in from{input.data(), 0, 0};
    bool ended = false;
    std::uint64_t whole = 0;  // bytes of whole blocks the sink has taken
    for (;;) {
        // Reads again only once the last piece is used up; a read of zero bytes marks the end, and
        // from then on the loop just drains the reader.
        if (from.pos == from.size && !ended) {
            int error = 0;
            const std::size_t n = in.read(input, error);
            if (error != 0) {
                unpack_result r = reader.result();
                r.code = unpack_status::read_error;
                r.error = error;
                return r;
            }
            from = {input.data(), std::min(n, input.size()), 0};
            ended = n == 0;
        }
        frontcode_out to{output.data(), output.size(), 0};
        const unpack_step step = reader.unpack(to, from, ended);
        // Written before `step` is looked at, so bytes handed out in a call that then fails still
        // reach the sink.
        if (out != nullptr && to.pos != 0) {
            if (const int error = out->write({output.data(), to.pos}); error != 0) {
                unpack_result r = reader.result();
                // The reader may already count a block whose last bytes the sink has just refused.
                // If `whole` was 200,000 and the reader now says 300,000, 200,000 is reported.
                r.written = whole;
                r.code = unpack_status::write_error;
                r.error = error;
                return r;
            }
        }
        whole = reader.result().written;
        if (step != unpack_step::more) {
            unpack_result r = reader.result();
            if (out == nullptr) r.written = 0;
            return r;
        }
    }
} catch (const std::bad_alloc&) {
    return out_of_memory();
}

}  // namespace frontcode
