// SPDX-License-Identifier: MIT
// A line of every awkward length after one of every other, through every
// way of coding them, in every instruction set: where the buffered loops change
// how they copy, where they hand a line to the line routine, and where the
// previous line's head moves between registers and the store.
#include <gtest/gtest.h>

#include "coders.h"
#include "each_instruction_set.h"
#include "harness.h"
#include "pieces.h"
#include "reference.h"
#include "streams.h"

namespace {

FRONTCODE_FOR_EACH_INSTRUCTION_SET(LengthsEachInstructionSet);

TEST_P(LengthsEachInstructionSet, WholeRunsAtSeveralBufferSizes) {
    for (const std::string& plain : streams::length_transitions(streams::awkward_lengths)) {
        const reference::coded expected = reference::encode(plain);
        ASSERT_FALSE(expected.aborted);
        for (std::size_t size : {harness::smallest, harness::smallest + 1, std::size_t{4099}}) {
            const std::size_t out = std::max(size, frontcode::min_output_buffer);
            const harness::outcome coded = harness::run_trunc(plain, size, out, GetParam());
            ASSERT_EQ(coded.out, expected.bytes) << harness::first_difference(coded.out, expected.bytes);
            const std::string back = harness::run_expand(expected.bytes, size, out, GetParam());
            ASSERT_EQ(back, plain) << "buffer " << size << ": " << harness::first_difference(back, plain);
        }
    }
}

TEST_P(LengthsEachInstructionSet, StepWiseInOddPieces) {
    frontcode::encoder enc;
    frontcode::decoder dec;
    for (const std::string& plain : streams::length_transitions(streams::awkward_lengths)) {
        const std::string coded = reference::encode(plain).bytes;
        for (std::size_t piece : {1, 7, 255, 496, 497, 4099}) {
            frontcode::reset_encoder(enc, GetParam());
            const auto [got, status] = pieces::run_in_pieces_of(enc, &frontcode::encoder::encode, plain, piece);
            ASSERT_EQ(status, FRONTCODE_DONE);
            ASSERT_EQ(got, coded) << "pieces of " << piece << ": " << harness::first_difference(got, coded);
            frontcode::reset_decoder(dec, GetParam());
            const auto [back, dstatus] = pieces::run_in_pieces_of(dec, &frontcode::decoder::decode, coded, piece);
            ASSERT_EQ(dstatus, FRONTCODE_DONE);
            ASSERT_EQ(back, plain) << "pieces of " << piece << ": " << harness::first_difference(back, plain);
        }
    }
}

}  // namespace
