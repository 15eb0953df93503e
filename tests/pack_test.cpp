// SPDX-License-Identifier: MIT
// Packed files: round trips of awkward shapes through the writer, zstd alone
// and the reader; refusals; and every damage of a small file found.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include <frontcode/grep.h>
#include <frontcode/pack.h>
#include <frontcode/packed.h>

#include "each_instruction_set.h"
#include "pack_records.h"
#include "reference.h"
#include "streams.h"

namespace {

using namespace std::string_literals;
using frontcode::pack_options;
using frontcode::pack_status;
using frontcode::unpack_status;

std::span<const unsigned char> bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string packed(const std::string& coded, pack_options options, std::size_t piece = 1000) {
    std::string out;
    frontcode::string_sink sink(out);
    frontcode::packer p(sink, options);
    for (std::size_t at = 0; at < coded.size(); at += piece) {
        const frontcode::pack_result r = p.write(bytes(coded).subspan(at, std::min(piece, coded.size() - at)));
        EXPECT_TRUE(r) << static_cast<int>(r.code);
    }
    const frontcode::pack_result r = p.finish();
    EXPECT_TRUE(r) << static_cast<int>(r.code);
    return out;
}

// What plain zstd gives back from the whole file.
std::string zstd_decoded(const std::string& file) {
    std::string out;
    ZSTD_DCtx* d = ZSTD_createDCtx();
    ZSTD_inBuffer in{file.data(), file.size(), 0};
    std::vector<char> room(1 << 16);
    while (in.pos < in.size) {
        ZSTD_outBuffer o{room.data(), room.size(), 0};
        const std::size_t r = ZSTD_decompressStream(d, &o, &in);
        EXPECT_FALSE(ZSTD_isError(r)) << ZSTD_getErrorName(r);
        if (ZSTD_isError(r)) break;
        out.append(room.data(), o.pos);
    }
    ZSTD_freeDCtx(d);
    return out;
}

frontcode::unpack_result unpacked(const std::string& file, std::string& out, unsigned threads = 1) {
    frontcode::memory_positioned in(bytes(file));
    frontcode::string_sink sink(out);
    return frontcode::unpack(in, &sink, threads);
}

// n sorted path-like lines, some long; with `long_every`, one line in that
// many is longer than a 4 KiB block.
std::string lines(std::size_t n, std::size_t width, std::size_t long_every = 0) {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t tail = long_every != 0 && i % long_every == long_every / 2 ? 6000 + i : i % width;
        v.push_back("/usr/share/" + std::to_string(i / 100) + "/" + std::string(tail, 'q') + std::to_string(i));
    }
    std::sort(v.begin(), v.end());
    std::string s;
    for (const std::string& line : v) s += line + "\n";
    return s;
}

struct shape {
    const char* name;
    std::string coded;
};

std::vector<shape> shapes() {
    const std::string shared(255, 's');
    return {
        {"empty", ""},
        {"one line", reference::encode("alone\n").bytes},
        {"empty lines", reference::encode("\n\n\n").bytes},
        {"nul and cr", reference::encode(std::string("a\0b\r\na\0c\r\n", 10)).bytes},
        {"no last line feed", std::string("\0abc\n\2d", 7)},
        {"shares 255", reference::encode(shared + "a\n" + shared + "b\n" + shared + "\n").bytes},
        {"lines longer than a block", reference::encode(std::string(10000, 'x') + "\n" + std::string(9000, 'y') + "\n" +
                                                        std::string(20000, 'y') + "z\nzz\n")
                                          .bytes},
        {"many blocks", reference::encode(lines(5000, 40)).bytes},
        {"joined streams", reference::encode("b\nc\n").bytes + reference::encode("a\n").bytes},
        // A count alone at the end stands for no line, in the block it ends or after a full one.
        {"count alone", std::string(1, '\0')},
        {"count alone at the end", reference::encode("a\nb\n").bytes + "\1"},
        {"count alone after a full block", reference::encode(std::string(5000, 'x') + "\n").bytes + "\3"},
        // Records of 4095, 4096 and 4097 bytes, about a 4 KiB block; then
        // a long one continuing 255 bytes of the line before.
        {"records about the block size",
         reference::encode("a\n" + std::string(4093, 'b') + "\n" + std::string(4094, 'c') + "\n" +
                           std::string(4095, 'd') + "\n" + std::string(4095, 'd') + "e\n" + std::string(4095, 'd') +
                           "e" + std::string(20000, 'f') + "\ng\n")
             .bytes},
        {"one line of many blocks", reference::encode(std::string(50000, 'x') + "\n").bytes},
        {"a long last line without a line feed", reference::encode("a\nb\n").bytes + "\1" + std::string(9000, 'z')},
    };
}

