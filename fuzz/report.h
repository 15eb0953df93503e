// SPDX-License-Identifier: MIT
// How a fuzz target fails: it says what differed before it aborts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "harness.h"

// Aborts, naming the instruction set, what and where, when got is not expected.
inline void expect_same(const char* set, const char* what, std::string_view got, std::string_view expected) {
    const std::string diff = harness::first_difference(got, expected);
    if (diff.empty()) return;
    std::fprintf(stderr, "%s (%s): %s\n", what, set, diff.c_str());
    std::abort();
}
