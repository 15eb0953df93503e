// SPDX-License-Identifier: MIT
// The encoder against the format's model, with lines falling across buffer
// refills at every position, and what it reports when it stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "each_instruction_set.h"
#include "harness.h"
#include "reference.h"
#include "streams.h"

using namespace std::string_literals;

namespace {

FRONTCODE_FOR_EACH_INSTRUCTION_SET(TruncEachInstructionSet);

TEST_P(TruncEachInstructionSet, MatchesTheModelAtEveryBufferSize) {
    const harness::instruction_set v = GetParam();
    const std::string long_a(300, 'a');
    const std::string inputs[] = {
        "car\ncart\ncat\ndog\n",
        "\nab\nab\na\n",
        std::string(255, 'k') + "\n" + std::string(255, 'k') + "\n" + std::string(255, 'k') + "x\n",
        std::string(256, 'k') + "\n" + std::string(255, 'k') + "x",
        "0123456789ab\n0123456789XY\n",  // a count of 10, the line feed byte
        long_a + "\n" + long_a.substr(0, 200) + "\n" + long_a.substr(0, 255) + "b\n",
        "nul\0one\nnul\0two\n\0\n\0\n"s,
        "crlf\r\ncrlf\r\ncr\r\n",
    };
    for (const std::string& input : inputs) {
        const reference::coded expected = reference::encode(input);
        for (std::size_t size : harness::buffer_sizes()) {
            const harness::outcome run = harness::run_trunc(input, size, frontcode::min_output_buffer, v);
            ASSERT_EQ(run.out, expected.bytes) << "buffer " << size;
            ASSERT_EQ(run.aborted(), expected.aborted) << "buffer " << size;
        }
    }
}

TEST_P(TruncEachInstructionSet, GeneratedStreamsMatchTheModel) {
    const harness::instruction_set v = GetParam();
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        const std::string input = streams::generate(seed, 3000);
        const reference::coded expected = reference::encode(input);
        for (std::size_t size : {harness::smallest, harness::smallest + 7, std::size_t{1024}, std::size_t{65536}}) {
            const harness::outcome run = harness::run_trunc(input, size, size, v);
            ASSERT_EQ(run.out, expected.bytes) << "seed " << seed << " buffer " << size;
            ASSERT_EQ(run.aborted(), expected.aborted) << "seed " << seed;
        }
    }
}

TEST_P(TruncEachInstructionSet, ListsThatChangeFromShortToLongLinesMatchTheModel) {
    // The encoder picks its loop from the lines of the run before, so the
    // lines right after a stretch of words, of every length up to the
    // store's, equal lines and prefixes among them, must code as any others.
    std::mt19937 rng(5);
    std::vector<std::string> lines;
    for (std::size_t part = 0; part < 13; ++part) {
        for (int i = 0; i < 300; ++i) {
            lines.push_back(streams::random_text(rng, 1 + rng() % 12, "ab/"));
            if (rng() % 8 == 0) lines.push_back(lines.back());  // equal to the one before
            if (rng() % 8 == 0) lines.push_back(lines.back().substr(0, rng() % (lines.back().size() + 1)));
        }
        for (std::size_t i = 0; i < 20; ++i)
            lines.push_back(streams::random_text(rng, 14 + (part * 20 + i) % 236, "ab/"));
    }
    const std::string plain = streams::join(lines, true);
    const reference::coded expected = reference::encode(plain);
    ASSERT_FALSE(expected.aborted);
    for (std::size_t size : {harness::smallest, std::size_t{1000}, std::size_t{4096}, std::size_t{1} << 18})
        ASSERT_EQ(harness::run_trunc(plain, size, size, GetParam()).out, expected.bytes) << "buffer " << size;
}

TEST_P(TruncEachInstructionSet, SortedListsSharingMostOfTheirBytesMatchTheModel) {
    // Runs of lines that share most of their bytes take the chained loop,
    // which codes two halves of each piece of input at once; lines of every
    // awkward length, sharing all they can with the line before or nothing,
    // fall anywhere in those pieces, and so does a line sharing more than
    // 255, where the encoder stops.
    std::mt19937 rng(11);
    std::vector<std::string> lines;
    std::vector<std::string> parts = {"usr"};
    for (int i = 0; i < 12000; ++i) {
        if (parts.size() > 1 && rng() % 3 == 0) parts.pop_back();
        if (parts.size() < 9) parts.push_back(streams::random_text(rng, 2 + rng() % 9, "abcdefgh._-"));
        std::string line;
        for (const std::string& part : parts) line += "/" + part;
        lines.push_back(line);
        if (i % 97 == 0) {
            const std::size_t n = streams::awkward_lengths[rng() % std::size(streams::awkward_lengths)];
            lines.push_back((line + std::string(n, 'z')).substr(0, n));
            if (n <= frontcode::max_same) lines.push_back(lines.back());  // equal lines longer would stop the encoder
        }
    }
    std::sort(lines.begin(), lines.end());
    const std::string plain = streams::join(lines, true);
    ASSERT_FALSE(reference::encode(plain).aborted);
    const std::string past_255 = std::string(280, 'q') + "1\n" + std::string(280, 'q') + "2\n";
    for (const std::string& input : {plain, plain + past_255 + plain}) {
        const reference::coded expected = reference::encode(input);
        // Pieces cut short by the input's end, by the output's room and
        // near the least the loop takes.
        for (std::size_t size : {std::size_t{1} << 18, std::size_t{70001}, std::size_t{3001}}) {
            const harness::outcome run = harness::run_trunc(input, size, size, GetParam());
            ASSERT_EQ(run.out, expected.bytes)
                << "buffer " << size << ": " << harness::first_difference(run.out, expected.bytes);
            ASSERT_EQ(run.aborted(), expected.aborted) << "buffer " << size;
        }
    }
}

TEST(Trunc, StopsBeforeALineSharingMoreThan255) {
    // A shared prefix of 256 inside lines longer than the store, and the
    // earlier records left whole.
    const std::string a = std::string(256, 'p') + "tail one";
    const std::string b = std::string(256, 'p') + "tail two";
    const std::string written = "\0first\n"s + "\0"s + a + "\n";
    for (std::size_t size : {harness::smallest, std::size_t{65536}}) {
        const harness::outcome run = harness::run_trunc("first\n" + a + "\n" + b + "\nnever\n", size);
        EXPECT_TRUE(run.aborted());
        EXPECT_EQ(run.result.line, 3u);
        EXPECT_EQ(run.result.written, written.size());
        EXPECT_EQ(run.out, written);
    }
}

}  // namespace
