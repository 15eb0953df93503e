// SPDX-License-Identifier: MIT
// The line encoder and the line decoder: lines handed in one at a time code
// as the stream of them, lines handed out are what decode writes, and what
// stands whole when a sink fails.
#include <gtest/gtest.h>

#include <algorithm>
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
                                       "\0"s + std::string(300000, 'w') + "\n\377end\n\1"};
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

TEST(LineDecoder, EndsAtTheFirstReadErrorAsDecodeDoes) {
    // A source that fails once with EAGAIN (losing nothing: it would go on
    // after), or that claims more bytes than it was given room for. The
    // lines before are whole; after the error no line comes, and the source
    // is not read again.
    struct failing_source final : frontcode::source {
        std::string bytes;
        std::size_t at = 0, fail_at = 0, reads = 0;
        bool over_claim = false, failed = false;
        std::size_t read(std::span<unsigned char> into, int& error) noexcept override {
            ++reads;
            const std::size_t n = std::min({into.size(), bytes.size() - at, std::size_t{1000}});
            if (!failed && at + n > fail_at) {
                failed = true;
                if (!over_claim) {
                    error = EAGAIN;
                    return 0;
                }
                std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
                return into.size() + 1;  // and wrote no more than it was given
            }
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, into.begin());
            at += n;
            return n;
        }
    };
    std::string plain;
    for (int i = 0; i < 300; ++i) plain += std::to_string(i * 7919 % 10007) + std::string(1000, 'a' + i % 26) + "\n";
    const std::string coded = reference::encode(plain).bytes;
    const std::vector<std::string> lines = reference::split_lines(plain);
    for (const bool over_claim : {false, true}) {
        const int expected_error = over_claim ? EOVERFLOW : EAGAIN;
        failing_source in;
        in.bytes = coded;
        in.fail_at = 100000;
        in.over_claim = over_claim;
        frontcode::line_decoder decoder(in);
        std::vector<std::string> got;
        for (std::string line; decoder.next(line);) got.push_back(line);
        const std::size_t reads = in.reads;
        std::string line = "stale";
        EXPECT_FALSE(decoder.next(line)) << "over-claiming " << over_claim;
        EXPECT_EQ(line, "");
        EXPECT_EQ(in.reads, reads);
        EXPECT_EQ(decoder.outcome().code, frontcode::status::read_error);
        EXPECT_EQ(decoder.outcome().error, expected_error);
        ASSERT_LT(got.size(), lines.size());
        EXPECT_GT(got.size(), 50u);
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], lines[i]) << "line " << i;

        failing_source again;
        again.bytes = coded;
        again.fail_at = 100000;
        again.over_claim = over_claim;
        std::string out;
        frontcode::string_sink sink(out);
        const frontcode::result r = frontcode::decode(again, sink);
        EXPECT_EQ(r.code, frontcode::status::read_error);
        EXPECT_EQ(r.error, expected_error);
    }
}

}  // namespace
