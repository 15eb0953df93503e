// SPDX-License-Identifier: MIT
// The decoder against the format's model, well-formed and malformed streams
// alike, with records across buffer refills; and the line-by-line decoder.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "each_instruction_set.h"
#include "harness.h"
#include "isa/block.h"
#include "records.h"
#include "reference.h"
#include "streams.h"

using namespace std::string_literals;

namespace {

FRONTCODE_FOR_EACH_INSTRUCTION_SET(ExpandEachInstructionSet);

TEST_P(ExpandEachInstructionSet, MatchesTheModelAtEveryBufferSize) {
    const harness::instruction_set v = GetParam();
    const std::string inputs[] = {
        "\0car\n\3t\n\2t\n\0dog\n"s,
        "\0abcdefghijkl\n\x0aXY\n"s,  // a count that is the line feed byte
        "\0abc\n\5x\n\2\n\7\n"s,      // counts beyond the previous line
        "\0a\n\1"s,                   // ends right after a count
        "\0a\n\1bc"s,                 // a last rest with no line feed
        "\3first\n"s,                 // a first count with nothing to share
        "\0nul\0in rest\n\4more\n"s,
        "\0"s + std::string(400, 'm') + "\n\xff" + std::string(300, 'n') + "\n\xff\n\xfe" + "o\n",
        "\n\n\n"s,  // counts of 10 over the empty line
    };
    for (const std::string& input : inputs) {
        const std::string expected = reference::decode(input);
        for (std::size_t size : harness::buffer_sizes())
            ASSERT_EQ(harness::run_expand(input, size, frontcode::min_output_buffer, v), expected) << "buffer " << size;
    }
}

TEST_P(ExpandEachInstructionSet, RestoresWhatTruncWrote) {
    const harness::instruction_set v = GetParam();
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        const std::string plain = streams::generate(seed, 3000);
        const reference::coded coded = reference::encode(plain);
        const std::string expected =
            coded.aborted ? reference::decode(coded.bytes) : reference::with_final_line_feed(plain);
        for (std::size_t size : {harness::smallest, harness::smallest + 7, std::size_t{1024}, std::size_t{65536}})
            ASSERT_EQ(harness::run_expand(coded.bytes, size, size, v), expected)
                << "seed " << seed << " buffer " << size;
    }
}

TEST_P(ExpandEachInstructionSet, DecodesArbitraryBytesLikeTheModel) {
    const harness::instruction_set v = GetParam();
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        const std::string bytes = streams::random_coded(rng, 600);
        for (std::size_t size : {harness::smallest, std::size_t{700}})
            ASSERT_EQ(harness::run_expand(bytes, size, frontcode::min_output_buffer, v), reference::decode(bytes))
                << "round " << round;
    }
}

TEST(Expand, JoinedStreamsGiveTheJoinedLines) {
    // Every coded stream starts from the empty line, so coded chunks of a
    // list, joined, expand to the whole list.
    for (std::uint32_t seed = 0; seed < 200; seed += 2) {
        const std::string a = reference::with_final_line_feed(streams::generate(seed, 3000));
        const std::string b = streams::generate(seed + 1, 3000);
        const harness::outcome coded_a = harness::run_trunc(a, 4096), coded_b = harness::run_trunc(b, 4096);
        if (coded_a.aborted() || coded_b.aborted()) continue;
        ASSERT_EQ(harness::run_expand(coded_a.out + coded_b.out, harness::smallest + seed),
                  a + reference::with_final_line_feed(b))
            << "seeds " << seed << ", " << seed + 1;
    }
}

TEST_P(ExpandEachInstructionSet, ListsThatChangeFromShortToLongLinesComeBack) {
    const harness::instruction_set v = GetParam();
    // The decoder picks its way of rebuilding lines from the buffer before,
    // so the lines right after a stretch of words, of every length up to
    // the store's, and after lines of varying length, must come back as well
    // as any others.
    std::mt19937 rng(3);
    std::vector<std::string> lines;
    for (std::size_t part = 0; part < 13; ++part) {
        for (int i = 0; i < 300; ++i) lines.push_back(streams::random_text(rng, 1 + rng() % 12, "ab/"));
        for (std::size_t i = 0; i < 20; ++i)
            lines.push_back(streams::random_text(rng, 14 + (part * 20 + i) % 236, "ab/"));
        // Lines of varying length, that make it blend every register.
        for (int i = 0; i < 300; ++i) lines.push_back(streams::random_text(rng, rng() % 128, "ab/"));
    }
    const std::string plain = streams::join(lines, true);
    const reference::coded coded = reference::encode(plain);
    ASSERT_FALSE(coded.aborted);
    for (std::size_t size : {harness::smallest, std::size_t{1000}, std::size_t{4096}, std::size_t{1} << 18})
        ASSERT_EQ(harness::run_expand(coded.bytes, size, size, v), plain) << "buffer " << size;
}

TEST(Expand, RecordEndsFromMasksMatchAByteWalk) {
    // Runs of line feeds, long and short, across block boundaries: each is
    // ends and counts of 10 in turn, depending on what stands before it.
    std::mt19937 rng(5);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        while (bytes.size() < 4 * frontcode::isa::block) {
            const bool run = rng() % 2 == 0;
            bytes.append(run ? rng() % (round % 4 == 0 ? 150 : 5) + 1 : rng() % 4 + 1, run ? '\n' : 'x');
        }
        std::string expected(bytes.size(), '.'), found(bytes.size(), '.');
        bool at_count = true;  // a stream starts with a count
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (!at_count && bytes[i] == '\n') expected[i] = 'E';
            at_count = expected[i] == 'E';
        }
        bool end_before = true;
        for (std::size_t at = 0; at + frontcode::isa::block <= bytes.size(); at += frontcode::isa::block) {
            std::uint64_t lfs = 0;
            for (std::size_t i = 0; i < frontcode::isa::block; ++i) lfs |= std::uint64_t{bytes[at + i] == '\n'} << i;
            for (std::uint64_t ends = frontcode::record_ends(lfs, end_before); ends != 0; ends &= ends - 1)
                found[at + static_cast<std::size_t>(std::countr_zero(ends))] = 'E';
        }
        ASSERT_EQ(found.substr(0, 4 * frontcode::isa::block), expected.substr(0, 4 * frontcode::isa::block))
            << "round " << round;
    }
}

}  // namespace