TEST(Pack, RoundTrips) {
    for (const shape& s : shapes()) {
        for (const auto& [threads, piece] : {std::pair{1u, 777u}, std::pair{3u, 777u}, std::pair{1u, 1u}}) {
            SCOPED_TRACE(std::string(s.name) + ", threads " + std::to_string(threads) + ", pieces of " +
                         std::to_string(piece));
            const std::string file = packed(s.coded, {.level = 3, .threads = threads, .block_size = 4096}, piece);
            EXPECT_EQ(zstd_decoded(file), s.coded);
            {
                frontcode::memory_positioned in(bytes(file));
                frontcode::packed_file f(in);
                ASSERT_TRUE(f.open());
                EXPECT_EQ(f.lines(), reference::split_lines(reference::decode(s.coded)).size());
            }
            std::string out;
            const frontcode::unpack_result r = unpacked(file, out, threads);
            EXPECT_TRUE(r) << static_cast<int>(r.code) << " at " << static_cast<int>(r.where);
            EXPECT_EQ(out, s.coded);
            std::string in_order;
            frontcode::string_sink sink(in_order);
            frontcode::memory_source source(file);
            EXPECT_TRUE(frontcode::unpack_stream(source, &sink));
            EXPECT_EQ(in_order, s.coded);
            frontcode::memory_positioned in(bytes(file));
            int error = 0;
            EXPECT_EQ(frontcode::kind_of(in, error), frontcode::file_kind::packed);
        }
    }
}

// The C packer and reader, driven with odd rooms, against the library's.
std::string c_packed(const std::string& coded, unsigned threads, std::size_t in_step, std::size_t out_step) {
    frontcode_packer* p = frontcode_packer_create(3, threads, 4096);
    std::string out;
    std::vector<char> room(out_step);
    frontcode_in in{coded.data(), 0, 0};
    int status;
    do {
        in.size = std::min(in.size + in_step, coded.size());
        frontcode_out o{room.data(), room.size(), 0};
        status = frontcode_pack(p, &o, &in, in.size == coded.size());
        out.append(room.data(), o.pos);
    } while (status == FRONTCODE_MORE);
    EXPECT_EQ(status, FRONTCODE_DONE);
    EXPECT_EQ(frontcode_packer_produced(p), out.size());
    frontcode_packer_free(p);
    return out;
}

std::string c_unpacked(const std::string& file, std::size_t in_step, std::size_t out_step, int& status) {
    frontcode_unpacker* u = frontcode_unpacker_create();
    std::string out;
    std::vector<char> room(out_step);
    frontcode_in in{file.data(), 0, 0};
    do {
        in.size = std::min(in.size + in_step, file.size());
        frontcode_out o{room.data(), room.size(), 0};
        status = frontcode_unpack(u, &o, &in, in.size == file.size());
        out.append(room.data(), o.pos);
    } while (status == FRONTCODE_MORE);
    frontcode_unpacker_free(u);
    return out;
}

TEST(Pack, TheCInterfaceAgrees) {
    for (const shape& s : shapes()) {
        SCOPED_TRACE(s.name);
        const std::string file = packed(s.coded, {.level = 3, .threads = 1, .block_size = 4096});
        for (const auto& [threads, in_step, out_step] :
             {std::tuple{1u, 1u, 1u}, std::tuple{3u, 777u, 13u}, std::tuple{0u, 1u << 20, 1u << 16}}) {
            EXPECT_EQ(c_packed(s.coded, threads, in_step, out_step), file);
            int status = 0;
            EXPECT_EQ(c_unpacked(file, out_step, in_step, status), s.coded);
            EXPECT_EQ(status, FRONTCODE_DONE);
        }
    }
}

