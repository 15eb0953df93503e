// SPDX-License-Identifier: MIT
// The decoded size's internals that tests, fuzz targets and the benchmark
// reach: the count in a chosen instruction set, against a chosen ceiling.
#pragma once

#include <cstddef>
#include <span>

#include "isa/instruction_sets.h"

namespace frontcode {

// What decoded_size gives, counted with the steps of `set` (one this
// processor runs), and SIZE_MAX once the total passes `most`.
std::size_t decoded_size_with(isa::instruction_set set, std::span<const unsigned char> coded,
                              std::size_t most) noexcept;

}  // namespace frontcode
