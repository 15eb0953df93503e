// SPDX-License-Identifier: MIT
// The step-wise encoder and decoder as callers drive them: any split of the
// input and any output room give the same bytes, every call makes progress,
// an error comes after every earlier record, and bad arguments change
// nothing. Also the line encoder and the C interface's handles.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <frontcode/c.h>

#include "expand.h"
#include "harness.h"
#include "pieces.h"
#include "reference.h"
#include "streams.h"
#include "trunc.h"
#include "versioned.h"

using namespace std::string_literals;

namespace {

class StepEachVersion : public harness::each_version {};
FRONTCODE_FOR_EACH_VERSION(StepEachVersion);

TEST_P(StepEachVersion, AnySplitGivesTheBytesOfOneCall) {
    std::mt19937 rng(17);
    frontcode::encoder enc;
    frontcode::decoder dec;
    for (std::uint32_t seed = 0; seed < 120; ++seed) {
        const std::string plain = streams::generate(seed, 2500);
        const reference::coded expected = reference::encode(plain);
        for (std::size_t most : {std::size_t{1}, std::size_t{3}, std::size_t{70}, std::size_t{600}, std::size_t{70000}}) {
            frontcode::reset_encoder(enc, GetParam());
            const auto [coded, status] = pieces::run_in_pieces(enc, &frontcode::encoder::encode, plain, rng, most);
            ASSERT_EQ(coded, expected.bytes) << "seed " << seed << " pieces up to " << most;
            ASSERT_EQ(status, expected.aborted ? FRONTCODE_SAME_COUNT_EXCEEDED : FRONTCODE_DONE);
            frontcode::reset_decoder(dec, GetParam());
            const auto [lines, dstatus] = pieces::run_in_pieces(dec, &frontcode::decoder::decode, expected.bytes, rng, most);
            ASSERT_EQ(lines, reference::decode(expected.bytes)) << "seed " << seed << " pieces up to " << most;
            ASSERT_EQ(dstatus, FRONTCODE_DONE);
        }
    }
}

TEST_P(StepEachVersion, ArbitraryBytesDecodeLikeTheModelInAnyPieces) {
    std::mt19937 rng(29);
    frontcode::decoder dec;
    for (int round = 0; round < 300; ++round) {
        std::string bytes;
        for (std::size_t n = rng() % 900; n != 0; --n) bytes += static_cast<char>(rng() % 3 == 0 ? '\n' : rng() % 256);
        frontcode::reset_decoder(dec, GetParam());
        const auto [lines, status] = pieces::run_in_pieces(dec, &frontcode::decoder::decode, bytes, rng, 1 + rng() % 300);
        ASSERT_EQ(lines, reference::decode(bytes)) << "round " << round;
        ASSERT_EQ(status, FRONTCODE_DONE);
    }
}

TEST(Step, TheErrorComesAfterEveryEarlierRecordAndStays) {
    const std::string a = std::string(256, 'p') + "one", b = std::string(256, 'p') + "two";
    const std::string plain = "first\n" + a + "\n" + b + "\nnever\n";
    const std::string earlier = "\0first\n\0"s + a + "\n";
    for (std::size_t room : {1, 7, 4096}) {
        frontcode::encoder enc;
        frontcode_in in{plain.data(), plain.size(), 0};
        std::string out;
        int status = FRONTCODE_MORE;
        std::vector<unsigned char> buf(room);
        while (status == FRONTCODE_MORE) {
            frontcode_out o{buf.data(), buf.size(), 0};
            status = enc.encode(in, o, true);
            out.append(reinterpret_cast<const char*>(buf.data()), o.pos);
        }
        EXPECT_EQ(status, FRONTCODE_SAME_COUNT_EXCEEDED);
        EXPECT_EQ(out, earlier) << "room " << room;
        EXPECT_EQ(enc.line(), 3u);
        EXPECT_EQ(enc.whole(), earlier.size());
        // It stays in the error, doing nothing, until reset.
        frontcode_out o{buf.data(), buf.size(), 0};
        const std::size_t at = in.pos;
        EXPECT_EQ(enc.encode(in, o, true), FRONTCODE_SAME_COUNT_EXCEEDED);
        EXPECT_EQ(in.pos, at);
        EXPECT_EQ(o.pos, 0u);
        enc.reset();
        unsigned char fresh[8];
        frontcode_in again{"x\n", 2, 0};
        frontcode_out o2{fresh, sizeof fresh, 0};
        EXPECT_EQ(enc.encode(again, o2, true), FRONTCODE_DONE);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(fresh), o2.pos), "\0x\n"s);
    }
}

