// SPDX-License-Identifier: MIT
// The byte layer: pieces across refills, raw bytes, the end of input,
// writing out before each wait, and failures recorded rather than acted on.
#include <gtest/gtest.h>

#include <cerrno>

#include "byte_io.h"
#include "harness.h"
#include "records.h"
#include "reference.h"
#include "streams.h"

using namespace std::string_literals;

namespace {

// Hands out its chunks one read at a time, as much of each as fits: 0 bytes
// for an empty chunk (an end of input, as a terminal gives at ^D), and after
// the last one fails with `error`, if set.
struct scripted_source final : frontcode::source {
    std::vector<std::string> chunks;
    int error = 0;
    std::size_t reads = 0;
    std::size_t next = 0;   // chunk
    std::size_t taken = 0;  // of that chunk

    std::size_t read(std::span<unsigned char> into, int& err) override {
        ++reads;
        if (next == chunks.size()) {
            err = error;
            return 0;
        }
        const std::string& c = chunks[next];
        const std::size_t n = std::min(into.size(), c.size() - taken);
        std::copy_n(c.begin() + static_cast<std::ptrdiff_t>(taken), n, into.begin());
        taken += n;
        if (taken == c.size()) {
            ++next;
            taken = 0;
        }
        return n;
    }
};

struct reader_io {
    reader_io(frontcode::source& src, std::size_t in_size)
        : in_buf(in_size), out_buf(frontcode::min_output_buffer), out(sink, out_buf),
          in(src, in_buf, frontcode::previous_line_behind, &out, frontcode::scan::portable::byte_mask) {}
    std::vector<unsigned char> in_buf;
    std::vector<unsigned char> out_buf;
    std::string written;
    frontcode::string_sink sink{written};
    frontcode::writer out;
    frontcode::line_reader in;
};

// Reads `input` piece by piece the way the encoder does and checks each
// piece's promise: a head holds store_capacity bytes unless its line ends first.
std::vector<std::string> lines_by_pieces(std::string_view input, std::size_t in_size) {
    frontcode::memory_source src(input);
    reader_io io(src, in_size);
    std::vector<std::string> lines;
    frontcode::piece p;
    while (io.in.next_piece(p, frontcode::store_capacity)) {
        std::string line(reinterpret_cast<const char*>(p.data), p.size);
        if (!p.last) {
            EXPECT_GE(p.size, frontcode::store_capacity);
        }
        for (bool last = p.last; !last && io.in.next_piece(p, 1); last = p.last) {
            EXPECT_GT(p.size + p.last, 0u) << "a piece must move the line on";
            line.append(reinterpret_cast<const char*>(p.data), p.size);
        }
        lines.push_back(line);
    }
    return lines;
}

TEST(Reader, PiecesRebuildEveryLineAtEveryBufferSize) {
    const std::string inputs[] = {
        "",
        "\n",
        "\n\n\n",
        "car\ncart\ncat\ndog\n",
        "no final line feed",
        std::string(256, 'a') + "\n" + std::string(257, 'b') + "\n" + std::string(1000, 'c'),
        "nul\0inside\nand\r\n"s,
        streams::generate(4),
        streams::generate(9),
    };
    for (const std::string& input : inputs)
        for (std::size_t size : harness::buffer_sizes())
            ASSERT_EQ(lines_by_pieces(input, size), reference::split_lines(input))
                << "buffer " << size << " input of " << input.size() << " bytes";
}

TEST(Reader, KeepsThePreviousLineInPlaceAcrossRefills) {
    // Lines of every length up to a full store, read in chunks that end
    // anywhere, each compared with the bytes the reader says lie before it.
    std::string input;
    for (std::size_t n = 0; n <= frontcode::store_capacity; n += 7) input += std::string(n, char('a' + n % 26)) + '\n';
    for (std::size_t chunk : {1, 5, 64, 300}) {
        scripted_source src;
        for (std::size_t at = 0; at < input.size(); at += chunk) src.chunks.push_back(input.substr(at, chunk));
        reader_io io(src, harness::smallest);
        std::string prev;
        bool first = true;
        frontcode::piece p;
        while (io.in.next_piece(p, frontcode::store_capacity)) {
            ASSERT_TRUE(p.last);
            if (!std::exchange(first, false)) {
                const unsigned char* before = io.in.bytes_before(p.data, prev.size() + 1);
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(before), prev.size() + 1), prev + '\n');
            }
            prev.assign(reinterpret_cast<const char*>(p.data), p.size);
        }
    }
}

