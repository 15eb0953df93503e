// SPDX-License-Identifier: MIT
// The step-wise encoder and decoder as callers drive them: any split of the
// input and any output room give the same bytes, every call makes progress,
// an error comes after every earlier record, bad arguments change nothing,
// and null buffers with no room are harmless.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <frontcode/c.h>

#include "coders.h"
#include "each_instruction_set.h"
#include "harness.h"
#include "pieces.h"
#include "reference.h"
#include "streams.h"

using namespace std::string_literals;

namespace {

// Runs the encoder and decoder one call at a time through input and output descriptors whose pos
// fields show how far each side has got. The tests run per instruction set feed streams in random
// pieces and compare the bytes and the final status with the reference model. The plain tests walk
// single streams by hand to pin down a sticky error, refused arguments, held output and the line
// count. A caller repeats a call while the status is more, with fresh output room, and resets a
// coder before giving it another stream.
FRONTCODE_FOR_EACH_INSTRUCTION_SET(StepEachInstructionSet);

// One encoder and one decoder serve all 600 runs (120 seeds by five piece bounds), so this also
// checks that a reset clears whatever the run before left, the state after a refused line
// included.
TEST_P(StepEachInstructionSet, AnySplitGivesTheBytesOfOneCall) {
    std::mt19937 rng(17);
    frontcode::encoder enc;
    frontcode::decoder dec;
    for (std::uint32_t seed = 0; seed < 120; ++seed) {
        const std::string plain = streams::generate(seed, 2500);
        const reference::coded expected = reference::encode(plain);
        for (std::size_t most :
             {std::size_t{1}, std::size_t{3}, std::size_t{70}, std::size_t{600}, std::size_t{70000}}) {
            frontcode::reset_encoder(enc, GetParam());
            const auto [coded, status] = pieces::run_in_pieces(enc, &frontcode::encoder::encode, plain, rng, most);
            ASSERT_EQ(coded, expected.bytes) << "seed " << seed << " pieces up to " << most;
            // When the model aborts, its bytes hold just the records before the refused line. That
            // is still a complete coded stream, so the decoder below must end with done in either
            // case.
            ASSERT_EQ(status, expected.aborted ? FRONTCODE_SAME_COUNT_EXCEEDED : FRONTCODE_DONE);
            frontcode::reset_decoder(dec, GetParam());
            const auto [lines, dstatus] =
                pieces::run_in_pieces(dec, &frontcode::decoder::decode, expected.bytes, rng, most);
            ASSERT_EQ(lines, reference::decode(expected.bytes)) << "seed " << seed << " pieces up to " << most;
            ASSERT_EQ(dstatus, FRONTCODE_DONE);
        }
    }
}

// The bytes are random, so counts past the line before and missing final line feeds turn up. The
// decoder has to finish with done on all of them, as the model gives lines for any input.
TEST_P(StepEachInstructionSet, ArbitraryBytesDecodeLikeTheModelInAnyPieces) {
    std::mt19937 rng(29);
    frontcode::decoder dec;
    for (int round = 0; round < 300; ++round) {
        // The length is drawn from 0 to 899, so an empty stream can occur too.
        const std::string bytes = streams::random_coded(rng, 900);
        frontcode::reset_decoder(dec, GetParam());
        const auto [lines, status] =
            pieces::run_in_pieces(dec, &frontcode::decoder::decode, bytes, rng, 1 + rng() % 300);
        ASSERT_EQ(lines, reference::decode(bytes)) << "round " << round;
        ASSERT_EQ(status, FRONTCODE_DONE);
    }
}

TEST(Step, TheErrorComesAfterEveryEarlierRecordAndStays) {
    // Both lines are 259 bytes and share 256, one more than a count byte can hold, so the second
    // cannot be coded.
    const std::string a = std::string(256, 'p') + "one", b = std::string(256, 'p') + "two";
    const std::string plain = "first\n" + a + "\n" + b + "\nnever\n";
    // 7 bytes for the first record and 1 + 259 + 1 for the second make 268, the value whole() must
    // report below.
    const std::string earlier = "\0first\n\0"s + a + "\n";
    for (std::size_t room : {1, 7, 4096}) {
        frontcode::encoder enc;
        frontcode_in in{plain.data(), plain.size(), 0};
        std::string out;
        auto status = frontcode::step_status::more;
        std::vector<unsigned char> buf(room);
        // The input keeps its position between turns while the output starts empty each time. With
        // room for 1 byte, the 268 bytes need at least 268 calls.
        while (status == frontcode::step_status::more) {
            frontcode_out o{buf.data(), buf.size(), 0};
            status = enc.encode(o, in, true);
            out.append(reinterpret_cast<const char*>(buf.data()), o.pos);
        }
        EXPECT_EQ(status, frontcode::step_status::same_count_exceeded);
        EXPECT_EQ(out, earlier) << "room " << room;
        // The refused line is counted: it is the third, after two coded ones.
        EXPECT_EQ(enc.line(), 3u);
        EXPECT_EQ(enc.whole(), earlier.size());
        // It stays in the error, doing nothing, until reset.
        frontcode_out o{buf.data(), buf.size(), 0};
        const std::size_t at = in.pos;
        EXPECT_EQ(enc.encode(o, in, true), frontcode::step_status::same_count_exceeded);
        EXPECT_EQ(in.pos, at);
        EXPECT_EQ(o.pos, 0u);
        // Only the reset leaves the error state; the same object then codes a new stream from its
        // first line.
        enc.reset();
        unsigned char fresh[8];
        frontcode_in again{"x\n", 2, 0};
        frontcode_out o2{fresh, sizeof fresh, 0};
        EXPECT_EQ(enc.encode(o2, again, true), frontcode::step_status::done);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(fresh), o2.pos), "\0x\n"s);
    }
}

