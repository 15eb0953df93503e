// SPDX-License-Identifier: MIT
// Every instruction set's vector steps against their
// definition, at every offset and length over a few blocks.
#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "each_instruction_set.h"
#include "isa/instruction_sets.h"

namespace {

namespace isa = frontcode::isa;

FRONTCODE_FOR_EACH_INSTRUCTION_SET(ScanEachInstructionSet);

constexpr std::size_t span = 4 * isa::block;

// Bytes with line feeds and their near neighbours in value mixed in.
std::vector<unsigned char> noisy_bytes(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> bytes(span + isa::slack);
    const unsigned char near[] = {'\n', '\n', 0x0b, 0x09, 0x8a, 0x00, 0xff, 'a'};
    for (auto& b : bytes) b = rng() % 2 ? near[rng() % std::size(near)] : static_cast<unsigned char>(rng());
    return bytes;
}

TEST_P(ScanEachInstructionSet, ByteMasksMatchAByteLoop) {
    const isa::steps_by_pointer steps = isa::pointers_for(GetParam());
    for (std::uint32_t seed = 0; seed < 8; ++seed) {
        const std::vector<unsigned char> bytes = noisy_bytes(seed);
        for (std::size_t at = 0; at + isa::block <= span; ++at) {
            for (unsigned char byte : {'\n', '\0', '\xff'}) {
                std::uint64_t expected = 0;
                for (std::size_t i = 0; i < isa::block; ++i) expected |= std::uint64_t{bytes[at + i] == byte} << i;
                ASSERT_EQ(steps.byte_mask(bytes.data() + at, byte), expected) << "at " << at;
            }
        }
    }
}

TEST_P(ScanEachInstructionSet, AtMostMasksMatchAByteLoop) {
    const isa::steps_by_pointer steps = isa::pointers_for(GetParam());
    for (std::uint32_t seed = 0; seed < 8; ++seed) {
        const std::vector<unsigned char> bytes = noisy_bytes(seed);
        for (std::size_t at = 0; at + isa::block <= span; at += 3) {
            for (unsigned most : {0u, 9u, 10u, 11u, 0x7fu, 0x80u, 0x8au, 0xfeu, 0xffu}) {
                std::uint64_t expected = 0;
                for (std::size_t i = 0; i < isa::block; ++i) expected |= std::uint64_t{bytes[at + i] <= most} << i;
                ASSERT_EQ(steps.at_most_mask(bytes.data() + at, static_cast<unsigned char>(most)), expected)
                    << "at " << at << " most " << most;
            }
        }
    }
}

TEST_P(ScanEachInstructionSet, CommonPrefixesMatchTheirDefinition) {
    const isa::steps_by_pointer steps = isa::pointers_for(GetParam());
    // Each length and first difference over a few blocks, at offsets that
    // move the sides against any alignment; the bytes past the limit differ,
    // as whatever follows a line may.
    for (std::size_t offset : {0, 1, 7, 15, 31}) {
        for (std::size_t limit = 0; limit <= 3 * isa::block; ++limit) {
            std::vector<unsigned char> a(offset + limit + isa::slack, 'q');
            std::vector<unsigned char> b(offset + limit + isa::slack, 'q');
            std::fill(b.begin() + static_cast<std::ptrdiff_t>(offset + limit), b.end(), 'r');
            for (std::size_t diff = 0; diff <= limit; ++diff) {
                if (diff < limit) b[offset + diff] = 'x';
                ASSERT_EQ(steps.common_prefix(a.data() + offset, b.data() + offset, limit), diff)
                    << "limit " << limit << " offset " << offset;
                if (diff < limit) b[offset + diff] = 'q';
            }
        }
    }
}

TEST_P(ScanEachInstructionSet, PairMasksMatchAByteLoop) {
    const isa::steps_by_pointer steps = isa::pointers_for(GetParam());
    struct pair {
        unsigned char a, a2, b, b2;
    };
    // One byte each (a case-sensitive search), both cases of letters, a
    // line feed and the top byte value among the noise.
    const pair pairs[] = {
        {'\n', '\n', '\n', '\n'}, {'a', 'A', '\0', '\0'}, {0xff, 0x8a, 'a', 'a'}, {0x0b, 0x09, 0xff, 0x00}};
    for (std::uint32_t seed = 0; seed < 4; ++seed) {
        const std::vector<unsigned char> bytes = noisy_bytes(seed), other = noisy_bytes(seed + 100);
        // x's bytes below the split from `other`, as a line's head from the line before.
        for (std::size_t split : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 200}) {
            for (std::size_t gap : {0, 1, 2, 15, 16, 31, 33, 63, 64}) {
                for (std::size_t at = 0; at + isa::block + gap <= bytes.size(); at += 13) {
                    for (const pair& w : pairs) {
                        std::uint64_t expected = 0;
                        for (std::size_t i = 0; i < isa::block; ++i) {
                            const unsigned char x = i < split ? other[i] : bytes[at + i], y = bytes[at + i + gap];
                            expected |= std::uint64_t{(x == w.a || x == w.a2) && (y == w.b || y == w.b2)} << i;
                        }
                        ASSERT_EQ(steps.pair_mask(other.data(), bytes.data() + at, split, bytes.data() + at + gap, w.a,
                                                  w.a2, w.b, w.b2),
                                  expected)
                            << "at " << at << " gap " << gap << " split " << split;
                    }
                }
            }
        }
    }
}

}  // namespace
