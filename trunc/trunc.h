// SPDX-License-Identifier: MIT
// The compressor's internals that tests, fuzz targets and the benchmark
// reach: encode and the step-wise encoder in a chosen version of the vector
// steps. The public ones take the widest.
#pragma once

#include <frontcode/codec.h>

#include "isa/versions.h"

namespace frontcode {

// The version must be one this processor runs (isa::can_run).
result encode_with(isa::version version, source& from, sink& to, buffers work) noexcept;
result encode_with(isa::version version, mapped_source& from, sink& to, buffers work) noexcept;

// Starts a new stream in `e`, in the given version.
void reset_encoder(encoder& e, isa::version version) noexcept;

}  // namespace frontcode