TEST(Step, BadArgumentsChangeNothing) {
    unsigned char room[16];
    frontcode::encoder enc;
    // Position 4 lies past size 3; the output case below has 5 past 4, and the last has a null
    // pointer with a nonzero size.
    frontcode_in past{"ab\n", 3, 4};
    frontcode_out out{room, sizeof room, 0};
    EXPECT_EQ(enc.encode(out, past, true), frontcode::step_status::bad_argument);
    frontcode_in in{"ab\n", 3, 0};
    frontcode_out out_past{room, 4, 5};
    EXPECT_EQ(enc.encode(out_past, in, true), frontcode::step_status::bad_argument);
    frontcode_in null_in{nullptr, 3, 0};
    EXPECT_EQ(enc.encode(out, null_in, true), frontcode::step_status::bad_argument);
    // These two were the valid partners in the refused calls, so neither may have moved.
    EXPECT_EQ(in.pos, 0u);
    EXPECT_EQ(out.pos, 0u);
    // The stream goes on as if those calls had not been made.
    EXPECT_EQ(enc.encode(out, in, true), frontcode::step_status::done);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(room), out.pos), "\0ab\n"s);
}

TEST(Step, NullBuffersWithNoRoomAreHarmless) {
    // A null pointer with size 0 is no buffer at all: it is never passed to
    // a copy, also while output is held back for the next call.
    frontcode::encoder enc;
    unsigned char one[1];
    frontcode_in in{"ab\n", 3, 0};
    frontcode_out out{one, 1, 0};
    // The record is four bytes, a zero count and "ab\n", so one fits and three must wait, even
    // though the input is marked as ended.
    ASSERT_EQ(enc.encode(out, in, true), frontcode::step_status::more);  // the record's other bytes are held
    frontcode_in no_in{nullptr, 0, 0};
    frontcode_out no_out{nullptr, 0, 0};
    EXPECT_EQ(enc.encode(no_out, no_in, false), frontcode::step_status::more);
    EXPECT_EQ(enc.encode(no_out, in, true), frontcode::step_status::more);
    // The first byte was delivered by the call above, before the loop reuses the one-byte buffer.
    std::string got(1, static_cast<char>(one[0]));
    while (true) {
        out = {one, 1, 0};
        const frontcode::step_status status = enc.encode(out, in, true);
        // Appended before the status is tested, because the call that reports done may also
        // deliver a byte.
        got.append(reinterpret_cast<const char*>(one), out.pos);
        if (status != frontcode::step_status::more) break;
    }
    EXPECT_EQ(got, "\0ab\n"s);

    frontcode::decoder dec;
    EXPECT_EQ(dec.decode(no_out, no_in, false), frontcode::step_status::more);
    frontcode_in count{"\0", 1, 0};
    EXPECT_EQ(dec.decode(no_out, count, false), frontcode::step_status::more);  // a rest is being gathered
    EXPECT_EQ(dec.decode(no_out, no_in, false), frontcode::step_status::more);
    // A lone count yields no line, so the decoder can finish without any output room.
    EXPECT_EQ(dec.decode(no_out, no_in, true), frontcode::step_status::done);
}

// Feeding one byte per call makes the count visible after each byte, with the end flag set only on
// the last, the stray count of 5.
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
        EXPECT_EQ(dec.decode(out, in, end), end ? frontcode::step_status::done : frontcode::step_status::more);
        EXPECT_GE(dec.line(), last) << "after byte " << i;
        last = dec.line();
    }
    // Only "a" is a line; the trailing count adds none.
    EXPECT_EQ(last, 1u);
}

}  // namespace
