// SPDX-License-Identifier: MIT
// The packed file's layout (frontcode(5) describes it), for the writer and
// the reader: constants, the fields of each frame, and their checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <xxhash.h>

#include "little_endian.h"

namespace frontcode::pack_format {

// The fields' byte order, as the index's (little_endian.h).
using frontcode::get32;
using frontcode::get64;
using frontcode::put32;
using frontcode::put64;

// A packed file (.fcz) is a coded stream cut into blocks at record ends,
// each block one zstd frame with its content checksum, between frames that
// zstd skips, so that `zstd -d` gives the coded stream back:
//
//   start        skippable frame, magic 0x184D2A50: "fcpack01"
//   block 0..B-1 zstd frames, one per block, content checksum on
//   index        skippable frame, magic 0x184D2A51: an entry per block
//   footer       skippable frame, magic 0x184D2A52: 64 bytes
//   seek table   skippable frame, magic 0x184D2A5E: the zstd seekable
//                format's table, an entry for each of the B + 3 frames
//                before it, no checksums, ending in 0x8F92EAB1
//
// All numbers are little-endian. An index entry:
//    0  frame offset (u64)     8  coded offset: stream bytes before it (u64)
//   16  lines before (u64)    24  check (u64): XXH3-64 of the block's frame,
//                                  seeded with the block's number from 0
//   32  frame size (u32)      36  coded size (u32)
//   40  head length (u8): the first record's count, the bytes of the line
//       before that it continues from
//   41  key length (u8): the first line's first bytes kept, up to 255
//   42  key: those bytes; its first head-length bytes are the head
// The footer's body:
//    0  "fcpack01"             8  blocks (u64)
//   16  lines (u64)           24  coded bytes (u64)
//   32  index offset (u64)    40  index check: XXH3-64 of the whole index frame
//   48  stream check: XXH3-64 of the coded stream
//   56  footer check: XXH3-64 of bytes 0..55
// Every byte of the file is covered: the start and the seek table are
// what the index and footer say they must be, byte for byte; each block by
// its check (which ties it to its place) and zstd's; the index by the
// footer, the footer by itself; a cut anywhere moves the end away from the
// seek table's magic or from the sizes the footer and table give.
//
// Worked example: "a\nab\n" codes to 00 61 0a 01 62 0a (6 bytes) and packs
// at level 3 into 207 bytes:
//     0  50 2a 4d 18 08 00 00 00 "fcpack01"               start, 16 bytes
//    16  28 b5 2f fd 24 06 31 00 00 00 61 0a 01 62 0a     block 0, 19 bytes
//        81 b1 d2 a1 (zstd's content checksum)
//    35  51 2a 4d 18 2b 00 00 00                          index, 8 + 43:
//        frame offset 16, coded offset 0, lines before 0, check,
//        frame size 19, coded size 6, head 0, key length 1, "a"
//    86  52 2a 4d 18 40 00 00 00 "fcpack01"               footer, 72 bytes:
//        1 block, 2 lines, 6 coded bytes, index at 35, the checks
//   158  5e 2a 4d 18 29 00 00 00                          seek table, 49 bytes:
//        (16,0) (19,6) (51,0) (72,0), 4 frames, 00, b1 ea 92 8f

constexpr std::uint32_t zstd_magic = 0xFD2FB528;
constexpr std::uint32_t start_magic = 0x184D2A50;
constexpr std::uint32_t index_magic = 0x184D2A51;
constexpr std::uint32_t footer_magic = 0x184D2A52;
constexpr std::uint32_t seek_table_magic = 0x184D2A5E;
// Any of the sixteen skippable frames' magic numbers, which zstd passes over.
constexpr bool skippable_magic(std::uint32_t magic) { return (magic & 0xFFFFFFF0) == 0x184D2A50; }
static_assert(skippable_magic(start_magic) && skippable_magic(seek_table_magic));
constexpr std::uint32_t seekable_magic = 0x8F92EAB1;
constexpr unsigned char layout[8] = {'f', 'c', 'p', 'a', 'c', 'k', '0', '1'};

constexpr std::size_t frame_header = 8;  // a skippable frame's magic and size
constexpr std::size_t start_size = frame_header + sizeof layout;
constexpr std::size_t entry_fixed = 42;
constexpr std::size_t max_key = 255;
constexpr std::size_t footer_body = 64;
constexpr std::size_t footer_size = frame_header + footer_body;
constexpr std::size_t checked_footer = 56;
constexpr std::size_t seek_entry = 8;
constexpr std::size_t seek_footer = 9;
// The seek table's own limits: frames, and a frame's decompressed size.
constexpr std::uint64_t max_frames = 0x8000000;
constexpr std::uint64_t max_block = std::uint64_t{1} << 30;
constexpr std::uint64_t max_blocks = max_frames - 3;

// Block sizes: the smallest a caller may ask for, and the defaults, chosen
// by measurement as the smallest that keep a file within 1.10 times one
// zstd frame of the stream on path and word lists, since a lookup decodes
// up to a block before its answer: 256 KiB at level 3 (1.025 on paths),
// 768 KiB from level 17, where zstd's window is wider (1.093 on paths;
// 512 KiB gave 1.109).
constexpr std::size_t min_block = 4096;
constexpr std::size_t default_block = std::size_t{256} << 10;
constexpr std::size_t default_block_high = std::size_t{768} << 10;
constexpr int high_level = 17;
// Where no size is asked for, the blocks after the first follow how well
// the first compressed: a list that compresses better than generated paths
// (coded bytes over frame bytes, about 2.0 at level 3 and 2.4 from 17 on
// their first block) repeats its names over longer spans, which small
// blocks lose, so it gets blocks larger by the square of the ratios, up to
// `max_grown_block`. Generated paths and words keep the defaults.
constexpr double reference_ratio = 2.1;
constexpr double reference_ratio_high = 2.5;
constexpr std::size_t max_grown_block = std::size_t{4} << 20;

static_assert(start_size == 16 && footer_size == 72);
static_assert(default_block <= max_grown_block && default_block_high <= max_grown_block &&
              max_grown_block <= max_block);
static_assert(checked_footer + 8 == footer_body);
static_assert(entry_fixed == 4 * 8 + 2 * 4 + 2, "the entry's fixed fields");
static_assert(max_block <= 0xFFFFFFFF, "coded and frame sizes are stored in 32 bits");
static_assert(max_key == 255, "a key length is one byte, and a count reaches at most 255 bytes");

inline std::size_t seek_table_size(std::uint64_t frames) noexcept {
    return frame_header + static_cast<std::size_t>(frames) * seek_entry + seek_footer;
}

// What a reader needs to start at a block.
struct entry {
    std::uint64_t frame_offset = 0, coded_offset = 0, lines_before = 0, check = 0;
    std::uint32_t frame_size = 0, coded_size = 0;
    unsigned head = 0;  // the first record's count
    unsigned key_size = 0;
    unsigned char key[max_key];  // the first line's first key_size bytes

