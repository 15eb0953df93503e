// SPDX-License-Identifier: MIT
// The expander's internals that tests, fuzz targets and the benchmark
// reach: decode and the step-wise decoder in a chosen version of the vector
// steps. The public ones take the widest.
#pragma once

#include <frontcode/codec.h>

#include "isa/versions.h"

namespace frontcode {

// The version must be one this processor runs (isa::can_run).
result decode_with(isa::version version, source& from, sink& to, buffers work) noexcept;
result decode_with(isa::version version, mapped_source& from, sink& to, buffers work) noexcept;

// Starts a new stream in `d`, in the given version.
void reset_decoder(decoder& d, isa::version version) noexcept;

}  // namespace frontcode