// A record longer than the block is a block of its own, its frame written
// as it is compressed, without its content size (the index has it); every
// other block is gathered whole, under twice the block size.
TEST(Pack, LongRecordsAreBlocksOfTheirOwn) {
    for (const shape& s : shapes()) {
        for (const unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(std::string(s.name) + ", threads " + std::to_string(threads));
            const std::string file = packed(s.coded, {.level = 3, .threads = threads, .block_size = 4096}, 777);
            frontcode::memory_positioned in(bytes(file));
            frontcode::packed_file f(in);
            ASSERT_TRUE(f.open());
            for (std::uint64_t b = 0; b < f.blocks(); ++b) {
                const frontcode::block_info info = f.block(b);
                const std::uint64_t lines =
                    (b + 1 < f.blocks() ? f.block(b + 1).lines_before : f.lines()) - info.lines_before;
                const unsigned long long content =
                    ZSTD_getFrameContentSize(file.data() + info.frame_offset, info.frame_size);
                // (a count alone may follow the record, at the stream's end)
                if (info.coded_size > 4096 && lines == 1 && content == ZSTD_CONTENTSIZE_UNKNOWN) continue;
                EXPECT_LT(info.coded_size, 2 * 4096u) << "block " << b;
                EXPECT_EQ(content, info.coded_size) << "block " << b;
            }
        }
    }
}

TEST(Pack, BlocksStartWhereTheIndexSays) {
    const std::string plain = lines(3000, 30);
    const std::string file = packed(reference::encode(plain).bytes, {.block_size = 4096});
    frontcode::memory_positioned in(bytes(file));
    frontcode::packed_file f(in);
    ASSERT_TRUE(f.open());
    ASSERT_GT(f.blocks(), 3u);
    EXPECT_EQ(f.lines(), 3000u);
    // Each block decodes alone, from its key, to the lines it is said to hold.
    frontcode::block_reader reader;
    std::vector<unsigned char> coded;
    std::string decoded;
    for (std::uint64_t b = 0; b < f.blocks(); ++b) {
        ASSERT_TRUE(reader.read(f, b, coded));
        const frontcode::block_info info = f.block(b);
        std::string line(reinterpret_cast<const char*>(info.key.data()), info.head);
        for (std::size_t at = 0; at < coded.size();) {
            const std::size_t lf = std::find(coded.begin() + at, coded.end(), '\n') - coded.begin();
            line = line.substr(0, coded[at]) + std::string(coded.begin() + at + 1, coded.begin() + lf);
            decoded += line + "\n";
            at = lf + 1;
        }
    }
    EXPECT_EQ(decoded, plain);
}

// The coded sizes of a file's blocks, but its last.
std::vector<std::uint32_t> block_sizes(const std::string& file) {
    frontcode::memory_positioned in(bytes(file));
    frontcode::packed_file f(in);
    EXPECT_TRUE(f.open());
    std::vector<std::uint32_t> sizes;
    for (std::uint64_t b = 0; b + 1 < f.blocks(); ++b) sizes.push_back(f.block(b).coded_size);
    return sizes;
}

// With no size asked for, a list that compresses well gets larger blocks
// after the first, one that compresses badly the default; the same file on
// any threads and in any pieces; a size asked for is kept.
TEST(Pack, BlockSizesFollowTheFirstBlock) {
    std::string scattered;  // sorted lines of hex digits, which compress little past their coding
    {
        std::vector<std::string> v;
        std::uint64_t x = 88172645463325252u;
        for (int i = 0; i < 200000; ++i) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            char hex[17];
            std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(x));
            v.emplace_back(hex);
        }
        std::sort(v.begin(), v.end());
        for (const std::string& line : v) scattered += line + "\n";
    }
    const struct {
        const char* name;
        std::string coded;
        bool grows;
    } lists[] = {{"repeating paths", reference::encode(lines(600000, 40)).bytes, true},
                 {"scattered digits", reference::encode(scattered).bytes, false}};
    for (const auto& list : lists) {
        for (const int level : {3, 19}) {
            SCOPED_TRACE(std::string(list.name) + " at level " + std::to_string(level));
            const std::size_t base = frontcode::default_block_size(level);
            ASSERT_GT(list.coded.size(), 3 * base);
            const std::string file = packed(list.coded, {.level = level, .threads = 1}, 1 << 16);
            EXPECT_EQ(packed(list.coded, {.level = level, .threads = 0}, 777), file);
            // Blocks end at the first record end past their size.
            const std::vector<std::uint32_t> sizes = block_sizes(file);
            ASSERT_GE(sizes.size(), 1u);
            EXPECT_LT(sizes[0], base + 100);
            if (list.grows)
                EXPECT_LE(sizes.size(), list.coded.size() / (2 * base)) << sizes[1];
            else
                EXPECT_GE(sizes.size(), list.coded.size() / (base + 100) - 1);
            for (std::size_t b = 1; b < sizes.size(); ++b) {
                if (list.grows)
                    EXPECT_GT(sizes[b], 2 * base) << b;
                else
                    EXPECT_LT(sizes[b], base + 100) << b;
            }
            if (list.grows && level == 3) {
                for (const std::uint32_t size : block_sizes(packed(list.coded, {.level = level, .block_size = base})))
                    EXPECT_LT(size, base + 100);
            }
        }
    }
}

