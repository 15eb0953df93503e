// SPDX-License-Identifier: MIT
// The decoder's internals that tests, fuzz targets and the benchmark
// reach: decode and the step-wise decoder in a chosen instruction
// set. The public ones take the widest.
#pragma once

#include <frontcode/codec.h>

#include "isa/instruction_sets.h"

namespace frontcode {

// The instruction set must be one this processor runs (isa::can_run).
result decode_with(isa::instruction_set set, source& from, sink& to, buffers work) noexcept;
result decode_with(isa::instruction_set set, mapped_source& from, sink& to, buffers work) noexcept;

// Starts a new stream in `d`, in the given instruction set.
void reset_decoder(decoder& d, isa::instruction_set set) noexcept;

}  // namespace frontcode