    std::span<const unsigned char> key_bytes() const noexcept { return {key, key_size}; }
};

inline std::size_t entry_size(const entry& e) noexcept { return entry_fixed + e.key_size; }

inline void put_entry(unsigned char* to, const entry& e) noexcept {
    put64(to, e.frame_offset);
    put64(to + 8, e.coded_offset);
    put64(to + 16, e.lines_before);
    put64(to + 24, e.check);
    put32(to + 32, e.frame_size);
    put32(to + 36, e.coded_size);
    to[40] = static_cast<unsigned char>(e.head);
    to[41] = static_cast<unsigned char>(e.key_size);
    for (unsigned i = 0; i < e.key_size; ++i) to[entry_fixed + i] = e.key[i];
}

// Reads the entry at the front of `from`; returns its size, or 0 if it
// does not fit.
inline std::size_t get_entry(std::span<const unsigned char> from, entry& e) noexcept {
    if (from.size() < entry_fixed) return 0;
    const unsigned char* p = from.data();
    e.frame_offset = get64(p);
    e.coded_offset = get64(p + 8);
    e.lines_before = get64(p + 16);
    e.check = get64(p + 24);
    e.frame_size = get32(p + 32);
    e.coded_size = get32(p + 36);
    e.head = p[40];
    e.key_size = p[41];
    if (from.size() < entry_fixed + e.key_size) return 0;
    for (unsigned i = 0; i < e.key_size; ++i) e.key[i] = p[entry_fixed + i];
    return entry_fixed + e.key_size;
}

struct footer {
    std::uint64_t blocks = 0, lines = 0, coded_bytes = 0, index_offset = 0, index_check = 0, stream_check = 0;
};

// The start frame: written, and whether the 16 bytes at `frame` are one.
inline void put_start(unsigned char* frame) noexcept {
    put32(frame, start_magic);
    put32(frame + 4, sizeof layout);
    std::memcpy(frame + frame_header, layout, sizeof layout);
}
inline bool start_holds(const unsigned char* frame) noexcept {
    return get32(frame) == start_magic && get32(frame + 4) == sizeof layout &&
           std::memcmp(frame + frame_header, layout, sizeof layout) == 0;
}

// The footer frame, footer_size bytes: written with its check, and read
// back (false when its magic, size, layout or check is wrong).
inline void put_footer(unsigned char* frame, const footer& f) noexcept {
    put32(frame, footer_magic);
    put32(frame + 4, footer_body);
    unsigned char* body = frame + frame_header;
    std::memcpy(body, layout, sizeof layout);
    put64(body + 8, f.blocks);
    put64(body + 16, f.lines);
    put64(body + 24, f.coded_bytes);
    put64(body + 32, f.index_offset);
    put64(body + 40, f.index_check);
    put64(body + 48, f.stream_check);
    put64(body + 56, XXH3_64bits(body, checked_footer));
}
inline bool get_footer(const unsigned char* frame, footer& f) noexcept {
    const unsigned char* body = frame + frame_header;
    if (get32(frame) != footer_magic || get32(frame + 4) != footer_body ||
        std::memcmp(body, layout, sizeof layout) != 0 || get64(body + 56) != XXH3_64bits(body, checked_footer))
        return false;
    f.blocks = get64(body + 8);
    f.lines = get64(body + 16);
    f.coded_bytes = get64(body + 24);
    f.index_offset = get64(body + 32);
    f.index_check = get64(body + 40);
    f.stream_check = get64(body + 48);
    return true;
}

// The seek table of `blocks` blocks, seek_table_size(blocks + 3) bytes at
// `table`: sizes(b) gives block b's frame and coded sizes, in order of b;
// the index frame is index_size bytes.
template <class Sizes>
void put_seek_table(unsigned char* table, std::uint64_t blocks, std::uint64_t index_size, Sizes sizes) {
    put32(table, seek_table_magic);
    put32(table + 4, static_cast<std::uint32_t>(seek_table_size(blocks + 3) - frame_header));
    unsigned char* at = table + frame_header;
    const auto add = [&](std::uint64_t compressed, std::uint64_t decompressed) {
        put32(at, static_cast<std::uint32_t>(compressed));
        put32(at + 4, static_cast<std::uint32_t>(decompressed));
        at += seek_entry;
    };
    add(start_size, 0);
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const auto [frame, coded] = sizes(b);
        add(frame, coded);
    }
    add(index_size, 0);
    add(footer_size, 0);
    put32(at, static_cast<std::uint32_t>(blocks + 3));
    at[4] = 0;
    put32(at + 5, seekable_magic);
}

// Every block holds a line but in one stream: a count alone, which stands
// for no line, packed as one block.
constexpr bool holds_no_line(const footer& f) { return f.blocks == 1 && f.lines == 0 && f.coded_bytes == 1; }

}  // namespace frontcode::pack_format