// A record past what a block may hold (1 GiB, the seek table's limit) is
// refused as it passes, in bounded memory; nothing whole is written.
TEST(Pack, RefusesARecordPastABlocksLimit) {
    std::string out;
    frontcode::string_sink sink(out);
    frontcode::packer p(sink, {.level = 1});
    ASSERT_TRUE(p.write(bytes(reference::encode("a\n").bytes + "\0"s)));
    const std::string piece(std::size_t{1} << 20, 'x');
    frontcode::pack_result r;
    std::size_t fed = 0;
    while ((r = p.write(bytes(piece))) && fed <= (std::size_t{1} << 30)) fed += piece.size();
    EXPECT_EQ(r.code, pack_status::record_too_long);
    EXPECT_EQ(r.record, 2u);
    EXPECT_EQ(fed, (std::size_t{1} << 30) - piece.size());  // at the piece that passes it
    EXPECT_EQ(p.finish().code, pack_status::record_too_long);
    std::string back;
    EXPECT_FALSE(unpacked(out, back));
}

TEST(Pack, RefusesWhatIsNotCoded) {
    struct refusal {
        std::string input;
        std::uint64_t record;
    } cases[] = {
        {"plain text\n", 1},                              // a first count other than 0
        {std::string("\0ab\n\3c\n", 7), 2},               // reaches past a line of 2
        {reference::encode("abc\n").bytes + "\5x\n", 2},  // after a whole line
    };
    for (const refusal& c : cases) {
        std::string out;
        frontcode::string_sink sink(out);
        frontcode::memory_source in(c.input);
        const frontcode::pack_result r = frontcode::pack(in, sink, {});
        EXPECT_EQ(r.code, pack_status::not_coded);
        EXPECT_EQ(r.record, c.record);
        std::string back;
        EXPECT_FALSE(unpacked(out, back));  // nothing that reads as whole
    }
}

TEST(Pack, KindsOfFile) {
    const std::string coded = reference::encode("a\nb\n").bytes;
    const std::string file = packed(coded, {});
    std::string plain_zstd(ZSTD_compressBound(coded.size()), '\0');
    plain_zstd.resize(ZSTD_compress(plain_zstd.data(), plain_zstd.size(), coded.data(), coded.size(), 3));
    struct kind_case {
        std::string bytes;
        frontcode::file_kind kind;
    } cases[] = {
        {coded, frontcode::file_kind::coded},
        {"", frontcode::file_kind::coded},
        {file, frontcode::file_kind::packed},
        {plain_zstd, frontcode::file_kind::zstd},
        {plain_zstd + file.substr(file.size() - 9), frontcode::file_kind::packed},  // ends packed: damage
    };
    for (const kind_case& c : cases) {
        frontcode::memory_positioned in(bytes(c.bytes));
        int error = 0;
        EXPECT_EQ(frontcode::kind_of(in, error), c.kind);
    }
    std::string out;
    EXPECT_EQ(unpacked(plain_zstd, out).code, unpack_status::not_packed);
    EXPECT_EQ(unpacked(plain_zstd + file.substr(file.size() - 9), out).code, unpack_status::not_packed);
}

