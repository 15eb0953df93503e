// SPDX-License-Identifier: MIT
// The search in a chosen instruction set, for tests, fuzz targets and the
// benchmark; a grepper otherwise takes the widest.
#pragma once

#include <frontcode/grep.h>

#include "isa/instruction_sets.h"

namespace frontcode {

// The instruction set must be one this processor runs (isa::can_run).
void choose_instruction_set(grepper& g, isa::instruction_set set) noexcept;

}  // namespace frontcode
