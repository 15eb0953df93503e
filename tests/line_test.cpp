// SPDX-License-Identifier: MIT
// The line encoder and the line decoder: lines handed in one at a time code
// as the stream of them, lines handed out are what decode writes, and what
// stands whole when a sink fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <frontcode/codec.h>

#include "reference.h"
#include "streams.h"

using namespace std::string_literals;

namespace {

TEST(LineEncoder, WholeStaysAtTheLastRecordEndWritten) {
    // The first write takes part of a long line; the last, refused, holds
    // that line's end: whole must not count it.
    struct takes_one_write final : frontcode::sink {
        std::size_t writes = 0;
        int write(std::span<const unsigned char>) noexcept override { return writes++ < 2 ? 0 : EPIPE; }
    } sink;
    frontcode::line_encoder lines(sink);
    EXPECT_TRUE(lines.put(std::string(20000, 'a')));  // two buffers' worth written
    EXPECT_TRUE(lines.put("b"));
    const frontcode::result r = lines.finish();
    EXPECT_EQ(r.code, frontcode::status::write_error);
    EXPECT_GT(r.written, 0u);
    EXPECT_EQ(r.whole, 0u);
}

TEST(LineEncoder, CodesLinesAsTheStreamOfThem) {
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
        const std::string plain = reference::with_final_line_feed(streams::generate(seed, 3000));
        const reference::coded expected = reference::encode(plain);
        std::string out;
        frontcode::string_sink sink(out);
        frontcode::line_encoder lines(sink);
        bool all_put = true;
        for (const std::string& line : reference::split_lines(plain)) all_put = lines.put(line) && all_put;
        const frontcode::result r = lines.finish();
        EXPECT_EQ(out, expected.bytes) << "seed " << seed;
        EXPECT_EQ(all_put, !expected.aborted);
        EXPECT_EQ(r.code, expected.aborted ? frontcode::status::same_count_exceeded : frontcode::status::done);
        EXPECT_EQ(r.written, out.size());
        EXPECT_EQ(r.whole, out.size());
    }
}

TEST(LineDecoder, HandsOutTheLinesDecodeWrites) {
    std::mt19937 rng(11);
    std::vector<std::string> inputs = {"", "\0car\n\3t\n\2t\n\0dog\n"s, "\0abc\n\5x\n\0a\n\1"s,
                                       "\0"s + std::string(300000, 'w') + "\n\xff" "end\n\1"};
    for (int round = 0; round < 100; ++round) inputs.push_back(streams::random_coded(rng, 600));
    for (const std::string& input : inputs) {
        frontcode::memory_source in(input);
        frontcode::line_decoder lines(in);
        std::string all, line;
        while (lines.next(line)) all += line + '\n';
        EXPECT_TRUE(lines.outcome());
        EXPECT_EQ(all, reference::decode(input));
    }
}

}  // namespace
