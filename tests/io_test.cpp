// The shared reader and writer: pieces across refills, raw bytes, the end of
// input, and writing out before each wait.
#include <gtest/gtest.h>

#include "harness.h"
#include "reference.h"
#include "streams.h"

using namespace std::string_literals;

namespace {

// Reads `input` piece by piece the way the compressor does and checks each
// piece's promise: a head holds store_capacity bytes unless its line ends first.
std::vector<std::string> lines_by_pieces(std::string_view input, std::size_t in_size) {
    harness::io io(input, in_size, 256);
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

TEST(Reader, RawBytesAndPiecesInterleave) {
    // A record's count byte may be a line feed or NUL and is never a line end.
    harness::io io("\n\nab\n\0"s, harness::smallest, 256);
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
    harness::io io("a\n", harness::smallest, 256);
    frontcode::piece p;
    ASSERT_TRUE(io.in.next_piece(p, 1));
    ASSERT_FALSE(io.in.next_piece(p, 1));
    // More bytes after the end has been seen, as a terminal gives after ^D.
    ASSERT_EQ(pwrite(io.in_fd, "late\n", 5, 2), 5);
    EXPECT_FALSE(io.in.next_piece(p, 1));
    EXPECT_EQ(io.in.next_byte(), -1);
}

TEST(Reader, WritesOutPendingOutputBeforeEachRead) {
    harness::io io("x\n", harness::smallest, 256);
    io.out.put("ready", 5);
    EXPECT_EQ(harness::contents(io.out_fd), "");
    frontcode::piece p;
    ASSERT_TRUE(io.in.next_piece(p, 1));
    EXPECT_EQ(harness::contents(io.out_fd), "ready");
}

TEST(Writer, KeepsOrderAcrossSmallAndOversizedWrites) {
    harness::io io("", harness::smallest, 256);
    std::string expected;
    for (std::size_t n : {0, 1, 255, 256, 257, 100, 5000, 3, 256, 1}) {
        std::string chunk(n, static_cast<char>('a' + n % 26));
        io.out.put(chunk.data(), chunk.size());
        io.out.put_byte('|');
        expected += chunk + '|';
    }
    EXPECT_EQ(io.output(), expected);
}

}  // namespace