TEST(Step, BadArgumentsChangeNothing) {
    unsigned char room[16];
    frontcode::encoder enc;
    frontcode_in past{"ab\n", 3, 4};
    frontcode_out out{room, sizeof room, 0};
    EXPECT_EQ(enc.encode(past, out, true), FRONTCODE_BAD_ARGUMENT);
    frontcode_in in{"ab\n", 3, 0};
    frontcode_out out_past{room, 4, 5};
    EXPECT_EQ(enc.encode(in, out_past, true), FRONTCODE_BAD_ARGUMENT);
    frontcode_in null_in{nullptr, 3, 0};
    EXPECT_EQ(enc.encode(null_in, out, true), FRONTCODE_BAD_ARGUMENT);
    EXPECT_EQ(in.pos, 0u);
    EXPECT_EQ(out.pos, 0u);
    // The stream goes on as if those calls had not been made.
    EXPECT_EQ(enc.encode(in, out, true), FRONTCODE_DONE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(room), out.pos), "\0ab\n"s);

    // The C functions take null handles and null buffers without harm.
    EXPECT_EQ(frontcode_encode(nullptr, &out, &in, 1), FRONTCODE_BAD_ARGUMENT);
    EXPECT_EQ(frontcode_decode(nullptr, &out, &in, 1), FRONTCODE_BAD_ARGUMENT);
    frontcode_encoder* e = frontcode_encoder_create();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(frontcode_encode(e, nullptr, &in, 1), FRONTCODE_BAD_ARGUMENT);
    EXPECT_EQ(frontcode_encode(e, &out, nullptr, 1), FRONTCODE_BAD_ARGUMENT);
    frontcode_encoder_free(e);
    frontcode_encoder_free(nullptr);
    frontcode_decoder_free(nullptr);
    frontcode_encoder_reset(nullptr);
    EXPECT_STREQ(frontcode_version(), FRONTCODE_VERSION_STRING);
}

TEST(Step, NullBuffersWithNoRoomAreHarmless) {
    // A null pointer with size 0 is no buffer at all: it is never passed to
    // a copy, also while output is held back for the next call.
    frontcode::encoder enc;
    unsigned char one[1];
    frontcode_in in{"ab\n", 3, 0};
    frontcode_out out{one, 1, 0};
    ASSERT_EQ(enc.encode(in, out, true), FRONTCODE_MORE);  // the record's other bytes are held
    frontcode_in no_in{nullptr, 0, 0};
    frontcode_out no_out{nullptr, 0, 0};
    EXPECT_EQ(enc.encode(no_in, no_out, false), FRONTCODE_MORE);
    EXPECT_EQ(enc.encode(in, no_out, true), FRONTCODE_MORE);
    std::string got(1, static_cast<char>(one[0]));
    while (true) {
        out = {one, 1, 0};
        const int status = enc.encode(in, out, true);
        got.append(reinterpret_cast<const char*>(one), out.pos);
        if (status != FRONTCODE_MORE) break;
    }
    EXPECT_EQ(got, "\0ab\n"s);

    frontcode::decoder dec;
    EXPECT_EQ(dec.decode(no_in, no_out, false), FRONTCODE_MORE);
    frontcode_in count{"\0", 1, 0};
    EXPECT_EQ(dec.decode(count, no_out, false), FRONTCODE_MORE);  // a rest is being gathered
    EXPECT_EQ(dec.decode(no_in, no_out, false), FRONTCODE_MORE);
    EXPECT_EQ(dec.decode(no_in, no_out, true), FRONTCODE_DONE);
}

TEST(Step, TheDecodersLineCountNeverGoesBack) {
    // A count with nothing after it at the end stands for no line.
    const std::string coded = "\0a\n\5"s;
    frontcode::decoder dec;
    unsigned char room[16];
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < coded.size(); ++i) {
        frontcode_in in{coded.data() + i, 1, 0};
        frontcode_out out{room, sizeof room, 0};
        const bool end = i + 1 == coded.size();
        EXPECT_EQ(dec.decode(in, out, end), end ? FRONTCODE_DONE : FRONTCODE_MORE);
        EXPECT_GE(dec.line(), last) << "after byte " << i;
        last = dec.line();
    }
    EXPECT_EQ(last, 1u);
}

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

}  // namespace