TEST(Reader, RawBytesAndPiecesInterleave) {
    // A record's count byte may be a line feed or NUL and is never a line end.
    const std::string input = "\n\nab\n\0"s;
    frontcode::memory_source src(input);
    reader_io io(src, harness::smallest);
    EXPECT_EQ(io.in.next_byte(), '\n');
    frontcode::piece p;
    ASSERT_TRUE(io.in.next_piece(p, 1));
    EXPECT_EQ(p.size, 0u);
    EXPECT_TRUE(p.last);
    ASSERT_TRUE(io.in.next_piece(p, 1));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data), p.size), "ab");
    EXPECT_EQ(io.in.next_byte(), 0);
    EXPECT_EQ(io.in.next_byte(), -1);
    EXPECT_FALSE(io.in.next_piece(p, 1));
}

TEST(Reader, DoesNotReadAgainAfterTheEnd) {
    scripted_source src;
    src.chunks = {"a\n", "", "late\n"};
    reader_io io(src, harness::smallest);
    frontcode::piece p;
    ASSERT_TRUE(io.in.next_piece(p, 1));
    EXPECT_FALSE(io.in.next_piece(p, 1));
    EXPECT_FALSE(io.in.next_piece(p, 1));
    EXPECT_EQ(io.in.next_byte(), -1);
    EXPECT_EQ(src.reads, 2u);
}

TEST(Reader, DropsTheLineAReadErrorCutsShort) {
    scripted_source src;
    src.chunks = {"whole\npart"};
    src.error = EIO;
    reader_io io(src, harness::smallest);
    frontcode::piece p;
    ASSERT_TRUE(io.in.next_piece(p, frontcode::store_capacity));
    EXPECT_FALSE(io.in.next_piece(p, frontcode::store_capacity));
    EXPECT_EQ(io.in.error(), EIO);
}

TEST(Reader, WritesOutPendingOutputBeforeEachRead) {
    frontcode::memory_source src("x\n");
    reader_io io(src, harness::smallest);
    io.out.put(reinterpret_cast<const unsigned char*>("ready"), 5);
    EXPECT_EQ(io.written, "");
    frontcode::piece p;
    ASSERT_TRUE(io.in.next_piece(p, 1));
    EXPECT_EQ(io.written, "ready");
}

TEST(Writer, KeepsOrderAcrossSmallAndOversizedWrites) {
    std::string written;
    frontcode::string_sink sink(written);
    std::vector<unsigned char> buf(256 + frontcode::scan::slack);
    frontcode::writer out(sink, buf);
    std::string expected;
    for (std::size_t n : {0, 1, 255, 256, 257, 100, 5000, 3, 256, 1}) {
        std::string chunk(n, static_cast<char>('a' + n % 26));
        out.put(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
        out.put_byte('|');
        expected += chunk + '|';
    }
    out.flush();
    EXPECT_EQ(written, expected);
    EXPECT_EQ(out.written(), expected.size());
}

TEST(Writer, DropsEverythingAfterTheSinkFails) {
    unsigned char room[10];
    frontcode::buffer_sink sink(room);
    std::vector<unsigned char> buf(64 + frontcode::scan::slack);
    frontcode::writer out(sink, buf);
    const std::string chunk(40, 'z');
    for (int i = 0; i < 5; ++i) out.put(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
    out.flush();
    EXPECT_EQ(out.error(), ENOSPC);
    EXPECT_EQ(out.written(), 0u);
    EXPECT_EQ(sink.bytes().size(), sizeof room);
}

}  // namespace