// A small file of a few blocks: every byte changed, every cut, and blocks
// dropped, repeated or swapped are all refused, and nothing but whole
// blocks is written before.
void every_damage_found(const std::string& coded) {
    const std::string file = packed(coded, {.block_size = 4096});
    frontcode::memory_positioned whole(bytes(file));
    frontcode::packed_file f(whole);
    ASSERT_TRUE(f.open());
    ASSERT_GE(f.blocks(), 3u);
    auto refused = [&](const std::string& damaged, const std::string& what, bool reordered = false,
                       bool in_order_too = true) {
        std::string out;
        const frontcode::unpack_result r = unpacked(damaged, out);
        EXPECT_FALSE(r) << what;
        EXPECT_EQ(out, coded.substr(0, out.size())) << what;
        bool at_block_end = out.empty();
        for (std::uint64_t b = 0; b < f.blocks(); ++b)
            at_block_end = at_block_end || out.size() == f.block(b).coded_offset + f.block(b).coded_size;
        EXPECT_TRUE(at_block_end) << what << ": " << out.size() << " bytes written";
        if (!in_order_too) return;
        // Read in order, as from a pipe: refused too, whole blocks before.
        std::string in_order;
        frontcode::string_sink sink(in_order);
        frontcode::memory_source source(damaged);
        EXPECT_FALSE(frontcode::unpack_stream(source, &sink)) << what << ", in order";
        // Blocks out of order are found only at the index, after them.
        if (!reordered) {
            EXPECT_EQ(in_order, coded.substr(0, in_order.size())) << what << ", in order";
        }
        EXPECT_TRUE(in_order.empty() || in_order.back() == '\n') << what << ", in order";
    };
    for (std::size_t at = 0; at < file.size(); ++at) {
        for (unsigned char flip : {0x01, 0x80, 0xff}) {
            std::string damaged = file;
            damaged[at] = static_cast<char>(damaged[at] ^ flip);
            refused(damaged, "byte " + std::to_string(at) + " ^ " + std::to_string(flip), false, flip == 0xff);
        }
    }
    for (std::size_t size = 0; size < file.size(); ++size)
        refused(file.substr(0, size), "cut at " + std::to_string(size));

    const frontcode::block_info b0 = f.block(0), b1 = f.block(1);
    const std::string frame0 = file.substr(b0.frame_offset, b0.frame_size);
    const std::string frame1 = file.substr(b1.frame_offset, b1.frame_size);
    const std::string before = file.substr(0, b0.frame_offset), after = file.substr(b1.frame_offset + b1.frame_size);
    refused(before + frame1 + frame0 + after, "blocks swapped", true);
    refused(before + frame0 + frame0 + after, "a block repeated", true);
    refused(before + frame1 + after, "a block dropped", true);
    refused(before + frame0 + frame1 + frame1 + after, "a block added", true);
}

// Short lines, and lines longer than a block among them.
TEST(Pack, EveryDamageFound) {
    for (const std::string& coded :
         {reference::encode(lines(2500, 20)).bytes, reference::encode(lines(900, 20, 400)).bytes}) {
        every_damage_found(coded);
    }
}

std::string look_in(const std::string& file, const std::string& prefix, frontcode::packed_look_result& r) {
    std::string out;
    frontcode::string_sink sink(out);
    frontcode::memory_positioned in(bytes(file));
    r = frontcode::look_packed(in, bytes(prefix), sink);
    return out;
}

// Sorted lines of many lengths and shares, a few longer than a 4 KiB
// block, enough for several blocks, and their coded stream: the edge
// tests' list.
std::vector<std::string> edge_lines() {
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; ++i) {
        const std::size_t ks = i % 500 == 250 ? 5000 + static_cast<std::size_t>(i) : static_cast<std::size_t>(i % 200);
        lines.push_back("/d" + std::to_string(i % 7) + "/" + std::string(ks, 'k') + std::to_string(i));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string coded_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return reference::encode(text).bytes;
}

// Prefixes at and around every block's edges, against the model.
TEST(Pack, LookupsOverBlockEdges) {
    const std::vector<std::string> sorted = edge_lines();
    const std::string coded = coded_lines(sorted);
    const std::string file = packed(coded, {.block_size = 4096});
    frontcode::memory_positioned in(bytes(file));
    frontcode::packed_file f(in);
    ASSERT_TRUE(f.open());
    ASSERT_GE(f.blocks(), 5u);
    std::vector<std::string> prefixes = {
        "", "/", "/d3", "/d9", "0", "~", sorted.front(), sorted.back(), sorted.back() + "x"};
    for (std::uint64_t b = 0; b < f.blocks(); ++b) {
        const std::string& first = sorted[f.block(b).lines_before];
        for (std::size_t cut : {std::size_t{1}, first.size() / 2, first.size()})
            prefixes.push_back(first.substr(0, cut));
        if (f.block(b).lines_before > 0) prefixes.push_back(sorted[f.block(b).lines_before - 1]);
        std::string below = first;
        below.back() = static_cast<char>(below.back() - 1);
        prefixes.push_back(below);
    }
    for (const std::string& prefix : prefixes) {
        frontcode::packed_look_result r;
        EXPECT_EQ(look_in(file, prefix, r), reference::look(coded, prefix)) << prefix;
        EXPECT_TRUE(r.read);
    }
}

