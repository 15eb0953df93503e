// SPDX-License-Identifier: MIT
// The encoder against the format's model, with lines falling across buffer
// refills at every position, and what it reports when it stops.
#include <gtest/gtest.h>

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
