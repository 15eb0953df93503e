// SPDX-License-Identifier: MIT
// The coders' internals that tests, fuzz targets and the benchmark reach:
// encode, decode and the step-wise coders in a chosen instruction set. The
// public ones take the widest.
#pragma once

#include <frontcode/codec.h>

#include "isa/instruction_sets.h"

namespace frontcode {

// The instruction set must be one this processor runs (isa::can_run).
result encode_with(isa::instruction_set set, source& from, sink& to, buffers work) noexcept;
result encode_with(isa::instruction_set set, mapped_source& from, sink& to, buffers work) noexcept;
result decode_with(isa::instruction_set set, source& from, sink& to, buffers work) noexcept;
result decode_with(isa::instruction_set set, mapped_source& from, sink& to, buffers work) noexcept;

// Starts a new stream in a coder, in the given instruction set.
void reset_encoder(encoder& coder, isa::instruction_set set) noexcept;
void reset_decoder(decoder& coder, isa::instruction_set set) noexcept;

}  // namespace frontcode
