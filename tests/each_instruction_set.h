// SPDX-License-Identifier: MIT
// Tests that run once for each instruction set this processor runs, each
// under its own name: Suite.Test/avx2, Suite.Test/portable.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "harness.h"

namespace harness {

// A test suite whose tests take the instruction set as GetParam().
class each_instruction_set : public ::testing::TestWithParam<instruction_set> {};

inline std::string instruction_set_name(const ::testing::TestParamInfo<instruction_set>& info) {
    return name(info.param);
}

}  // namespace harness

// Declares `suite`, a TEST_P suite whose tests take the instruction set as
// GetParam(), and runs it for every instruction set this processor runs.
#define FRONTCODE_FOR_EACH_INSTRUCTION_SET(suite)          \
    class suite : public harness::each_instruction_set {}; \
    INSTANTIATE_TEST_SUITE_P(, suite, ::testing::ValuesIn(harness::instruction_sets()), harness::instruction_set_name)

namespace frontcode::isa {

// How an instruction set reads in a test's description: by its name.
inline void PrintTo(instruction_set v, std::ostream* out) { *out << name_of(v); }

}  // namespace frontcode::isa
