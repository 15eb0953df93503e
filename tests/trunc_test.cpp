// The compressor's line routine against the format's model, with lines
// falling across buffer refills at every position.
#include <gtest/gtest.h>

#include "harness.h"
#include "reference.h"
#include "streams.h"

using namespace std::string_literals;

namespace {

TEST(CommonPrefix, FindsTheFirstDifferenceAtEveryPosition) {
    // Positions around the block steps of the compare; the bytes past each
    // side's end differ from the other's, as whatever follows a line may.
    for (std::size_t size = 0; size <= 40; ++size) {
        std::vector<unsigned char> a(size + frontcode::common_prefix_slack, 'q');
        std::fill(a.begin() + static_cast<std::ptrdiff_t>(size), a.end(), 'a');
        for (std::size_t at = 0; at < size; ++at) {
            std::vector<unsigned char> b = a;
            b[at] = 'r';
            EXPECT_EQ(frontcode::common_prefix(a.data(), size, b.data(), size), at);
        }
        for (std::size_t shorter = 0; shorter <= size; ++shorter) {
            std::vector<unsigned char> b(shorter + frontcode::common_prefix_slack, 'q');
            std::fill(b.begin() + static_cast<std::ptrdiff_t>(shorter), b.end(), 'b');
            EXPECT_EQ(frontcode::common_prefix(a.data(), size, b.data(), shorter), shorter);
            EXPECT_EQ(frontcode::common_prefix(b.data(), shorter, a.data(), size), shorter);
        }
    }
}

TEST(Trunc, MatchesTheModelAtEveryBufferSize) {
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
            const harness::trunc_run run = harness::run_trunc(input, size);
            ASSERT_EQ(run.out, expected.bytes) << "buffer " << size;
            ASSERT_EQ(run.aborted, expected.aborted) << "buffer " << size;
        }
    }
}

TEST(Trunc, GeneratedStreamsMatchTheModel) {
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        const std::string input = streams::generate(seed, 3000);
        const reference::coded expected = reference::encode(input);
        for (std::size_t size : {harness::smallest, harness::smallest + 7, std::size_t{1024}, std::size_t{65536}}) {
            const harness::trunc_run run = harness::run_trunc(input, size, size);
            ASSERT_EQ(run.out, expected.bytes) << "seed " << seed << " buffer " << size;
            ASSERT_EQ(run.aborted, expected.aborted) << "seed " << seed << " buffer " << size;
        }
    }
}

TEST(Trunc, StopsBeforeALineSharingMoreThan255) {
    // A shared prefix of 256 inside lines longer than the store, and the
    // earlier records left whole.
    const std::string a = std::string(256, 'p') + "tail one";
    const std::string b = std::string(256, 'p') + "tail two";
    const harness::trunc_run run = harness::run_trunc("first\n" + a + "\n" + b + "\nnever\n", harness::smallest);
    EXPECT_TRUE(run.aborted);
    EXPECT_EQ(run.out, "\0first\n"s + "\0"s + a + "\n");
}

}  // namespace