// Damage gives no wrong line: the lookup fails, having written at most
// the lines before the damaged block.
TEST(Pack, LookupsNeverGiveAWrongLine) {
    const std::string coded = reference::encode(lines(2500, 20)).bytes;
    const std::string file = packed(coded, {.block_size = 4096});
    for (const std::string prefix : {"/usr/share/1", "/usr/share/2"}) {
        const std::string right = reference::look(coded, prefix);
        for (std::size_t at = 0; at < file.size(); ++at) {
            std::string damaged = file;
            damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
            frontcode::packed_look_result r;
            const std::string got = look_in(damaged, prefix, r);
            EXPECT_EQ(got, right.substr(0, got.size())) << "byte " << at;
            if (r.read) {
                EXPECT_EQ(got, right) << "byte " << at;
            }
        }
    }
}

// A write that fails ends the lookup with the lines written counted, not
// those found: none when the first write fails, whole ones after.
TEST(Pack, LookupsCountTheLinesWrittenWhenAWriteFails) {
    const std::string coded = reference::encode(lines(6000, 20)).bytes;
    const std::string file = packed(coded, {.block_size = 4096});
    struct full_after final : frontcode::sink {
        std::string taken;
        int writes_left;
        explicit full_after(int n) : writes_left(n) {}
        int write(std::span<const unsigned char> b) noexcept override {
            if (writes_left-- <= 0) return ENOSPC;
            taken.append(reinterpret_cast<const char*>(b.data()), b.size());
            return 0;
        }
    };
    for (int writes : {0, 1, 2}) {
        full_after sink(writes);
        frontcode::memory_positioned in(bytes(file));
        const frontcode::packed_look_result r = frontcode::look_packed(in, bytes("/usr/share/"), sink);
        EXPECT_EQ(r.read.code, frontcode::unpack_status::write_error) << writes;
        EXPECT_EQ(r.read.error, ENOSPC);
        EXPECT_EQ(r.found, static_cast<std::uint64_t>(std::count(sink.taken.begin(), sink.taken.end(), '\n')))
            << writes << " writes";
    }
}

// The lines holding a pattern, as grep -F gives them from the plain list.
std::string grep_model(const std::vector<std::string>& lines, const std::string& pattern, std::uint64_t most) {
    std::string out;
    for (const std::string& line : lines) {
        if (most == 0) break;
        if (line.find(pattern) == std::string::npos) continue;
        out += line + "\n";
        --most;
    }
    return out;
}

std::string grep_in(const std::string& file, const std::string& pattern, std::uint64_t most, unsigned threads,
                    frontcode::packed_grep_result& r) {
    std::string out;
    frontcode::string_sink sink(out);
    frontcode::memory_positioned in(bytes(file));
    const frontcode::pattern patterns[] = {frontcode::pattern_of(pattern)};
    r = frontcode::grep_packed(in, patterns, {.max_count = most}, sink, threads);
    return out;
}

// Searches on one thread and on threads a block a task, with patterns in
// and across the bytes each block's first line keeps of the line before,
// against the model; damage gives no wrong line on either.
TEST(Pack, SearchesOverBlockEdges) {
    const std::vector<std::string> lines = edge_lines();
    const std::string coded = coded_lines(lines);
    const std::string file = packed(coded, {.block_size = 4096});
    frontcode::memory_positioned in(bytes(file));
    frontcode::packed_file f(in);
    ASSERT_TRUE(f.open());
    ASSERT_GE(f.blocks(), 5u);
    std::vector<std::string> patterns = {"/d3/", "kk1", "k9", "absent"};
    for (std::uint64_t b = 1; b < f.blocks(); ++b) {
        const std::string& first = lines[f.block(b).lines_before];
        const std::size_t head = f.block(b).head;
        patterns.push_back(first.substr(head > 2 ? head - 2 : 0, 5));         // across the kept bytes' end
        patterns.push_back(first.substr(0, std::min<std::size_t>(head, 4)));  // within them
    }
    for (const std::string& pattern : patterns) {
        for (const std::uint64_t most : {UINT64_MAX, std::uint64_t{2}}) {
            const std::string want = grep_model(lines, pattern, most);
            for (const unsigned threads : {1u, 3u, 0u}) {
                frontcode::packed_grep_result r;
                EXPECT_EQ(grep_in(file, pattern, most, threads, r), want) << pattern << " threads " << threads;
                EXPECT_TRUE(r.read);
            }
        }
    }
    const std::string want = grep_model(lines, "/d3/", UINT64_MAX);
    for (std::size_t at = 0; at < file.size(); at += 97) {
        std::string damaged = file;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
        for (const unsigned threads : {1u, 3u}) {
            frontcode::packed_grep_result r;
            const std::string got = grep_in(damaged, "/d3/", UINT64_MAX, threads, r);
            EXPECT_EQ(got, want.substr(0, got.size())) << "byte " << at;
            if (r.read) {
                EXPECT_EQ(got, want) << "byte " << at;
            }
        }
    }
}

