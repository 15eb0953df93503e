// SPDX-License-Identifier: MIT
// Tests that run once for each version of the vector steps this processor
// runs, each under its own name: Suite.Test/avx2, Suite.Test/portable.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "harness.h"

namespace harness {

// A test suite whose tests take the version as GetParam().
class each_version : public ::testing::TestWithParam<version> {};

inline std::string version_name(const ::testing::TestParamInfo<version>& info) { return name(info.param); }

}  // namespace harness

// Instantiates `suite` (a TEST_P suite derived from each_version) for every
// version this processor runs.
#define FRONTCODE_FOR_EACH_VERSION(suite) \
    INSTANTIATE_TEST_SUITE_P(, suite, ::testing::ValuesIn(harness::versions()), harness::version_name)

namespace frontcode::isa {

// How a version reads in a test's description: by its name.
inline void PrintTo(version v, std::ostream* out) { *out << name_of(v); }

}  // namespace frontcode::isa