// The packed files' record walk in every instruction set against its
// definition byte by byte: a record is a count and a rest up to the next
// line feed; a count beyond the line before stops the walk, refused; the
// line's first bytes are followed. On malformed streams (runs of line
// feeds, every count, long rests across the 64-byte blocks), from lines
// before of every kind, stopping at every record, and at records longer
// than a bound (the writer's walk).
FRONTCODE_FOR_EACH_INSTRUCTION_SET(PackRecords);

TEST_P(PackRecords, FollowTheirDefinition) {
    std::vector<std::string> inputs = {"", "\0"s, "\0a\n\1b\n\2\n"s, "\n\n\n\n\n"s, "\3abc"s};
    for (std::uint32_t seed = 0; seed < 120; ++seed) {
        std::mt19937 rng(seed);
        inputs.push_back(streams::random_text(rng, 1 + seed * 13 % 700, "\n\n\0\1\2\3\xff\x0a"s + "ab"));
        inputs.push_back(reference::encode(streams::generate(seed, 1 + seed * 5 % 400)).bytes);
    }
    inputs.push_back(reference::encode(std::string(300, 'x') + "\n" + std::string(299, 'x') + "y\n").bytes);
    for (const std::string& input : inputs) {
        // An exact copy, so that a read past the end is caught.
        const std::vector<unsigned char> coded(input.begin(), input.end());
        const unsigned char* const end = coded.data() + coded.size();
        for (const auto& [length, longest] :
             {std::pair<std::uint64_t, std::size_t>{0, SIZE_MAX}, {3, SIZE_MAX}, {400, SIZE_MAX}, {3, 5}, {400, 70}}) {
            for (std::size_t stop = 0; stop <= coded.size(); stop += 1 + stop / 3) {
                frontcode::pack_detail::line_before line, model;
                for (unsigned i = 0; i < frontcode::store_capacity; ++i)
                    line.head.text[i] = model.head.text[i] = static_cast<unsigned char>('A' + i % 26);
                line.length = model.length = length;
                frontcode::pack_detail::record_run run{coded.data(), end, coded.data() + stop, &line};
                run.longest = longest;
                frontcode::pack_detail::follow_records(GetParam(), run);
                // The definition.
                const unsigned char* p = coded.data();
                std::uint64_t lines = 0;
                bool refused = false;
                for (;;) {
                    if (p >= coded.data() + stop || end - p < 2) break;
                    const auto* lf = static_cast<const unsigned char*>(std::memchr(p + 1, '\n', end - p - 1));
                    if (lf == nullptr || static_cast<std::size_t>(lf - p) + 1 > longest) break;
                    if (p[0] > model.length) {
                        refused = true;
                        break;
                    }
                    const std::size_t rest = lf - p - 1;
                    for (std::size_t i = 0; i < rest && p[0] + i < frontcode::store_capacity; ++i)
                        model.head.text[p[0] + i] = p[1 + i];
                    model.length = p[0] + rest;
                    ++lines;
                    p = lf + 1;
                }
                const std::string where = "input of " + std::to_string(coded.size()) + " bytes, line before of " +
                                          std::to_string(length) + ", stop at " + std::to_string(stop) +
                                          ", records up to " + std::to_string(longest);
                ASSERT_EQ(run.stopped, p) << where;
                ASSERT_EQ(run.lines, lines) << where;
                ASSERT_EQ(run.refused, refused) << where;
                ASSERT_EQ(line.length, model.length) << where;
                const std::size_t held = frontcode::held_length(model.length);
                ASSERT_EQ(std::memcmp(line.head.text, model.head.text, held), 0) << where;
            }
        }
    }
}

}  // namespace
